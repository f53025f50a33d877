#include "veskox/profiling/debuglinebuffer.h"

#include "veskox/render/lineobject3d.h"

namespace vko {

DebugLineBuffer::DebugLineBuffer(float period)
    : _lines{std::make_unique<LineObject3D>(), std::make_unique<LineObject3D>()}, _period(period)
{
}

DebugLineBuffer::~DebugLineBuffer() = default;

void DebugLineBuffer::update(float dt)
{
    _accumulated += dt;
    if (_accumulated > _period) {
        _accumulated = 0.0f; // the rest of the step is dropped, not carried over
        _current = (_current + 1) % 2;
        _lines[_current]->clear();
    }
}

void DebugLineBuffer::render(RenderDevice *device)
{
    // Both: the older one keeps its lines for this second period.
    _lines[0]->render(device);
    _lines[1]->render(device);
}

void DebugLineBuffer::add_box(int index, const OOBB &box, uint32_t color) { _lines[index]->add_box(box, color); }

} // namespace vko
