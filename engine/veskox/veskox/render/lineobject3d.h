#pragma once

// The debug line renderable. Any thread may add lines: each thread writes
// into a buffer of its own, found by thread id under the object's lock, so
// physics, navigation and script drawing do not wait for one another.

#include "veskox/math/geometry.h"
#include "veskox/math/vector3.h"
#include "veskox/threads/criticalsection.h"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace vko {

class RenderQueue;

// Colour: alpha in bits 24 to 31, red 16 to 23, green 8 to 15, blue 0 to 7.
struct LineVertex {
    Vector3 position;
    uint32_t color;
};
static_assert(sizeof(LineVertex) == 16, "line vertices go to the device as they are");

class LineObject3D {
public:
    LineObject3D() = default;
    virtual ~LineObject3D() = default;
    LineObject3D(const LineObject3D &) = delete;
    LineObject3D &operator=(const LineObject3D &) = delete;

    // Past this many vertices a thread's further lines are dropped: drawing
    // that is never cleared cannot take all memory.
    static constexpr size_t MAX_THREAD_VERTICES = 2000000;

    // Nothing while lines are not accepted.
    void add_line(const Vector3 &from, const Vector3 &to, uint32_t color);
    // The twelve edges of a frustum given by its planes in the cameras'
    // order (near, far, two sides, bottom, top); each corner is where three
    // of them meet.
    void add_frustum(const Plane (&planes)[6], uint32_t color);
    // Empties the calling thread's lines.
    void clear();
    // The frame stops a line object taking lines while the game is paused,
    // so that it keeps those of the last running frame.
    bool accepts_lines() const;
    void set_accepts_lines(bool accept);
    // A copy of the calling thread's lines, two vertices per line.
    std::vector<LineVertex> thread_lines() const;

    // The null device draws nothing; the device side comes with the render core.
    virtual void render(RenderQueue &queue);

private:
    std::vector<LineVertex> *find_buffer(std::thread::id thread);

    mutable CriticalSection _lock;
    bool _accepts_lines = true;
    std::vector<std::pair<std::thread::id, std::vector<LineVertex>>> _buffers;
};

} // namespace vko
