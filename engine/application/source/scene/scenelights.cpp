#include "scene/scenemanager.h"

#include "veskox/math/matrix4.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>

namespace ps3_name_collision {

vko::Camera *SceneManager::create_camera()
{
    auto camera = std::make_unique<vko::Camera>();
    camera->set_local_matrix(vko::Matrix4::identity());
    camera->update_animation();
    vko::Camera *made = camera.get();
    _animatables.push_back(made);
    _created_objects.push_back(std::move(camera));
    return made;
}

vko::Light *SceneManager::create_light(const std::string &type, const std::string &texture)
{
    auto light = std::make_unique<vko::Light>();
    apply_light_type(*light, type, texture);
    if (light->kind() == vko::Light::AMBIENT_CUBE) {
        light->set_far_range(1000.0f);
        light->update_final_color();
    }
    light->set_local_matrix(vko::Matrix4::identity());
    light->update_animation();
    vko::Light *made = light.get();
    _created_objects.push_back(std::move(light));
    _animatables.push_back(made);
    light_set_of(*made).add_light(made);
    return made;
}

vko::LightSet &SceneManager::light_set_of(const vko::Light &light)
{
    return light.kind() == vko::Light::AMBIENT_CUBE ? _ambient_cubes : _lights;
}

bool SceneManager::created_here(const vko::Object3D *object, const char *method) const
{
    const bool created = object != nullptr && std::any_of(_created_objects.begin(), _created_objects.end(),
                                                          [object](const auto &owned) { return owned.get() == object; });
    if (!created)
        vko::WRN << "[SceneManager] " << method << ": the object was not created by this scene" << std::endl;
    return created;
}

void SceneManager::release_created(vko::Object3D *object)
{
    std::erase_if(_created_objects, [object](auto &owned) { return owned.get() == object && owned.release(); });
    std::erase(_animatables, static_cast<vko::Animatable *>(object));
    vko::GarbageCollector::collect(object);
}

void SceneManager::delete_camera(vko::Camera *camera)
{
    if (created_here(camera, "delete_camera"))
        release_created(camera);
}

void SceneManager::delete_light(vko::Light *light)
{
    if (!created_here(light, "delete_light"))
        return;
    light_set_of(*light).remove_light(light);
    release_created(light);
}

void SceneManager::apply_light_type(vko::Light &light, const std::string &type, const std::string &)
{
    light.set_properties(type);
}

void SceneManager::save_ambient_cubes(const std::vector<vko::Light *> &, const std::string &) {}

void SceneManager::load_ambient_cubes(const std::string &, const vko::Vector3 &) {}

} // namespace ps3_name_collision
