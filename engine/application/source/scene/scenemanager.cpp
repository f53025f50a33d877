#include "scene/scenemanager.h"
#include "scene/underlay.h"

#include "gui/gui.h"
#include "scene/cullingmanager.h"
#include "scene/modellocker.h"
#include "scene/retainedtextures.h"

#include "veskox/channels/controller.h"
#include "veskox/math/matrix4.h"
#include "veskox/persistent/objectdatabase.h"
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

SceneManager::SceneManager(const std::string &name, bool shares_drawers)
    : _model_locker(nullptr), _culling_manager(std::make_unique<vko::CullingManager>()),
      _culling_group(std::make_unique<vko::CullingGroup>(*_culling_manager)),
      _gui(std::make_unique<gui::Gui>(*this)), _projection_textures(std::make_unique<vko::RetainedTextures>()),
      _name(name), _shares_drawers(shares_drawers)
{
    _model_locker = std::make_unique<vko::ModelLocker>(*_culling_manager);
}

SceneManager::~SceneManager() = default;

void SceneManager::update(float) {}

void SceneManager::render(vko::RenderDevice *) {}

void SceneManager::unload() { _animations.clear(); }

void SceneManager::set_global_shadow_caster(vko::Light *light) { _global_shadow_caster = light; }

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

void SceneManager::freeze(vko::Object3D &object)
{
    object.update_animation();
    std::erase(_animatables, static_cast<vko::Animatable *>(&object));
}

} // namespace ps3_name_collision
