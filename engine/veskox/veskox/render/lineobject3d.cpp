#include "veskox/render/lineobject3d.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/math/oobb.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/threads/threadserial.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <cstring>

namespace vko {

namespace {

// The answer to rasterizer query 7: not a flag.
constexpr uint8_t LINE_QUERY_7 = 15;
// The atoms' tag and primitive kind, as the device knows line lists.
constexpr uint32_t LINE_ATOM_TAG = 3;
constexpr uint32_t LINE_PRIMITIVE_KIND = 1;
// The vertex channels: position, and the packed colour as channel type 5.
constexpr uint32_t SEMANTIC_POSITION = 1;
constexpr uint32_t CHANNEL_COLOR = 5;
constexpr uint32_t SEMANTIC_COLOR = 5;

bool deferred() { return RenderingEnvironment::deferred_rendering(); }

const Camera *current_camera()
{
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    return environment ? environment->current().camera : nullptr;
}

RenderTemplate *line_template()
{
    Vesko *root = Vesko::instance();
    return root ? root->render_template_database().render_template(idstring("LineObject")) : nullptr;
}

uint32_t template_version()
{
    Vesko *root = Vesko::instance();
    return root ? root->render_template_database().version() : 0;
}

uint64_t next_object_serial()
{
    static std::atomic<uint64_t> next{0};
    // Serials, not addresses, key the thread caches: an address comes back
    // for the next object, a serial never does.
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// One thread's lines in one line object. Its own lock keeps drawing threads
// off each other; the object's lock is taken only to find or drop one.
struct LineObject3D::ThreadBuffer {
    explicit ThreadBuffer(uint64_t thread_serial) : thread(thread_serial) {}

    const uint64_t thread;
    CriticalSection lock;
    std::vector<LineVertex> vertices;
};

namespace {

// The buffers this thread draws into, by object serial. Holding a share keeps
// a buffer alive for its thread whatever the object does; a buffer shared by
// nobody else belongs to a line object that is gone (on the thread's side)
// or to a thread that ended (on the object's side).
struct ThreadBufferCache {
    struct Entry {
        uint64_t object;
        std::shared_ptr<void> share;
        void *buffer;
    };
    std::vector<Entry> entries;
};

thread_local ThreadBufferCache thread_buffers;

} // namespace

LineObject3D::LineSP::LineSP(LineObject3D *owner) : _owner(owner)
{
    set_values(0, 2, 1, 1, 0, 0, false, LINE_QUERY_7, 1.0f, 0);
}

const Matrix4 &LineObject3D::LineSP::object_matrix()
{
    return _owner->render_world_matrix();
}

const Matrix4 &LineObject3D::LineSP::view_matrix()
{
    const Camera *camera = current_camera();
    if (_owner->screen_space() || camera == nullptr)
        return Matrix4::identity();
    return camera->render_view_matrix();
}

const Matrix4 &LineObject3D::LineSP::projection_matrix()
{
    // Rewritten on every query: whoever was handed it may have written to it.
    static thread_local Matrix4 flat;
    const Camera *camera = current_camera();
    if (!_owner->screen_space() && camera != nullptr)
        return camera->render_projection_matrix();
    if (!_owner->screen_space()) // no camera to render for: world lines pass through
        return Matrix4::identity();
    flat = Matrix4();
    flat.m[2][2] = 0.0f;  // every line at depth 0
    return flat;
}

void LineObject3D::LineProducer::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    channels.push_back({CT_FLOAT3, SEMANTIC_POSITION});
    channels.push_back({CHANNEL_COLOR, SEMANTIC_COLOR});
    const std::vector<LineVertex> *buffer = _owner->current_buffer();
    vertex_count = buffer ? static_cast<uint32_t>(buffer->size()) : 0;
}

void LineObject3D::LineProducer::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    const std::vector<LineVertex> *buffer = _owner->current_buffer();
    VKO_ASSERT(buffer != nullptr && size_t(first_vertex) + vertex_count <= buffer->size(),
               "[LineProducer] fill outside the line buffer");
    std::memcpy(destination, buffer->data() + first_vertex, size_t(vertex_count) * sizeof(LineVertex));
}

LineObject3D::LineObject3D()
    : _shader_parameters(this), _producer(this), _serial(next_object_serial()), _owner_thread(current_thread_serial())
{
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->add_static(this, 0);
    add_atom();
    update_animation();
}

LineObject3D::~LineObject3D() = default;

void LineObject3D::add_atom()
{
    RenderAtomRecord atom;
    atom.tag = LINE_ATOM_TAG;
    atom.primitive_kind = LINE_PRIMITIVE_KIND;
    // Later atoms copy the first's template rather than look it up again.
    atom.render_template = _atoms.empty() ? line_template() : _atoms.front().render_template;
    atom.shader_parameters = &_shader_parameters;
    atom.geometry_producers.push_back(&_producer);
    if (!_atoms.empty())
        atom.first_vertex = _atoms.back().first_vertex + 2 * _atoms.back().primitive_count; // two vertices a line
    atom.name = idstring("LineObject3D");
    _atoms.push_back(std::move(atom));
}

std::shared_ptr<LineObject3D::ThreadBuffer> LineObject3D::find_buffer(uint64_t thread) const
{
    for (const std::shared_ptr<ThreadBuffer> &buffer : _buffers)
        if (buffer->thread == thread)
            return buffer;
    return nullptr;
}

LineObject3D::ThreadBuffer &LineObject3D::thread_buffer()
{
    std::vector<ThreadBufferCache::Entry> &entries = thread_buffers.entries;
    for (const ThreadBufferCache::Entry &entry : entries)
        if (entry.object == _serial)
            return *static_cast<ThreadBuffer *>(entry.buffer);
    // Only on a miss, which is rare: entries of objects gone go then.
    std::erase_if(entries, [](const ThreadBufferCache::Entry &entry) { return entry.share.use_count() == 1; });
    std::shared_ptr<ThreadBuffer> buffer;
    {
        ScopedCriticalSection lock(_lock);
        buffer = find_buffer(current_thread_serial());
        if (!buffer)
            buffer = _buffers.emplace_back(std::make_shared<ThreadBuffer>(current_thread_serial()));
    }
    entries.push_back({_serial, buffer, buffer.get()});
    return *buffer;
}

void LineObject3D::add_line(const Vector3 &from, const Vector3 &to, uint32_t color)
{
    if (!_accepts_lines.load(std::memory_order_relaxed)) // a stale answer costs a line at most
        return;
    ThreadBuffer &buffer = thread_buffer();
    ScopedCriticalSection lock(buffer.lock);
    if (buffer.vertices.size() > MAX_THREAD_VERTICES) // a thread nobody clears stops here
        return;
    buffer.vertices.push_back({from, color});
    buffer.vertices.push_back({to, color});
}

void LineObject3D::add_box(const OOBB &box, uint32_t color)
{
    for (const auto &[from, to] : box.edges())
        add_line(from, to, color);
}

void LineObject3D::add_lines(const LineVertex *vertices, size_t lines)
{
    if (!_accepts_lines.load(std::memory_order_relaxed))
        return;
    ThreadBuffer &buffer = thread_buffer();
    ScopedCriticalSection lock(buffer.lock);
    for (size_t line = 0; line < lines && buffer.vertices.size() <= MAX_THREAD_VERTICES; ++line)
        buffer.vertices.insert(buffer.vertices.end(), vertices + 2 * line, vertices + 2 * line + 2);
}

void LineObject3D::add_frustum(const Plane (&planes)[6], uint32_t color)
{
    // corner[depth][side][height]: depth near/far, side planes 2/3, height planes 4/5
    Vector3 corner[2][2][2];
    for (int d = 0; d < 2; ++d)
        for (int s = 0; s < 2; ++s)
            for (int h = 0; h < 2; ++h)
                corner[d][s][h] = intersect_planes(planes[d], planes[2 + s], planes[4 + h]);
    for (int d = 0; d < 2; ++d) {
        add_line(corner[d][0][0], corner[d][0][1], color);
        add_line(corner[d][0][1], corner[d][1][1], color);
        add_line(corner[d][1][1], corner[d][1][0], color);
        add_line(corner[d][1][0], corner[d][0][0], color);
    }
    for (int s = 0; s < 2; ++s)
        for (int h = 0; h < 2; ++h)
            add_line(corner[0][s][h], corner[1][s][h], color);
}

void LineObject3D::clear()
{
    if (deferred()) { // the render thread may be merging now: the freezer clears at its flush
        notify_render_state(this, CLEAR_FLAG);
        return;
    }
    const uint64_t self = current_thread_serial();
    ScopedCriticalSection lock(_lock);
    // Another thread clears only its own lines; all of them are the owner's to clear.
    if (self != _owner_thread) {
        if (std::shared_ptr<ThreadBuffer> buffer = find_buffer(self)) {
            ScopedCriticalSection buffer_lock(buffer->lock);
            buffer->vertices.clear();
        }
        return;
    }
    // Buffers of threads that ended go, so that they do not pile up.
    std::erase_if(_buffers, [](const std::shared_ptr<ThreadBuffer> &buffer) { return buffer.use_count() == 1; });
    clear_buffers();
}

void LineObject3D::clear_buffers()
{
    for (const std::shared_ptr<ThreadBuffer> &buffer : _buffers) {
        ScopedCriticalSection buffer_lock(buffer->lock);
        buffer->vertices.clear();
    }
}

bool LineObject3D::accepts_lines() const
{
    return _accepts_lines.load();
}

void LineObject3D::set_accepts_lines(bool accept)
{
    _accepts_lines.store(accept);
}

std::vector<LineVertex> LineObject3D::thread_lines() const
{
    ScopedCriticalSection lock(_lock);
    const std::shared_ptr<ThreadBuffer> buffer = find_buffer(current_thread_serial());
    if (!buffer)
        return {};
    ScopedCriticalSection buffer_lock(buffer->lock);
    return buffer->vertices;
}

size_t LineObject3D::buffer_count() const
{
    ScopedCriticalSection lock(_lock);
    return _buffers.size();
}

void LineObject3D::merge_buffers()
{
    _merged.clear();
    for (const std::shared_ptr<ThreadBuffer> &buffer : _buffers) {
        ScopedCriticalSection buffer_lock(buffer->lock);
        _merged.insert(_merged.end(), buffer->vertices.begin(), buffer->vertices.end());
    }
}

void LineObject3D::sync(uint32_t flags)
{
    RenderableObject3D::sync(flags);
    ScopedCriticalSection lock(_lock);
    if (flags & CLEAR_FLAG)
        clear_buffers();
    else if (_accepts_lines) // switched off, the lines last merged stay on screen
        merge_buffers();
}

void LineObject3D::render(RenderDevice *device)
{
    {
        ScopedCriticalSection lock(_lock);
        // Drawn here, every thread's lines are drawn: the owner's clear empties them all.
        if (!deferred())
            merge_buffers();
        _current = &_merged;
    }
    _atoms.resize(1);
    _atoms.front().primitive_count = 0;
    const uint32_t lines = static_cast<uint32_t>(_merged.size() / 2);
    for (uint32_t atom = 0; atom < lines / LINES_PER_ATOM; ++atom) {
        _atoms.back().primitive_count = LINES_PER_ATOM;
        add_atom();
    }
    _atoms.back().primitive_count = lines - _atoms.back().first_vertex / 2;
    if (template_version() != _template_version) {
        RenderTemplate *found = line_template();
        for (RenderAtomRecord &atom : _atoms)
            atom.render_template = found;
        _template_version = template_version();
    }
    for (const RenderAtomRecord &atom : _atoms)
        if (atom.primitive_count != 0 && device != nullptr)
            device->render_geometry(atom);
}

} // namespace vko
