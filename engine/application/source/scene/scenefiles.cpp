#include "scene/scenemanager.h"

#include "veskox/scene/object3d.h"
#include "veskox/xml/xmlnode.h"

namespace ps3_name_collision {

void SceneManager::load(const std::string &) { unload(); }

void SceneManager::load_scene_file(const std::string &) {}

void SceneManager::read_scene_node(const vko::XMLNode &) {}

void SceneManager::read_load_scene(const vko::XMLNode &) {}

void SceneManager::apply_shadow_casters() { _shadow_caster_names.clear(); }

vko::Object3D *SceneManager::get_object(vko::idstring name) const
{
    const auto found = _objects_by_name.find(name);
    return found != _objects_by_name.end() ? found->second : nullptr;
}

vko::Material *SceneManager::material(vko::idstring) const { return nullptr; }

} // namespace ps3_name_collision
