#pragma once

// A scene object drawn from its place in the scene graph: models, custom
// geometry, levels of detail, ropes, cloth and culling nodes derive from
// it. It joins the transform node with the renderable side and tells its
// subscribers (the culling entries) when its visibility or its world
// transform changed. Nothing is drawn on the server; the notifications
// still drive culling.

#include "veskox/render/renderable.h"
#include "veskox/scene/object3d.h"

#include <cstdint>

namespace vko {

class LightSorter;
class RenderableObject3D;
VKO_SCRIPT_CLASS(RenderableObject3D, "RenderableObject3D", Object3D);

class RenderableObject3D : public Object3D, public Renderable, public ScriptReference<RenderableObject3D> {
public:
    static constexpr uint32_t TYPE_ID = 0x3A6E0F0D;
    VKO_SCRIPT_REGISTRATION(RenderableObject3D)

    RenderableObject3D() = default;
    // The transform and both visibility copies; no subscribers, no light
    // sorter, and the source's transform counts as announced.
    RenderableObject3D(const RenderableObject3D &source);
    RenderableObject3D &operator=(const RenderableObject3D &) = delete;
    ~RenderableObject3D() override = default;

    // Every side answers the one kind test: this class, the transform
    // node's chain and the renderable's.
    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }
    bool is_a(uint32_t id) const override { return is_kind_of(id); }
    void push(lua_State *L) override { ScriptReference<RenderableObject3D>::push_cached_handle(L, this); }

    // The transform update, then event 1 when the world transform's
    // version moved since it was last announced.
    void update_animation() override;

    // Assigned by the culling group; not owned.
    virtual void set_light_sorter(LightSorter *light_sorter) { _light_sorter = light_sorter; }
    LightSorter *light_sorter() const { return _light_sorter; }
    uint32_t published_transform_version() const { return _published_transform_version; }

    // Stores a changed visibility for the render side, and publishes event
    // 0 on every call, changed or not.
    void set_visibility(bool visible);
    bool visibility() const { return visible(); }

private:
    LightSorter *_light_sorter = nullptr;
    uint32_t _published_transform_version = 0;
};

} // namespace vko
