/*
 * Runs one scene from frame to frame and takes it apart again. Each frame, update makes the
 * scene's line drawers current, then moves animations, GUI and culling forward; render gathers
 * renderables through the culling manager and draws them before the GUI, the debug lines and the
 * batches. Animation groups are looked up by name, and the members of a group share one clock that
 * scripts start, stop and read. Unload empties the scene but leaves it ready for another load, and
 * the destructor relies on it too.
 */
#include "scene/scenemanager.h"

#include "gui/gui.h"
#include "scene/cullingmanager.h"
#include "scene/modellocker.h"
#include "scene/retainedtextures.h"

#include "veskox/channels/controller.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/math/matrix4.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <algorithm>

namespace ps3_name_collision {

namespace {

// The latest end of the animatable's channels, never below 0.
float animation_length_of(const vko::Animatable &animatable)
{
    // Slots without a controller are passed over: channels ending at 2 and 4 give 4, and an
    // animatable with no channel gives 0.
    float length = 0.0f;
    for (size_t i = 0; i < animatable.slot_count(); ++i)
        if (const vko::Controller *channel = animatable.controller(i))
            length = std::max(length, channel->end_time());
    return length;
}

// The engine's drawer places that a scene's four line objects take (1, 2, 3
// and 5, from 0 here); place 4 keeps the engine's screen lines.
constexpr uint32_t DRAWER_PLACES[4] = {0, 1, 2, 4};
// Of the scene's line objects: the frame's general and frame lines, which
// stay while paused, and the lines that only an unpaused frame keeps.
constexpr int32_t GENERAL_LINES = 0, FRAME_LINES = 1, UNPAUSED_LINES = 3;

// An unload deletes at once what it takes apart: the garbage waiting from
// earlier goes first, and the collector's mode comes back at the end.
class ImmediateDeletion {
public:
    ImmediateDeletion() : _queue(vko::GarbageCollector::instance().thread_queue()), _was_immediate(_queue.immediate())
    {
        flush_render_state();
        _queue.delete_all();
        _queue.set_immediate(true);
        flush_render_state();
    }
    // Puts back the saved mode instead of switching it off, so an unload inside a stretch that was
    // already immediate leaves that stretch immediate.
    ~ImmediateDeletion() { _queue.set_immediate(_was_immediate); }
    ImmediateDeletion(const ImmediateDeletion &) = delete;
    ImmediateDeletion &operator=(const ImmediateDeletion &) = delete;

private:
    static void flush_render_state()
    {
        if (vko::RenderStateFreezer *freezer = vko::RenderStateFreezer::instance())
            freezer->flush(true);
    }

    // Must stay declared before _was_immediate: members are initialised in declaration order, and
    // the saved mode is read through this reference.
    vko::DeleteQueue &_queue;
    const bool _was_immediate;
};

} // namespace

// The GUI receives this scene before the body has run, so the culling manager and the model locker
// are still null during its construction. With shared drawers but no engine root, the four line
// pointers and the buffer stay null, which update and render check for.
SceneManager::SceneManager(const std::string &name, bool shares_drawers)
    : _gui(std::make_unique<gui::Gui>(*this)), _projection_textures(std::make_unique<vko::RetainedTextures>()),
      _name(name), _shares_drawers(shares_drawers)
{
    _culling_manager = std::make_unique<vko::CullingManager>();
    _model_locker = std::make_unique<vko::ModelLocker>(*_culling_manager);
    if (shares_drawers) {
        // Without an engine root (tests of lower parts) there are none to share.
        if (vko::Vesko *root = vko::Vesko::instance()) {
            // Index 3, the unpaused lines, takes the engine's place 4 (from 0); the engine's place
            // 3 is passed over.
            for (int32_t i = 0; i < 4; ++i)
                _line_objects[i] = &root->own_debug_line_object(DRAWER_PLACES[i]);
            _debug_line_buffer = &root->own_debug_line_buffer();
        }
    } else {
        for (vko::LineObject3D *&lines : _line_objects)
            lines = new vko::LineObject3D();
        _line_objects[FRAME_LINES]->shader_parameters().value_2 = 0; // as the engine root's own second drawer
        _debug_line_buffer = new vko::DebugLineBuffer(1.0f);
    }
    _culling_group = _culling_manager->create_group(nullptr, 1, true, nullptr, nullptr);
}

SceneManager::~SceneManager()
{
    // Called from a destructor, this reaches SceneManager's own unload and no override of a
    // derived class. It also makes a new culling group, which is why the group is reset again
    // below.
    unload();
    _model_locker->unlock_all();
    // The explicit resets fix the order: by declaration order alone the locker would be destroyed
    // after the culling manager it was built over.
    _model_locker.reset();
    _culling_group.reset(); // it leaves the manager's structure
    _culling_manager.reset();
    _gui.reset();
    if (!_shares_drawers) {
        for (vko::LineObject3D *lines : _line_objects)
            delete lines;
        delete _debug_line_buffer;
    }
}

void SceneManager::finish_render_work()
{
    if (render_work_finisher != nullptr)
        render_work_finisher();
}

// The step passed in is not used; the line buffer takes its step from the game timer, or 0 when
// there is no timer manager.
void SceneManager::update(float)
{
    vko::LineObject3D *const current[vko::Vesko::DEBUG_LINE_OBJECTS] = {
        _line_objects[0], _line_objects[1], _line_objects[2], nullptr, _line_objects[3]};
    // Lasts until update returns, so debug lines drawn during update_contents go to this scene's
    // drawers too.
    vko::DebugLineScope scope(current, _debug_line_buffer);
    // One check stands for all four objects, since the constructor sets either all of them or
    // none.
    if (_line_objects[UNPAUSED_LINES] != nullptr) {
        _line_objects[UNPAUSED_LINES]->clear();
        // Paused, the lines of the last running frame stay and no more come.
        const bool paused = paused_reader != nullptr && paused_reader();
        for (int32_t index : {GENERAL_LINES, FRAME_LINES}) {
            if (!paused)
                _line_objects[index]->clear();
            _line_objects[index]->set_accepts_lines(!paused);
        }
    }
    if (_debug_line_buffer != nullptr) { // game time: paused, the buffered lines stay
        vko::TimerManager *timers = vko::TimerManager::instance();
        _debug_line_buffer->update(timers != nullptr ? timers->game().delta_time() : 0.0f);
    }
    update_contents();
}

void SceneManager::update_contents()
{
    // An animatable must not join or leave _animatables from within its update: changing the
    // vector would invalidate this loop.
    for (vko::Animatable *animatable : _animatables)
        animatable->update_animation();
    _gui->update();
    _culling_manager->update(_lights, _ambient_cubes); // after the animations: it culls where things are now
}

void SceneManager::render(vko::RenderDevice *device)
{
    // An invisible scene returns before it touches the environment, so the current scene recorded
    // there stays as it was.
    if (!render_visible())
        return;
    vko::RenderingEnvironment *environment = vko::RenderingEnvironment::instance();
    if (environment != nullptr) // what is drawn below asks the environment for its scene
        environment->current().scene_1 = this;
    _drawn.clear();
    _culling_manager->traverse(_drawn, vko::CullingManager::render_context_view(), vko::CullingManager::SCENE_RENDER,
                               false);
    for (vko::Renderable *renderable : _drawn)
        renderable->render(device);
    // Drops the pointers once they are drawn, so none is left to go stale before the next frame;
    // clear keeps the vector's capacity.
    _drawn.clear();
    _gui->render();
    for (vko::LineObject3D *lines : _line_objects)
        if (lines != nullptr)
            lines->render(device);
    if (_debug_line_buffer != nullptr)
        _debug_line_buffer->render(device);
    if (auto *batchers = vko::atombatcher::AtomBatcherManager::instance()) // last: the renderables above queued into it
        batchers->render(device);
}

// The order matters: pending render work ends first, then whatever refers to objects lets go of
// them, then the objects and the files they came from are dropped. The deletion guard lives to the
// closing brace, so its mode covers every step after it.
void SceneManager::unload()
{
    finish_render_work();
    const ImmediateDeletion deletion;
    _culling_group.reset();
    _global_shadow_caster.reset();
    _model_locker->unlock_all();

    // Each object leaves the light sets and the animatables while it is still alive, because the
    // cast and the light's own data are needed for that; only then is it deleted.
    for (std::unique_ptr<vko::Object3D> &object : _created_objects) {
        if (auto *light = dynamic_cast<vko::Light *>(object.get()))
            leave_light_set(*light); // counts the change
        std::erase(_animatables, static_cast<vko::Animatable *>(object.get()));
        object.reset();
    }
    _created_objects.clear();

    _gui->clear();
    if (_culling_octree != nullptr)
        _culling_octree->clear();
    _culling_manager->clear();
    // A fresh default group: the scene loaded next adds its renderables to it.
    _culling_group = _culling_manager->create_group(nullptr, 1, true, nullptr, nullptr);

    _animations.clear();
    _objects_by_name.clear();
    _animatables.clear();
    _owned_objects.clear();

    // Walks the sets that came with the scene files and takes their lights out of the scene's own
    // sets. This has to come before _scene_files is cleared.
    for (vko::LightSet *set : _all_light_sets)
        for (vko::Light *light : set->lights())
            if (light != nullptr)
                leave_light_set(*light);
    _all_light_sets.clear();
    _lights.clear();

    _scene_files.clear();

    release_material_configurations();
    _projection_textures->release_all();
}

vko::Light *SceneManager::global_shadow_caster() const { return _global_shadow_caster.get(); }

void SceneManager::set_global_shadow_caster(vko::Light *light)
{
    // The notice below goes out on every call, also for a null light or the one already held.
    _global_shadow_caster.assign(light);
    vko::notify_render_state(&visibility_interface(), vko::RenderStateFreezer::GENERAL);
}

void SceneManager::add_to_animation_group(vko::idstring group, vko::Animatable &animatable)
{
    const float length = animation_length_of(animatable);
    auto found = _animations.find(group);
    if (found == _animations.end()) {
        // The time sources have to exist before the next line dereferences one of them.
        vko::TimerManager::make_default_time_sources();
        auto clock = std::make_unique<vko::PlaybackClock>(*vko::TimerManager::game_animation_time_source());
        clock->stop(); // a group waits at its start until a script plays it
        found = _animations.emplace(group, Animation{length, std::move(clock)}).first;
    }
    found->second.length = std::max(found->second.length, length); // later files may add longer members
    // The member gets a plain pointer; the group owns the clock. Map entries do not move when
    // other groups are added, so the pointer holds until unload clears _animations.
    animatable.set_timer(found->second.clock.get());
}

SceneManager::Animation *SceneManager::find_animation(vko::idstring group)
{
    const auto found = _animations.find(group);
    if (found == _animations.end()) {
        vko::WRN << "[SceneManager] Could not find animation with name " << group.c_str() << std::endl;
        return nullptr;
    }
    // Points into the map, so it must not be kept across an unload.
    return &found->second;
}

// Commands and clock queries pass through here, so a clock that has run beyond its target is first
// put back on it. Played at speed 1 towards 1.5, a group asked after 3 seconds reads 1.5, not 3.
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
    // The length does not depend on the clock, so nothing is settled here.
    const Animation *animation = find_animation(group);
    return animation != nullptr ? animation->length : 0.0f;
}

bool SceneManager::is_animation_playing(vko::idstring group)
{
    const Animation *animation = settled_animation(group);
    // The clock may run on past the length, so not being paused is not enough: with length 4, time
    // 3.9 counts as playing, while 4 and 5 do not.
    return animation != nullptr && !animation->clock->paused && animation->clock->time() < animation->length;
}

// The last update leaves the object as the current time has it. It stays owned by the scene, and a
// light stays in its light set. As this erases from _animatables, it must not be called from
// within the loop in update_contents.
void SceneManager::freeze(vko::Object3D &object)
{
    object.update_animation();
    std::erase(_animatables, static_cast<vko::Animatable *>(&object));
}

} // namespace ps3_name_collision
