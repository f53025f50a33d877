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
    // Wire-frame shapes (lineshapes.cpp): each only computes points and adds
    // lines, so it shares add_line's lock, enabled flag and limit. Counts are
    // lines per closed circle; a non-unit axis stretches a circle's second
    // direction.
    void add_circle(const Vector3 &center, float radius, int segments, uint32_t color, const Vector3 &axis);
    // From start about center by angle radians, clockwise seen from the tip of axis.
    void add_arc(const Vector3 &center, const Vector3 &start, float angle, int segments, uint32_t color,
                 const Vector3 &axis);
    // A grid of count + 1 lines each way over the square of half size, then the normal.
    void add_plane(const Vector3 &point, const Vector3 &normal, float half_size, uint32_t color, int count);
    void add_sphere(const Vector3 &center, float radius, uint32_t color, int segments, int rings);
    // The half on the -axis side of the plane through center.
    void add_half_sphere(const Vector3 &center, float radius, const Vector3 &axis, uint32_t color, int segments,
                         int rings);
    // An octahedron subdivided level (0 to 5) times; a level outside that range is a failed check.
    void add_tesselated_sphere(const Vector3 &center, float radius, uint32_t color, int level);
    void add_cross(const Vector3 &point, float half_size, uint32_t color);
    void add_tetrahedron(const Vector3 &point, float edge, uint32_t color);
    // circles along the axis from a to b, side_lines lines parallel to it.
    void add_cylinder(const Vector3 &a, const Vector3 &b, float radius, uint32_t color, int segments, int circles,
                      int side_lines);
    // unused_count is taken from callers and ignored: the domes always have two rings.
    void add_capsule(const Vector3 &a, const Vector3 &b, float radius, uint32_t color, int segments,
                     int unused_count, int side_lines);
    void add_cone(const Vector3 &tip, const Vector3 &base_center, float radius, uint32_t color, int segments,
                  int side_lines);
    // The twelve edges of the axis-aligned box with opposite corners k0 and k1, each from k1's side.
    void add_box(const Vector3 &k0, const Vector3 &k1, uint32_t color);
    void add_torus(const Vector3 &center, float ring_radius, float tube_radius, uint32_t color, const Vector3 &axis,
                   int tube_circles, int ring_circles, int tube_segments, int ring_segments);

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
