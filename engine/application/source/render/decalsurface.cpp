/*
 * Looks a mesh's name up afresh at each call: a scene model, if set, replaces the scene manager.
 */
#include "render/decalsurface.h"

#include "scene/scenemanager.h"
#include "scene/scenemodel.h"

namespace vko {

Object3D *DecalSurface::mesh_object(size_t i) const
{
    const idstring name = _meshes[i].object_name;
    if (_scene_model != nullptr)
        return _scene_model->object(name);
    return _scene_manager->get_object(name);
}

} // namespace vko
