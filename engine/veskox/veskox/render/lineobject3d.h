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

    void add_line(const Vector3 &from, const Vector3 &to, uint32_t color);
    // The twelve edges of a frustum given by its planes in the cameras'
    // order (near, far, two sides, bottom, top); each corner is where three
    // of them meet.
    void add_frustum(const Plane (&planes)[6], uint32_t color);
    // Empties the calling thread's lines.
    void clear();
    // A copy of the calling thread's lines, two vertices per line.
    std::vector<LineVertex> thread_lines() const;

    // The null device draws nothing; the device side comes with the render core.
    virtual void render(RenderQueue &queue);

private:
    std::vector<LineVertex> *find_buffer(std::thread::id thread);

    mutable CriticalSection _lock;
    std::vector<std::pair<std::thread::id, std::vector<LineVertex>>> _buffers;
};

} // namespace vko
