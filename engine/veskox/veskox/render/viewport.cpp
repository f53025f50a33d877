#include "veskox/render/viewport.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/utility/error.h"

namespace vko {

namespace {

// The checks of viewport rendering name this source.
constexpr const char *SOURCE = "viewport";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int IMMEDIATE_RENDER_LINE = 63;
constexpr int RENDERABLE_CHANGED_LINE = 99;

// Puts the rendering environment's current state back on every way out.
class CurrentStateScope {
public:
    CurrentStateScope(Camera *camera, ViewPort *viewport)
    {
        RenderingEnvironment::Slots &current = RenderingEnvironment::instance()->current();
        current.camera = camera;
        current.viewport = viewport;
    }
    ~CurrentStateScope() { _saved.restore(); }
    CurrentStateScope(const CurrentStateScope &) = delete;
    CurrentStateScope &operator=(const CurrentStateScope &) = delete;

private:
    RenderingEnvironment::Backup _saved;
};

} // namespace

bool ViewPort::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Renderable::is_kind_of(type_id);
}

void ViewPort::set_parent(ViewPort *parent)
{
    _parent = parent;
    _renderables.clear(); // the parent hands its renderables over again at each render
}

ViewPort *ViewPort::root()
{
    ViewPort *viewport = this;
    while (viewport->_parent != nullptr)
        viewport = viewport->_parent;
    return viewport;
}

bool ViewPort::is_ancestor_of(const ViewPort *viewport) const
{
    for (const ViewPort *p = viewport->_parent; p != nullptr; p = p->_parent) {
        if (p == this)
            return true;
    }
    return false;
}

void ViewPort::render(RenderDevice *device)
{
    if (device->immediate_render())
        raise_assertion(SOURCE, IMMEDIATE_RENDER_LINE, "!device->immediate_render()",
                        "[ViewPort] ViewPorts does not support immediate rendering!");
    VKO_ASSERT(RenderingEnvironment::instance() != nullptr, "viewports render into the rendering environment");
    // A copy: renderables added while rendering wait for the next frame.
    const std::vector<Renderable *> list = root()->_renderables;
    render_nested(device, list);
    CurrentStateScope current(camera(), this); // after the nested ones, which set and restore their own
    render_own(device, list);
}

void ViewPort::render_nested(RenderDevice *device, const std::vector<Renderable *> &list)
{
    for (Renderable *renderable : list) {
        if (!renderable->is_kind_of(TYPE_ID) || renderable == this) // itself is in the shared list too
            continue;
        auto *nested = static_cast<ViewPort *>(renderable);
        // A viewport that is rendering this one now: making it this one's
        // child would close the parent chain into a ring, which no root
        // search leaves again (two sibling viewports do that to each other).
        if (nested->is_ancestor_of(this))
            continue;
        nested->set_parent(this);
        for (Renderable *shared : root()->_renderables)
            nested->add(shared);
        nested->render(device);
    }
}

void ViewPort::render_own(RenderDevice *device, const std::vector<Renderable *> &list)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        Renderable *renderable = *it;
        if (renderable->is_kind_of(TYPE_ID))
            continue;
        renderable->render(device);
        if (renderable != *it)
            raise_assertion(SOURCE, RENDERABLE_CHANGED_LINE, "renderable == *rit", "corruption");
    }
}

SimpleViewPort::SimpleViewPort()
    // A render thread reads the copy the sync makes, never the one being set.
    : _rectangle_source(RenderingEnvironment::deferred_rendering() ? &_render_rectangle : &_rectangle)
{
}

bool SimpleViewPort::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ViewPort::is_kind_of(type_id);
}

void SimpleViewPort::init_rectangle(const Rectangle &rectangle)
{
    _rectangle = rectangle;
    _render_rectangle = rectangle;
}

void SimpleViewPort::sync(uint32_t) { _render_rectangle = _rectangle; }

void SimpleViewPort::render(RenderDevice *device)
{
    // The null device keeps no rectangle: then there is none to put back.
    const Rectangle *current = device->viewport();
    const bool restore = current != nullptr;
    const Rectangle saved = restore ? *current : Rectangle{};
    device->set_viewport(*_rectangle_source);
    ViewPort::render(device);
    if (restore)
        device->set_viewport(saved);
}

} // namespace vko
