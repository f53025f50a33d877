#include "veskox/render/lineobject3d.h"

namespace vko {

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
    if (!_accepts_lines)
        return;
    std::vector<LineVertex> *buffer = find_buffer(self);
    if (!buffer)
        buffer = &_buffers.emplace_back(self, std::vector<LineVertex>()).second;
    if (buffer->size() > MAX_THREAD_VERTICES)
        return;
    buffer->push_back({from, color});
    buffer->push_back({to, color});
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
    ScopedCriticalSection lock(_lock);
    if (std::vector<LineVertex> *buffer = find_buffer(std::this_thread::get_id()))
        buffer->clear();
}

bool LineObject3D::accepts_lines() const
{
    ScopedCriticalSection lock(_lock);
    return _accepts_lines;
}

void LineObject3D::set_accepts_lines(bool accept)
{
    ScopedCriticalSection lock(_lock);
    _accepts_lines = accept;
}

std::vector<LineVertex> LineObject3D::thread_lines() const
{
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
