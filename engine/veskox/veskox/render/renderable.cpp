/*
 * Carries a renderable's visibility from the game side to the render side: a changed value is
 * stored and queued, and the later sync copies it across.
 */
#include "veskox/render/renderable.h"

namespace vko {

void Renderable::VisibilityInterface::sync(uint32_t flags)
{
    if (flags & VISIBILITY_FLAG)
        _owner->_render_visible = _owner->_visible;
}

Renderable::Renderable() : _visibility(this) { choose_visibility_source(); }

Renderable::Renderable(const Renderable &source)
    : EventPublisher(), _visibility(this), _visible(source._visible), _render_visible(source._render_visible)
{
    // The source's pointer aims at the source's own members; taken over, it would follow the other
    // object's visibility and dangle once that object is gone.
    choose_visibility_source();
}

void Renderable::choose_visibility_source()
{
    const RenderStateFreezer *freezer = RenderStateFreezer::instance();
    _visible_source = freezer != nullptr && freezer->threaded() ? &_render_visible : &_visible;
}

bool Renderable::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || EventPublisher::is_kind_of(type_id);
}

bool Renderable::store_visibility(bool visible)
{
    if (visible == _visible)
        return false;
    _visible = visible;
    notify_render_state(&_visibility, VISIBILITY_FLAG);
    return true;
}

} // namespace vko
