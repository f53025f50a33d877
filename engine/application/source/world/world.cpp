#include "world/world.h"

#include "physics/body.h"
#include "physics/clothmanagerquellan.h"
#include "physics/constraintmanager.h"
#include "physics/fxinterface.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "physics/physxfluidmanager.h"
#include "physics/wind.h"
#include "render/applicationviewport.h"
#include "settings/context.h"
#include "scene/cullingmanager.h"
#include "scene/massunitmanager.h"
#include "scene/scenemodel.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/utility/scopedcall.h"
#include "veskox/xml/xmlnode.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/weakpointer.h"
#include "veskox/scene/object3d.h"
#include "veskox/scene/occlusionmanager.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "world/cullingoctree.h"
#include "world/pendingcalls.h"
#include "world/querycollectors.h"
#include "world/physiceffectmanager.h"
#include "world/raycast.h"
#include "world/unit.h"
#include "world/unitfactory.h"
#include "world/unitmanager.h"
#include "world/volumequery.h"
#include "world/worldmassunits.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstdio>

namespace vko {

namespace {

// The units awake as a pass begins; held weakly, since an extension's
// update may delete other units.
std::vector<WeakPointer<Unit>> awake_units(const UnitManager &manager)
{
    const std::vector<Unit *> awake = manager.awake_units();
    return std::vector<WeakPointer<Unit>>(awake.begin(), awake.end());
}

template <class Visit> void each_live(const std::vector<WeakPointer<Unit>> &units, Visit visit)
{
    for (const WeakPointer<Unit> &handle : units)
        if (Unit *unit = handle.get())
            visit(*unit);
}

// The wind's disturbances wake the dynamic bodies whose place lies within
// radius of them: a sphere about a point, a capsule along a segment.
void wake_bodies_for_the_wind(const Vector3 &a, const Vector3 &b, float radius)
{
    const World *world = World::instance();
    if (world == nullptr)
        return;
    VolumeQuery query(world->physics_scene(), world->unit_manager());
    if (a == b)
        query.set_sphere(a, radius);
    else
        query.set_segment(VolumeQuery::CAPSULE, a, b, radius);
    Activate activate;
    query.find_bodies(activate);
}

} // namespace

struct World::State {
    explicit State(CullingManager &culling)
        : occlusion_manager(std::make_unique<OcclusionManager>()), unit_manager(std::make_unique<UnitManager>(culling)),
          culling_octree(std::make_unique<::CullingOctree>(culling))
    {
    }

    std::unique_ptr<OcclusionManager> occlusion_manager;
    std::unique_ptr<PhysicsScene> physics_scene;
    Vector3 box_min;
    Vector3 box_max;
    Vector3 gravity{0.0f, 0.0f, -982.0f};
    float current_step = 0.0f;
    float physics_remainder = 0.0f;
    std::unique_ptr<effects_tng::EffectManager> effect_manager = std::make_unique<effects_tng::EffectManager>();
    // The box the load's description gives, for the level it sets up.
    Vector3 level_lower{-DEFAULT_LEVEL_EXTENT, -DEFAULT_LEVEL_EXTENT, -DEFAULT_LEVEL_EXTENT};
    Vector3 level_upper{DEFAULT_LEVEL_EXTENT, DEFAULT_LEVEL_EXTENT, DEFAULT_LEVEL_EXTENT};
    std::unique_ptr<UnitManager> unit_manager;
    std::vector<WeakPointer<Unit>> updated_units; // by the last update, for the late extension pass
    std::unique_ptr<ConstraintManager> constraint_manager;
    std::unique_ptr<PhysicEffectManagerInterface> physic_effects;
    std::unique_ptr<::CullingOctree> culling_octree;
    std::vector<Renderable *> drawn; // by the last render's traversal, kept for its room
};

World::World(const std::string &texture_directory)
    : SceneManager(texture_directory, true), _state(std::make_unique<State>(culling_manager()))
{
    Singleton<World>::publish_instance();
    SceneModelWorld::publish_instance();
    TriggerWorld::publish_instance();
    NavigationWorld::publish_instance();
    EffectWorld::publish_instance();
    CameraWorld::publish_instance();
    publish_world_mass_units();
    set_culling_octree(_state->culling_octree.get());
    _state->physic_effects = make_physic_effect_manager(this);
    _state->physic_effects->load_directory(Context::current_settings().effects_path);
    Wind::set_body_waker(&wake_bodies_for_the_wind);
}

// Units hold bodies in the level's scene, so they go first.
World::~World()
{
    Wind::set_body_waker(nullptr);
    _state->unit_manager.reset();
    // Before the scene's unload, which would clear it again.
    set_culling_octree(nullptr);
    _state->culling_octree.reset();
    unload_level();
    _state->physic_effects.reset();
}

void World::clear()
{
    SceneManager::clear();
    _state->occlusion_manager->clear();
}

void World::unload()
{
    INF << "[World:unload]Called!" << std::endl;
    _state->physic_effects->stop_all(); // before the units and bodies they act on
    _state->unit_manager->delete_all_units();
    unload_level(); // its fluid manager's unload clears every fluid command first
    SceneManager::unload();
    // The base unload deleted what waited for deletion, the units' scene
    // models among them, so no model outlives the data purged here.
    _state->unit_manager->factory().purge_unloaded();
    _state->effect_manager->release_lights();
    _state->effect_manager->unload_unused(_state->unit_manager->factory().collect_spawner_effects());
}

void World::load(const std::string &path)
{
    // The box this load's description gives goes with the level it sets
    // up; the next load starts from the default again.
    const ScopedCall reset_box(
        [](World *world) {
            world->_state->level_lower = Vector3(-DEFAULT_LEVEL_EXTENT, -DEFAULT_LEVEL_EXTENT, -DEFAULT_LEVEL_EXTENT);
            world->_state->level_upper = Vector3(DEFAULT_LEVEL_EXTENT, DEFAULT_LEVEL_EXTENT, DEFAULT_LEVEL_EXTENT);
        },
        this);
    SceneManager::load(path);
    set_up_level(_state->level_lower, _state->level_upper);
}

namespace {

// "x y z"; a value that does not give three numbers leaves the vector.
void read_vector(const XMLNode &node, idstring key, Vector3 &out)
{
    const std::string text = node.parameter_or(key, "");
    Vector3 read;
    if (std::sscanf(text.c_str(), "%f %f %f", &read.x, &read.y, &read.z) == 3)
        out = read;
}

} // namespace

void World::read_load_scene(const XMLNode &node)
{
    static const idstring WORLD_MIN("world_min"), WORLD_MAX("world_max");
    read_vector(node, WORLD_MIN, _state->level_lower);
    read_vector(node, WORLD_MAX, _state->level_upper);
    SceneManager::read_load_scene(node);
}

namespace {

// The cameras of world and scene viewports are the mass units' viewers.
void collect_mass_unit_viewer(const ViewPort *viewport)
{
    MassUnitManagerInterface *mass_units = MassUnitManagerInterface::instance();
    if (mass_units != nullptr && viewport != nullptr &&
        (viewport->is_kind_of(WorldViewPort::TYPE_ID) || viewport->is_kind_of(SceneViewPort::TYPE_ID)))
        mass_units->collect_camera_viewer();
}

} // namespace

void World::render(RenderDevice *device)
{
    RenderingEnvironment *environment = RenderingEnvironment::instance();
    if (!render_visible() || environment == nullptr)
        return;
    const RenderingEnvironment::Backup backup;
    RenderingEnvironment::Slots &slots = environment->current();
    slots.occlusion_manager = _state->occlusion_manager.get();
    slots.scene_1 = this;
    slots.scene_2 = &culling_manager();
    slots.scene_3 = &culling_group();
    if (slots.camera != nullptr) // the occluders of this camera, before anything is culled against them
        _state->occlusion_manager->select_occluders(*slots.camera);
    collect_mass_unit_viewer(slots.viewport);
    std::vector<Renderable *> &drawn = _state->drawn;
    drawn.clear();
    culling_manager().traverse(drawn, CullingManager::render_context_view(), CullingManager::WORLD_RENDER, false);
    for (Renderable *renderable : drawn)
        renderable->render(device);
    drawn.clear();
    if (auto *batchers = atombatcher::AtomBatcherManager::instance()) // after the group: it queued the instances
        batchers->render(device);
    _state->effect_manager->render(device);
    backup.restore();
}

void World::update(float dt)
{
    _state->current_step = dt;
    const float t = float(TimerManager::instance()->game().time());
    ps3_name_collision::Body::set_frame(t, dt);
    pending_calls().run(); // what the last fetch and unit updates raised, now outside them
    _state->updated_units = awake_units(*_state->unit_manager);
    each_live(_state->updated_units, [t, dt](Unit &unit) { unit.update(t, dt); });
    step_physics(dt);
    // Those woken by the step too: their pass runs its whole list.
    each_live(awake_units(*_state->unit_manager), [dt](Unit &unit) { unit.update_after_physics(dt); });
    _state->unit_manager->test_moving();
    if (MassUnitManagerInterface *mass_units = MassUnitManagerInterface::instance())
        mass_units->update(dt);
    _state->effect_manager->update();
    update_contents(); // what scripts made in the World's scene, its GUI and light bounds
}

// The units the update went through, although the moving test may have let
// some of them sleep since.
void World::update_extensions(float t, float dt)
{
    each_live(_state->updated_units, [t, dt](Unit &unit) { unit.update_extensions(t, dt); });
}

void World::step_physics(float dt)
{
    if (!_state->physics_scene)
        return;
    PhysicsScene &scene = *_state->physics_scene;
    scene.update(dt);
    if (scene.simulating())
        scene.fetch_results();
    const float physics_time = float(scene.steps()) * scene.step_length();
    FXInterface *fx = FXInterface::instance();
    if (fx != nullptr)
        fx->first_notification(physics_time);
    if (physics_time > 0.0f) {
        _state->physic_effects->update(physics_time);
        TimerManager::instance()->physics().advance(physics_time);
        if (fx != nullptr)
            fx->second_notification(physics_time);
    }
    scene.step();
    _state->physics_remainder = scene.published_remainder();
}

void World::set_up_level(const Vector3 &lower, const Vector3 &upper)
{
    unload_level(); // one level at a time: the old scene's actors go before the new scene is made
    _state->box_min = lower;
    _state->box_max = upper;
    ps3_name_collision::Body::set_world_bounds(lower, upper);
    _state->physics_scene =
        std::make_unique<PhysicsScene>(px::Vec3{upper.x, upper.y, upper.z}, px::Vec3{lower.x, lower.y, lower.z});
    _state->physics_scene->set_gravity({_state->gravity.x, _state->gravity.y, _state->gravity.z});
    if (FXInterface *fx = FXInterface::instance())
        fx->set_scene(_state->physics_scene.get());
    PhysicsScene *scene = _state->physics_scene.get();
    _state->constraint_manager =
        std::make_unique<ConstraintManager>(scene->scene(), [scene] { scene->fetch_results(); });
    for (Unit *unit : _state->unit_manager->units()) {
        if (ps3_name_collision::SceneModel *model = unit->scene_model()) {
            for (const auto &body : model->bodies()) // units spawned before the level get their bodies now
                body->enter_scene(*scene);
            for (const auto &phantom : model->phantoms())
                phantom->enter_scene(*scene);
        }
        unit->refresh_awake();
    }
}

void World::unload_level()
{
    if (!_state->physics_scene)
        return;
    // Every cloth of the scene leaves it, those of deleted units' models
    // that wait for the frame's end too: the scene frees its cloths.
    if (ClothManagerQuellan *cloths = ClothManagerQuellan::existing_instance()) {
        const std::vector<ps3_name_collision::Cloth *> simulated = cloths->cloths(); // each leaves the list
        for (ps3_name_collision::Cloth *cloth : simulated)
            cloth->leave_scene(*_state->physics_scene);
    }
    // Units outlive the level: their constraints go with its manager, and
    // their bodies let go of its actors before the scene frees them.
    for (Unit *unit : _state->unit_manager != nullptr ? _state->unit_manager->units() : std::vector<Unit *>{}) {
        if (ps3_name_collision::SceneModel *model = unit->scene_model()) {
            model->remove_constraints();
            for (const auto &body : model->bodies())
                body->leave_scene();
            for (const auto &phantom : model->phantoms())
                phantom->leave_scene();
        }
    }
    _state->constraint_manager.reset(); // its joints are in the scene
    _state->physics_scene->fluid_manager().unload();
    if (FXInterface *fx = FXInterface::instance(); fx != nullptr && fx->scene() == _state->physics_scene.get())
        fx->clear();
    _state->physics_scene.reset();
}

void World::set_physics_timing(float step_length, int32_t max_steps)
{
    // Before a level gives the world its physics, a script's call is refused.
    if (!_state->physics_scene) // the check reads as it did when the scene was a member
        raise_argument_error(SourceLocation::current(), "_physics_scene != nullptr",
                             "[World:set_physics_timing] The world has no physics scene");
    _state->physics_scene->set_timings(step_length, max_steps);
}

void World::set_physics_quality(int32_t quality)
{
    if (PhysicsSettings *settings = PhysicsSettings::instance())
        settings->set_physics_quality(quality);
}

int32_t World::physics_quality() const
{
    PhysicsSettings *settings = PhysicsSettings::instance();
    return settings != nullptr ? settings->physics_quality() : 0;
}

PhysxFluidManagerInterface *World::physx_fluid_manager() const
{
    return _state->physics_scene ? &_state->physics_scene->fluid_manager() : nullptr;
}

Unit *World::spawn_unit(idstring type, const Vector3 &position, const GQuat &rotation)
{
    std::unique_ptr<Unit> spawned = _state->unit_manager->factory().spawn(type, position, rotation);
    if (spawned == nullptr) {
        if (UnitFactory::data(type) == nullptr) // a known type's failed model was logged as it failed
            ERR << "[World:spawn_unit] Unknown unit type: " << type.s() << std::endl;
        return nullptr;
    }
    Unit &unit = _state->unit_manager->add_unit(std::move(spawned)); // in the manager before the scripts can see it
    const WeakPointer<Unit> made(&unit);
    bool alive = false;
    try {
        if (_unit_sync != nullptr)
            _unit_sync->unit_spawned(unit, position, rotation); // its id, before its extensions' init
        alive = unit.create_extensions();
    } catch (...) {
        delete_unit(made.get()); // a failed spawn leaves no unit, unless an init deleted it already
        throw;
    }
    // A unit its own init deleted answers as none: it is gone like any other deleted unit.
    return alive ? &unit : nullptr;
}

void World::delete_unit(Unit *unit)
{
    if (unit == nullptr)
        return;
    _state->physic_effects->stop_on_unit(unit); // an effect must not act on a unit that is going
    _state->unit_manager->delete_unit(unit);
}

void World::preload_unit(idstring type) { _state->unit_manager->factory().preload(type); }

int32_t World::play_physic_effect(idstring name, lua_State *L, int first, int last)
{
    return _state->physic_effects->play(name, L, first, last);
}

void World::place_decal(idstring, const Vector3 &, const SlotMask &) {}

WeakPointer<Unit> World::weak_unit(lua_State *L, int index) { return WeakPointer<Unit>(script::resolve<Unit>(L, index)); }

void World::push_unit(lua_State *L, const WeakPointer<Unit> &unit) { script::Result<Unit *>::push(L, unit.get()); }

std::optional<Vector3> World::unit_translation(const WeakPointer<Unit> &unit)
{
    if (const Unit *found = unit.get())
        return found->position();
    return std::nullopt;
}

namespace {

const px::Scene *level_scene(const PhysicsScene *scene) { return scene != nullptr ? &scene->scene() : nullptr; }

} // namespace

NavigationHit World::line_cast(const NavigationQuery &query, const Vector3 &from, const Vector3 &to, float radius)
{
    return navigation_line_cast(level_scene(physics_scene()), query, from, to, radius);
}

std::unique_ptr<NavigationLineCasts> World::line_casts(const NavigationQuery &query, float radius)
{
    return std::make_unique<NavigationLineCaster>(level_scene(physics_scene()), query, radius);
}

bool World::box_overlaps(const NavigationQuery &query, const NavigationBox &box)
{
    return navigation_box_overlaps(level_scene(physics_scene()), query, box);
}

namespace {

// A query of the level's scene named by the script arguments after self.
template <Raycast::ScriptForm FORM> int raycast(lua_State *L, World &self)
{
    return Raycast::script_method(L, self.physics_scene(), FORM);
}

// find_bodies, find_units, find_units_quick ([unit,] {option,} region, its arguments, slots...)
template <ScriptFind WHAT> int find(lua_State *L, World &self)
{
    return script_find(L, self.physics_scene(), self.unit_manager(), 2, WHAT);
}

// spawn_unit(type, position, rotation) -> Unit or nil
int spawn_unit(lua_State *L, World &self)
{
    const idstring type(luaL_checkstring(L, 2));
    const Vector3 position = script::vector3_at(L, 3);
    Unit *unit = self.spawn_unit(type, position, script::rotation_at(L, 4));
    if (unit == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // Spawned as asked, as Object3D's setters store what they are given.
    note_unless_finite(L, "[World]", "World:spawn_unit", type, {position.x, position.y, position.z});
    unit->push(L);
    return 1;
}

// delete_unit(unit)
int delete_unit(lua_State *L, World &self)
{
    self.delete_unit(script::resolve<Unit>(L, 2));
    return 0;
}

int find_phantoms(lua_State *L, World &self) { return script_find_phantoms(L, self.physics_scene(), 2); }

} // namespace

void ScriptBinding<World>::methods(ScriptMethods<World> &m)
{
    m.method<&World::occlusion_manager>("occlusion_manager");       // occlusion_manager() -> OcclusionManager
    m.method<&World::set_physics_timing>("set_physics_timing");     // set_physics_timing(step_length, max_steps)
    m.method<&World::set_physics_quality>("set_physics_quality");   // set_physics_quality(n)
    m.method<&World::physics_quality>("physics_quality");           // physics_quality() -> number
    m.method<&World::physx_fluid_manager>("physx_fluid_manager");   // physx_fluid_manager() -> PhysxFluidManager
    m.method<&World::unit_manager>("unit_manager");               // unit_manager() -> UnitManager
    m.method<&World::effect_manager>("effect_manager");           // effect_manager() -> EffectManager
    m.method<&World::culling_octree>("culling_octree");           // culling_octree() -> CullingOctree

    // raycast(from, to[, passed][, ray_types][, slots...]) or raycast("key", value, ...) -> table or nil
    m.custom<&raycast<Raycast::CAST>>("raycast");
    // raycast_all(the same) -> {table, ...}, nearest first
    m.custom<&raycast<Raycast::CAST_ALL>>("raycast_all");
    // ballistic_raycast(start, velocity, length, gravity, wind, drag, passed[, ray_types][, slots...]) -> table or nil
    m.custom<&raycast<Raycast::BALLISTIC>>("ballistic_raycast");
    // find_bodies([unit,] {"intersect"|...,} "sphere"|"cone"|..., its arguments, slots...) -> {Body, ...}, nearest first
    m.custom<&find<ScriptFind::BODIES>>("find_bodies");
    // find_phantoms(position[, unit]) -> {Body, ...}, the unit's own left out
    m.custom<&find_phantoms>("find_phantoms");
    // find_units(the same) -> {Unit, ...}, nearest first
    m.custom<&find<ScriptFind::UNITS>>("find_units");
    // find_units_quick(the same) -> {Unit, ...}: unit positions only
    m.custom<&find<ScriptFind::UNITS_QUICK>>("find_units_quick");
    // spawn_unit(type, position, rotation) -> Unit or nil
    m.custom<&spawn_unit>("spawn_unit");
    // delete_unit(unit)
    m.custom<&delete_unit>("delete_unit");
    bind_physic_effect_methods(m);
}

OcclusionManager *World::occlusion_manager() const { return _state->occlusion_manager.get(); }
UnitManager *World::unit_manager() const { return _state->unit_manager.get(); }
::CullingOctree *World::culling_octree() const { return _state->culling_octree.get(); }
PhysicsScene *World::physics_scene() const { return _state->physics_scene.get(); }
const Vector3 &World::box_min() const { return _state->box_min; }
const Vector3 &World::box_max() const { return _state->box_max; }
float World::current_step() const { return _state->current_step; }
float World::physics_remainder() const { return _state->physics_remainder; }
Vector3 World::gravity() const { return _state->gravity; }
effects_tng::EffectManager &World::effect_manager() { return *_state->effect_manager; }
ConstraintManager *World::constraint_manager() const { return _state->constraint_manager.get(); }
PhysicEffectManagerInterface &World::physic_effects() const { return *_state->physic_effects; }

} // namespace vko
