/*
 * Renders a scene of its own through a reference camera that copies the main camera's rotation,
 * lens and height but keeps its own ground position. Loading or setting a camera changes the
 * reference and notifies the freezer; ReferenceSync then carries the change over to the pointer
 * that deferred rendering reads.
 */
#include "scene/underlay.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/camera.h"

namespace vko {

// The choice is made once, so deferred rendering must be settled before an underlay is
// constructed.
Underlay::Underlay(const std::string &name)
    : SceneManager(name, false),
      _camera_for_render(RenderingEnvironment::deferred_rendering() ? &_render_reference_camera : &_reference_camera)
{
}

void Underlay::load(const std::string &path)
{
    SceneManager::load(path);
    // With several cameras the last one wins; with none the reference stays as it was.
    for (Animatable *animatable : animatables())
        if (auto *camera = dynamic_cast<Camera *>(animatable))
            set_reference_camera(camera);
}

void Underlay::set_reference_camera(Camera *camera)
{
    _reference_camera = WeakPointer<Camera>(camera);
    notify_render_state(&_sync, RenderStateFreezer::TRANSFORM);
}

Camera *Underlay::reference_camera() const { return _reference_camera.get(); }

void Underlay::ReferenceSync::sync(uint32_t flags)
{
    _owner.visibility_interface().sync(flags);
    if (flags & RenderStateFreezer::TRANSFORM) {
        // The camera the render side looks through is synced whole every
        // flush, as it follows the main camera there; the one it left is not.
        if (Camera *left = _owner._render_reference_camera.get())
            left->set_static(false);
        // If both are the same camera, it is cleared above and set again below, so it ends up
        // static.
        _owner._render_reference_camera = _owner._reference_camera;
        if (Camera *taken = _owner._render_reference_camera.get())
            taken->set_static(true);
    }
}

void Underlay::render(RenderDevice *device)
{
    Camera *camera = _camera_for_render->get();
    RenderingEnvironment *environment = RenderingEnvironment::instance();
    if (camera == nullptr || environment == nullptr)
        return;
    if (const Camera *main = environment->current().camera) {
        const Matrix4 &view = main->world_matrix();
        Matrix4 local = camera->local_matrix();
        for (int row = 0; row < 3; ++row)
            local.set_row(row, view.row(row));
        const Vector3 own = camera->world_matrix().translation();
        // With its own camera at (10, 20, 5) and the main one at (300, 400, 50), this gives (10,
        // 20, 50).
        local.set_translation(Vector3(own.x, own.y, view.translation().z)); // its own ground, the main camera's height
        camera->set_fov(main->fov());
        camera->set_aspect_ratio(main->aspect_ratio());
        camera->set_width_multiplier(main->width_multiplier());
        camera->set_local_matrix(local);
        camera->update_animation();
    }
    // Taken before the camera is replaced, so that restore brings the main camera back for later
    // rendering.
    const RenderingEnvironment::Backup backup;
    environment->current().camera = camera;
    SceneManager::render(device);
    backup.restore();
}

} // namespace vko
