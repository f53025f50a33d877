#pragma once

// A background scene drawn behind the World, seen through a reference
// camera of its own that follows the main camera's turn, lens and height
// and keeps its own x and y.

#include "scene/scenemanager.h"

#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/weakpointer.h"

namespace vko {

class Camera;
class Underlay;
VKO_SCRIPT_CLASS(Underlay, "Underlay", ps3_name_collision::SceneManager);

class Underlay : public ps3_name_collision::SceneManager, public ScriptReference<Underlay> {
public:
    static constexpr uint32_t TYPE_ID = 0xA086C083;
    VKO_SCRIPT_OBJECT(Underlay, push_cached_handle)

    // Owns its drawers.
    explicit Underlay(const std::string &name);

    // The scene's load; the last camera among the animatables becomes the
    // reference camera.
    void load(const std::string &path) override;
    // Held weakly; the render side takes it at the next transform sync.
    void set_reference_camera(Camera *camera);
    Camera *reference_camera() const;
    // Only with a live reference camera: turned, lensed and raised as the
    // rendering environment's camera, then the scene drawn through it.
    void render(RenderDevice *device) override;

private:
    // The render side's copy of the reference camera follows on the
    // transform flag, the visibility as the scene's own.
    class ReferenceSync : public RenderStateObject {
    public:
        explicit ReferenceSync(Underlay &owner) : _owner(owner) {}
        void sync(uint32_t flags) override;

    private:
        Underlay &_owner;
    };

    void reference_changed();

    WeakPointer<Camera> _reference_camera;
    WeakPointer<Camera> _render_reference_camera;
    const WeakPointer<Camera> *_camera_for_render; // the render copy only when rendering is deferred
    ReferenceSync _sync{*this};
};

} // namespace vko
