#pragma once

// Viewports: a rectangle of the target (in fractions of it) through which a
// camera sees a list of renderables. A viewport may hold other viewports;
// every viewport renders from the list of its root, the viewport reached by
// following parents, so a nested viewport shows the same things through
// its own camera and rectangle. The render interface makes and owns them;
// the server draws none of them.

#include "veskox/device/renderdevice.h"
#include "veskox/render/renderable.h"
#include "veskox/scene/renderstatefreezer.h"

#include <cstdint>
#include <vector>

namespace vko {

class Camera;

class ViewPort : public Renderable, public RenderStateObject {
public:
    static constexpr uint32_t TYPE_ID = 0x1BE11944;

    ViewPort() = default;
    ViewPort(const ViewPort &) = delete;
    ViewPort &operator=(const ViewPort &) = delete;
    ~ViewPort() override = default;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // Nested viewports first, each rendering the root's list itself; then
    // the other renderables, with this viewport and its camera current in
    // the rendering environment. Immediate rendering is refused.
    void render(RenderDevice *device) override;
    virtual void add(Renderable *renderable) = 0;
    // Stores the parent and empties this viewport's own list.
    virtual void set_parent(ViewPort *parent);
    virtual Camera *camera() = 0;

    ViewPort *parent() const { return _parent; }
    const std::vector<Renderable *> &renderables() const { return _renderables; }

protected:
    std::vector<Renderable *> _renderables;

private:
    ViewPort *root();
    bool is_ancestor_of(const ViewPort *viewport) const;
    void render_nested(RenderDevice *device, const std::vector<Renderable *> &list);
    void render_own(RenderDevice *device, const std::vector<Renderable *> &list);

    ViewPort *_parent = nullptr;
};

// A viewport with one rectangle and one camera. The rectangle is kept
// twice: the render side reads the render copy when the rendering
// environment is deferred, the game copy otherwise.
class SimpleViewPort : public ViewPort {
public:
    static constexpr uint32_t TYPE_ID = 0x30F04264;
    using Rectangle = ViewportRectangle;

    // The derived class gives the rectangle.
    SimpleViewPort();

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // Draws through its rectangle and puts the device's own back after.
    void render(RenderDevice *device) override;
    void add(Renderable *renderable) override { _renderables.push_back(renderable); }
    Camera *camera() override { return _camera; }
    void set_camera(Camera *camera) { _camera = camera; }

    // Any flags: render rectangle = game rectangle.
    void sync(uint32_t flags) override;

    const Rectangle &rectangle() const { return _rectangle; }
    const Rectangle &render_rectangle() const { return *_rectangle_source; }

protected:
    // Both copies, at construction.
    void init_rectangle(const Rectangle &rectangle);

private:
    Rectangle _rectangle;
    Rectangle _render_rectangle;
    const Rectangle *_rectangle_source;
    Camera *_camera = nullptr;
};

} // namespace vko
