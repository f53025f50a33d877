#pragma once

// The debug line renderable. Any thread may add lines: each thread writes
// into a buffer of its own, kept for it by thread serial, so physics,
// navigation and script drawing do not wait for one another. A render draws every thread's buffer in atoms of at most 30,000
// lines; the owner thread's clear empties them all, so lines neither stay
// undrawn nor pile up.

#include "veskox/device/geometryproducer.h"
#include "veskox/device/shaderparametersource.h"
#include "veskox/math/geometry.h"
#include "veskox/math/vector3.h"
#include "veskox/render/model.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/utility/criticalsection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

struct OOBB;

// Colour: alpha in bits 24 to 31, red 16 to 23, green 8 to 15, blue 0 to 7.
struct LineVertex {
    Vector3 position;
    uint32_t color;
};
static_assert(sizeof(LineVertex) == 16, "line vertices go to the device as they are");

class LineObject3D : public RenderableObject3D {
public:
    // Past this many vertices a thread's further lines are dropped: drawing
    // that is never cleared cannot take all memory.
    static constexpr size_t MAX_THREAD_VERTICES = 2000000;
    static constexpr uint32_t LINES_PER_ATOM = 30000;
    // The sync flag of a clear queued for the render side.
    static constexpr uint32_t CLEAR_FLAG = 1;

    // Vertex colours, drawn in the owner's world space or, with the screen
    // space flag, straight onto the screen at depth 0.
    class LineSP : public ShaderParameterSource, public RasterizerSPConfigurable, public TransformSP {
    public:
        explicit LineSP(LineObject3D *owner);
        RasterizerSP *rasterizer_sp() override { return this; }
        TransformSP *transform_sp() override { return this; }
        const Matrix4 &object_matrix() override;
        const Matrix4 &view_matrix() override;
        const Matrix4 &projection_matrix() override;

    private:
        LineObject3D *_owner;
    };

    // Hands the buffer of the last render to the device as it is.
    class LineProducer : public GeometryProducer {
    public:
        explicit LineProducer(LineObject3D *owner) : _owner(owner) {}
        void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
        void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;

    private:
        LineObject3D *_owner;
    };

    LineObject3D();
    ~LineObject3D() override;
    LineObject3D(const LineObject3D &) = delete;
    LineObject3D &operator=(const LineObject3D &) = delete;

    // Nothing while lines are not accepted.
    void add_line(const Vector3 &from, const Vector3 &to, uint32_t color);
    // The box's twelve edges in its own order, of one colour (0xAARRGGBB).
    void add_box(const OOBB &box, uint32_t color);
    // Lines given as vertex pairs, as add_line adds them one by one, under
    // one lock: a line past the limit and the ones after it are dropped.
    void add_lines(const LineVertex *vertices, size_t lines);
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

    // On the owner thread (the one that made the object) empties every
    // thread's lines, elsewhere the calling thread's; with a deferred render
    // side the next flush empties them all.
    void clear();
    // The enabled flag: the frame stops a line object taking lines while the
    // game is paused, so that it keeps those of the last running frame.
    bool accepts_lines() const;
    void set_accepts_lines(bool accept);
    bool screen_space() const { return _screen_space; }
    void set_screen_space(bool value) { _screen_space = value; }
    LineSP &shader_parameters() { return _shader_parameters; }
    // A copy of the calling thread's lines, two vertices per line.
    std::vector<LineVertex> thread_lines() const;
    // The threads' buffers it keeps: one per running thread that drew into
    // it, and one per ended thread until the owner's next clear.
    size_t buffer_count() const;

    // The render side: a flag-1 sync empties every buffer, any other merges
    // them while the object is enabled.
    void sync(uint32_t flags) override;
    void render(RenderDevice *device) override;
    void add_atom();
    const std::vector<RenderAtomRecord> &atoms() const { return _atoms; }
    const std::vector<LineVertex> *current_buffer() const { return _current; }

private:
    struct ThreadBuffer;
    ThreadBuffer &thread_buffer();
    std::shared_ptr<ThreadBuffer> find_buffer(uint64_t thread) const;
    void merge_buffers();
    void clear_buffers();

    LineSP _shader_parameters;
    LineProducer _producer;
    std::vector<RenderAtomRecord> _atoms;
    bool _screen_space = false;
    std::atomic<bool> _accepts_lines{true};
    uint32_t _template_version = 0;
    const uint64_t _serial;
    const uint64_t _owner_thread;
    // The lock guards the list; each buffer has a lock of its own.
    mutable CriticalSection _lock;
    std::vector<std::shared_ptr<ThreadBuffer>> _buffers;
    std::vector<LineVertex> _merged;
    const std::vector<LineVertex> *_current = nullptr;
};

} // namespace vko
