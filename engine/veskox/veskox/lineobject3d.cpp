/*
 * Collects line vertices, two per line, in a separate list for each thread, with one lock around
 * all the lists. A thread adds to, clears and reads back its own list alone.
 */
#include "veskox/lineobject3d.h"

namespace vko {

// Takes no lock itself: callers hold _lock for the search and for as long as they use the returned
// pointer.
std::vector<LineVertex> *LineObject3D::find_buffer(std::thread::id thread)
{
    for (auto &[id, vertices] : _buffers)
        if (id == thread)
            return &vertices;
    return nullptr;
}

void LineObject3D::add_line(const Vector3 &from, const Vector3 &to, uint32_t color)
{
    const std::thread::id self = std::this_thread::get_id();
    ScopedCriticalSection lock(_lock);
    std::vector<LineVertex> *buffer = find_buffer(self);
    if (!buffer)
        buffer = &_buffers.emplace_back(self, std::vector<LineVertex>()).second;
    buffer->push_back({from, color});
    buffer->push_back({to, color});
}

void LineObject3D::clear()
{
    ScopedCriticalSection lock(_lock);
    if (std::vector<LineVertex> *buffer = find_buffer(std::this_thread::get_id()))
        buffer->clear();
}

std::vector<LineVertex> LineObject3D::thread_lines() const
{
    // The result is copied while the lock is held.
    ScopedCriticalSection lock(_lock);
    for (const auto &[id, vertices] : _buffers)
        if (id == std::this_thread::get_id())
            return vertices;
    return {};
}

void LineObject3D::render(RenderQueue &)
{
}

} // namespace vko
