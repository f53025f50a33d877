#pragma once

// A surface that takes decals: the meshes of scene objects it lies on,
// each entry naming its object first. A surface of a unit finds them in the
// unit's scene model, a level surface in the scene manager.

#include "veskox/collections/symboltable.h"

#include <cstddef>
#include <vector>

namespace ps3_name_collision {
class SceneManager;
class SceneModel;
} // namespace ps3_name_collision

namespace vko {

class Object3D;

class DecalSurface {
public:
    struct MeshEntry {
        idstring object_name;
    };

    DecalSurface(ps3_name_collision::SceneModel *scene_model, ps3_name_collision::SceneManager *scene_manager)
        : _scene_model(scene_model), _scene_manager(scene_manager) {}

    void add_mesh(idstring object_name) { _meshes.push_back({object_name}); }
    size_t mesh_count() const { return _meshes.size(); }
    // Null when the holder has no object of the entry's name; i must be
    // below mesh_count().
    Object3D *mesh_object(size_t i) const;

private:
    std::vector<MeshEntry> _meshes;
    ps3_name_collision::SceneModel *_scene_model; // may be null
    ps3_name_collision::SceneManager *_scene_manager;
};

} // namespace vko
