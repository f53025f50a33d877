#pragma once

// The game world: the scene of units, the level and their update. The
// Application makes one, with the textures under the Context's texture
// directory followed by "world\", and publishes it as the global "World".
// It owns the occlusion manager of the running game, the physics scene of
// the level, which it steps each update, and the particle effects' manager.
// Scene models, trigger actions and the navigation folder see it as the
// world they stand in, the particle effects as the world of their manager.

#include "animation/triggerworld.h"
#include "camera/cameraworld.h"
#include "navigation/navigationworld.h"
#include "particlesystem/effectmanager.h"
#include "particlesystem/effectworld.h"
#include "scene/scenemanager.h"
#include "scene/scenemodelworld.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include "veskox/script/weakpointer.h"
#include "veskox/utility/singleton.h"

#include <memory>
#include <optional>
#include <vector>

struct lua_State;
class CullingOctree;

namespace vko {

class ConstraintManager;
class OcclusionManager;
class PhysicEffectManagerInterface;
class PhysicsScene;
class PhysxFluidManagerInterface;
class SlotMask;
class Unit;
class UnitManager;
class World;
VKO_SCRIPT_CLASS(World, "World", ps3_name_collision::SceneManager);

// What the network keeps of the World's units: the synchronizer, above the
// World, hands itself in and hears of every spawn and deletion.
class UnitSync {
public:
    virtual ~UnitSync() = default;
    virtual void unit_spawned(Unit &unit, const Vector3 &position, const GQuat &rotation) = 0;
    virtual void unit_deleted(Unit &unit) = 0;
};

class World : public ps3_name_collision::SceneManager,
              public ScriptReference<World>,
              public Singleton<World>,
              public ps3_name_collision::SceneModelWorld,
              public animation::TriggerWorld,
              public NavigationWorld,
              public effects_tng::EffectWorld,
              public target_camera::CameraWorld {
public:
    // Scene-table walks tell the World from the other scenes by this id.
    static constexpr uint32_t TYPE_ID = 0xF5A7924E;
    VKO_SCRIPT_OBJECT(World, push_cached_handle)
    using Singleton<World>::instance; // the World as itself, not as its scene models' side

    explicit World(const std::string &texture_directory);
    ~World() override;

    // Forgets the occluders with the rest of the world.
    void clear() override;
    // Logs that it was called, deletes every unit, takes the level down
    // (the fluids' commands cleared with it), then the scene's unload; last
    // the effects' lights go and every running effect with the definitions
    // that no loaded unit type's spawners name.
    void unload() override;
    // The scene's load, whose load_scene elements may give the level's box
    // (world_min, world_max: "x y z" in cm, by default -100000 and 100000 on
    // each axis), then a level of that box.
    void load(const std::string &path) override;
    void read_load_scene(const XMLNode &node) override;
    // A viewport's render of the World: with the environment's occlusion
    // manager and scene slots set, the occluders chosen for its camera, the
    // culling traversal's renderables and the batched atoms drawn; the environment's
    // state is put back afterwards.
    void render(RenderDevice *device) override;

    OcclusionManager *occlusion_manager() const override;
    ps3_name_collision::SceneManager &model_scene() override { return *this; }
    UnitManager *unit_manager() const;
    // Made with the World's culling manager, for scripts to fill.
    ::CullingOctree *culling_octree() const;
    // A unit of the type the unit database knows, at the pose, owned by the
    // unit manager, its extensions made; null, with an ERR line, for a type
    // the database does not know. What raises on the way (a DataError of the
    // type's files, an extension's init) leaves no unit behind.
    Unit *spawn_unit(idstring type, const Vector3 &position, const GQuat &rotation);
    // Leaves the unit's highlight behind and deletes it, its model later;
    // null, units of no manager, and any unit while the manager deletes all,
    // are ignored.
    void delete_unit(Unit *unit);
    // What the type needs before its first spawn.
    void preload_unit(idstring type);
    // The program's one synchronizer; null for none.
    static void set_unit_sync(UnitSync *sync) { _unit_sync = sync; }
    static UnitSync *unit_sync() { return _unit_sync; }

    // The frame's step (0 while paused): each awake unit's update, the
    // level's physics (accumulate, fetch, the physics clock and the effects
    // hook, the next simulation), each awake unit's update after physics,
    // the moving test of the next units, then the particle effects.
    void update(float dt) override;
    // After the update, when the context has extensions updated last: the
    // extensions of the units that the update went through.
    void update_extensions(float t, float dt);

    // A level of these bounds (cm): its physics scene replaces any other,
    // and the units' bodies go into it.
    void set_up_level(const Vector3 &lower, const Vector3 &upper);
    // The units' constraints go and their bodies let go of the scene's
    // actors, the fluids forget their definitions, then the scene goes.
    void unload_level();
    PhysicsScene *physics_scene() const;
    const Vector3 &box_min() const;
    const Vector3 &box_max() const;
    // The frame time of the current update, seconds.
    float current_step() const;
    // The simulated time the last fetched results leave over, seconds.
    float physics_remainder() const;
    Vector3 gravity() const;

    // set_physics_timing(step_length, max_steps)
    void set_physics_timing(float step_length, int32_t max_steps);
    // set_physics_quality(n): the column the physics tweaks read.
    void set_physics_quality(int32_t quality);
    int32_t physics_quality() const;
    // Null without a level.
    PhysxFluidManagerInterface *physx_fluid_manager() const override;
    // The particle effects' manager, made with the World; the frame's
    // render step syncs it and ends its frame.
    effects_tng::EffectManager &effect_manager() override;

    // The range that saved games store, cm either way on each axis.
    static constexpr float DEFAULT_LEVEL_EXTENT = 100000.0f;

    // Constraints live in the level's scene: made with it, cleared before it goes.
    ConstraintManager *constraint_manager() const;

    // The physics effects: made with the World, the effect files of the
    // Context's effects directory loaded at once, deleted last; updated
    // in frames whose physics advanced, before the physics clock.
    PhysicEffectManagerInterface &physic_effects() const;
    int32_t play_physic_effect(idstring name, lua_State *L, int first, int last) override;
    // Places nothing yet: the World projects no decals.
    void place_decal(idstring decal, const Vector3 &position, const SlotMask &slots) override;

    WeakPointer<Unit> weak_unit(lua_State *L, int index) override;
    void push_unit(lua_State *L, const WeakPointer<Unit> &unit) override;
    std::optional<Vector3> unit_translation(const WeakPointer<Unit> &unit) override;
    // Over the level's scene; without a level nothing is met.
    NavigationHit line_cast(const NavigationQuery &query, const Vector3 &from, const Vector3 &to,
                            float radius) override;
    std::unique_ptr<NavigationLineCasts> line_casts(const NavigationQuery &query, float radius) override;
    bool box_overlaps(const NavigationQuery &query, const NavigationBox &box) override;

    struct State;

private:
    void step_physics(float dt);

    static inline UnitSync *_unit_sync = nullptr;

    std::unique_ptr<State> _state;
};

} // namespace vko
