#include "scene/scenemanager.h"
#include "scene/underlay.h"

#include "veskox/channels/controller.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>

namespace vko {

// Their script methods come with the scene contents.
void ScriptBinding<ps3_name_collision::SceneManager>::methods(ScriptMethods<ps3_name_collision::SceneManager> &) {}
void ScriptBinding<Underlay>::methods(ScriptMethods<Underlay> &) {}

} // namespace vko

namespace ps3_name_collision {

namespace {

// The latest end of the animatable's channels, never below 0.
float animation_length_of(const vko::Animatable &animatable)
{
    float length = 0.0f;
    for (size_t i = 0; i < animatable.slot_count(); ++i)
        if (const vko::Controller *channel = animatable.controller(i))
            length = std::max(length, channel->end_time());
    return length;
}

} // namespace

SceneManager::SceneManager(const std::string &texture_directory) : _texture_directory(texture_directory) {}

SceneManager::~SceneManager() = default;

void SceneManager::add_to_animation_group(vko::idstring group, vko::Animatable &animatable)
{
    const float length = animation_length_of(animatable);
    auto found = _animations.find(group);
    if (found == _animations.end()) {
        vko::TimerManager::make_default_time_sources();
        auto clock = std::make_unique<vko::PlaybackClock>(*vko::TimerManager::game_animation_time_source());
        clock->stop();
        found = _animations.emplace(group, Animation{length, std::move(clock)}).first;
    }
    found->second.length = std::max(found->second.length, length);
    animatable.set_timer(found->second.clock.get());
}

SceneManager::Animation *SceneManager::find_animation(vko::idstring group)
{
    const auto found = _animations.find(group);
    if (found == _animations.end()) {
        vko::WRN << "[SceneManager] Could not find animation with name " << group.c_str() << std::endl;
        return nullptr;
    }
    return &found->second;
}

SceneManager::Animation *SceneManager::settled_animation(vko::idstring group)
{
    Animation *animation = find_animation(group);
    if (animation != nullptr)
        animation->clock->stop_at_target();
    return animation;
}

void SceneManager::play_animation(vko::idstring group, float speed)
{
    if (Animation *animation = settled_animation(group))
        animation->clock->play(speed);
}

void SceneManager::play_animation_to(vko::idstring group, float target)
{
    if (Animation *animation = settled_animation(group))
        animation->clock->play_until(target);
}

void SceneManager::set_animation_time(vko::idstring group, float time)
{
    if (Animation *animation = settled_animation(group))
        animation->clock->set_time(time);
}

void SceneManager::stop_animation(vko::idstring group)
{
    if (Animation *animation = settled_animation(group))
        animation->clock->stop();
}

float SceneManager::animation_time(vko::idstring group)
{
    const Animation *animation = settled_animation(group);
    return animation != nullptr ? animation->clock->time() : 0.0f;
}

float SceneManager::animation_length(vko::idstring group)
{
    const Animation *animation = find_animation(group);
    return animation != nullptr ? animation->length : 0.0f;
}

bool SceneManager::is_animation_playing(vko::idstring group)
{
    const Animation *animation = settled_animation(group);
    return animation != nullptr && !animation->clock->paused && animation->clock->time() < animation->length;
}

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

vko::Light *SceneManager::create_light(const std::string &type)
{
    auto light = std::make_unique<vko::Light>();
    light->set_properties(type);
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

void SceneManager::freeze(vko::Object3D &object)
{
    object.update_animation();
    std::erase(_animatables, static_cast<vko::Animatable *>(&object));
}

} // namespace ps3_name_collision
