#pragma once

// A unit of the world: one spawned thing of a unit type, with a slot, a
// name, an editor id, an enabled and a visible flag, a local position and
// rotation, and the scene model that holds its objects and bodies. It
// adopts the bodies of its model and passes their events to the callback
// objects that scripts registered on it, later, through the World's
// pending calls. Its bodies and its scene model see it as their owner
// side, the brush as the bounds it draws, its bone chains and modifiers as
// the animated unit whose model they bend. Its script extensions are tables
// made from its type's list, updated with it.

#include "animation/animatedunit.h"
#include "physics/bodyowner.h"
#include "render/unitbounds.h"
#include "scene/scenemodelowner.h"
#include "world/pendingcalls.h"

#include "veskox/collections/sparsearray.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ps3_name_collision {
class Body;
class SceneModel;
} // namespace ps3_name_collision

namespace animation {
class SceneModelAnimator;
class StateMachine;
class StateMachineInstance;
}

namespace unit_database {
class UnitData;
}

struct lua_State;

namespace vko {

class ChildTimer;
class Mover;
struct OOBB;
class Timer;
class Unit;
class UnitManager;
VKO_SCRIPT_CLASS(Unit, "Unit", NoScriptBase);

class Unit : public ScriptReferenceBase,
             public ScriptReference<Unit>,
             public ps3_name_collision::BodyOwner,
             public ps3_name_collision::SceneModelOwner,
             public UnitBounds,
             public animation::AnimatedUnit {
public:
    static constexpr uint32_t TYPE_ID = 0x1B630B6F;
    VKO_SCRIPT_OBJECT(Unit, push_cached_handle)
    static constexpr size_t MAX_WATER_CALLBACKS = 10;

    static constexpr int32_t NO_EDITOR_ID = -1;
    static constexpr int32_t NO_NETWORK_ID = -1;

    // What the factory makes: a unit of the type, named after it, with its
    // data (null for a unit of no type), slot and model.
    Unit(const unit_database::UnitData *data, idstring type, int32_t slot,
         std::unique_ptr<ps3_name_collision::SceneModel> model);
    Unit();
    ~Unit() override;
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == 0x0024AA91; }

    int32_t slot() const override { return _slot; }
    // Its manager, if any, files it under the new slot.
    void set_slot(int32_t slot);
    idstring name() const override { return _name; }
    void set_name(idstring name) { _name = name; }
    // The unit type's name; empty for a unit of no type.
    idstring type() const { return _type; }
    const unit_database::UnitData *data() const { return _data; }

    // -1 is none. The program keeps one unit per editor id: the last set.
    int32_t editor_id() const override { return _editor_id; }
    void set_editor_id(int32_t id);
    static Unit *find_by_editor_id(int32_t id);
    // -1 until the network gives the unit an id.
    int32_t network_unit_id() const { return _network_unit_id; }
    void set_network_unit_id(int32_t id) { _network_unit_id = id; }
    // The network no longer keeps it in step; the unit stays in the World.
    bool detached() const { return _detached; }
    void detach_from_network();
    bool mass_unit() const { return _mass_unit; }
    void set_mass_unit(bool mass_unit) { _mass_unit = mass_unit; }
    SparseArray &sparse_array() { return _sparse_array; }
    const SparseArray &sparse_array() const { return _sparse_array; }

    bool enabled() const { return _enabled; }
    // Nothing when unchanged; else switches the scene model, shows it as
    // enabled and visible say, and refreshes the awake state.
    void set_enabled(bool enabled);
    bool visible() const { return _visible; }
    // Shown only while the unit is enabled too.
    void set_visible(bool visible);

    // ---- where it is
    // The world matrix of the model's root object, or, without one, the
    // matrix of the local rotation and position.
    Matrix4 transform_matrix() const;
    Matrix4 transform() const { return transform_matrix(); }
    GQuat rotation() const;
    // The stored pose; setting it moves the root object too, and the model
    // counts as moved.
    const Vector3 &local_position() const { return _local_position; }
    const GQuat &local_rotation() const { return _local_rotation; }
    void set_local_position(const Vector3 &position);
    void set_local_rotation(const GQuat &rotation);
    // Places the unit at the matrix's rotation and translation, as spawning does.
    void set_transform(const Matrix4 &m);
    // Lands at the next update.
    void warp_to(const Vector3 &position, const GQuat &rotation);

    // ---- as its bone chains and modifiers see it
    idstring model_name() const override;
    Object3D *model_object(idstring name) const override;
    animation::SceneModelAnimator *model_animator() const override;
    bool cast_ray(const Vector3 &from, const Vector3 &to, const SlotMask &slots, Vector3 &hit) const override;
    GQuat world_rotation() const override { return rotation(); }
    Vector3 world_position() const override { return position(); }

    // ---- its frame
    // Awake while enabled with a moving model, or one that needs updates
    // while still; a change goes to the manager. A moving model also has
    // the models of the linked units looked at again.
    void refresh_awake() override;
    bool awake() const { return _awake; }
    // The spawn's last step for the cloths: each is simulated (and starts
    // frozen); those of an awake unit are thawed at once.
    void simulate_cloths();
    // What waking the unit and putting it to sleep do to its simulated
    // cloths: thaw and wake them, or freeze them.
    void wake_cloths(bool awake);
    // A cloth of the model cannot freeze: the unit is never put to sleep.
    bool keeps_cloths_awake() const;
    // The pending warp, the model's pass before physics, and the extensions
    // unless the context updates them after the World.
    void update(float t, float dt);
    // The delayed modifiers the last full animation frame left, then the
    // model's pass after physics.
    void update_after_physics(float dt);
    // A unit far from interest animates fully once every `frames` frames
    // (0 counts as 1) and only gathers the time in between.
    void set_animation_update_interval(uint32_t frames) { _animation_interval = frames != 0 ? frames : 1; }

    // ---- script extensions
    // One table per extension of the type, in file order, each with the
    // field "unit" and the global of its class as __index; then each
    // table's init(self), where it has one. False when an init deleted the
    // unit: nothing of it may be touched then.
    bool create_extensions();
    // update(self, unit, t, dt) of each extension that has one; nothing
    // while the unit is disabled.
    void update_extensions(float t, float dt);
    // The extension's table, or nil.
    void push_extension(lua_State *L, idstring name) const override;
    // Replaces the top `arguments` values of L by the first result of
    // callback(self, arguments...) on the named extension, or else on the
    // table at stack index `object` (0: none); nil when there is no such
    // function. Neither a name nor an object is logged on ERR.
    void call_extension_callback(lua_State *L, int arguments, idstring extension, int object,
                                 idstring callback) override;
    void push_unit(lua_State *L) override { push(L); }
    // method(self, table) of each extension that has it, in order: what
    // saved games ask of the unit's scripts.
    void call_extensions_with_table(const char *method, const ScriptRef &table);
    size_t extension_count() const { return _extensions.size(); }

    // ---- movers
    // One mover per description of its type, in order, each at the unit's
    // position raised by its offset; the first is active. What spawning does.
    void create_movers();
    size_t mover_count() const { return _movers.size(); }
    // The active mover, or null.
    Mover *mover() const;
    // The last of the name; null, logged on ERR, without one.
    Mover *mover_by_name(idstring name) const;
    // The named mover takes over the active one's state (or, with none
    // active, the velocity) and is placed at the unit; false without it.
    bool activate_mover(idstring name, const Vector3 &velocity);
    // Places the named mover at the unit and asks it for a free position
    // within max_distance, answered at the unit's height in `free`.
    bool can_activate_mover(idstring name, float max_distance, Vector3 &free);
    // Leaves the unit without an active mover.
    void kill_mover();
    // 0, and setting does nothing, without an active mover.
    float active_mover_offset() const;
    void set_active_mover_offset(float offset);
    // Frames in a row the active mover was not standing.
    uint32_t frames_in_air() const { return _frames_in_air; }
    // What a body's mover contact report calls.
    void set_mover_collision_callback(const ScriptRef &function) { _mover_collision_callback = function; }
    const ScriptRef &mover_collision_callback() const { return _mover_collision_callback; }
    // The unit's own clock, under the game clock; its step drives the mover.
    ChildTimer &timer() const { return *_timer; }
    // Their script methods, bound with the unit's others.
    static void bind_mover_methods(ScriptMethods<Unit> &m);

    // ---- water (unitwater.cpp)
    // The fraction under the level: of the mover's capsule, else all or
    // nothing by the unit's height. 1 when it became wet, 2 when dry, else 0.
    int32_t set_water_level(float level, const Vector3 &flow, const Vector3 &normal);
    float water_fraction() const { return _water_fraction; }
    // cm from the unit's position up to the level; 0 out of the water.
    float water_depth() const { return _water_depth; }
    // m/s, the water's flow at the unit.
    const Vector3 &water_flow() const { return _water_flow; }
    static void bind_water_methods(ScriptMethods<Unit> &m);

    // The units linked below this one.
    const std::vector<WeakPointer<Unit>> &children() const { return _children; }
    // The child's model follows this one's moving state.
    void add_child(Unit &child);
    // Whether a GUI holding the unit draws it; cleared for good with the
    // model's groups (hidden, out of culling).
    bool renders() const { return _renders; }
    void disable_rendering_permanent();
    // The clock source of the model's animations, and of the linked units'.
    void set_animation_timer(Timer &timer);
    Timer *animation_timer() const;

    // The unit owns its model, and adopts the bodies the model has.
    ps3_name_collision::SceneModel *scene_model() const { return _scene_model.get(); }
    // The running state machine its data names; none without one, or when
    // the model has no animator to play it.
    animation::StateMachineInstance *state_machine_instance() const { return _state_machine.get(); }
    // The factory makes the one its data names once the model is in place.
    void create_state_machine();
    // An instance of the machine (none for null), replacing the one there
    // was; a model that cannot play it is logged and gets none.
    void set_state_machine(animation::StateMachine *machine);
    void set_scene_model(std::unique_ptr<ps3_name_collision::SceneModel> model);
    // Hands the model over, as a deletion defers it; the unit has none after.
    std::unique_ptr<ps3_name_collision::SceneModel> take_scene_model();

    // Takes the body as its own and enables it as its template says.
    void adopt(ps3_name_collision::Body &body);

    // Pairs name, weight for the scene model's morph target, from stack
    // index 2; nothing without one.
    void set_morph_target_expressions(lua_State *L);

    // The active mover, then every body of the unit, except those of flag
    // 0x100000; nothing while the unit is disabled.
    void accelerate(const Vector3 &acceleration);
    void accelerate_at(const Vector3 &acceleration, const Vector3 &position);

    // ---- the physics effects' forces: the same shape as accelerate. A
    // force moves the mover by force × 100 / its mass for the frame; a push
    // raises its velocity as an elastic hit of mass at velocity would.
    void add_force(const Vector3 &force);
    void add_force_at(const Vector3 &force, const Vector3 &position);
    void push(float mass, const Vector3 &velocity);
    void push_at(float mass, const Vector3 &velocity, const Vector3 &position);
    // Bodies only: a mover does not turn.
    void rot_accelerate(const Vector3 &acceleration);
    // cm/s: the active mover's, else the root or first body's.
    Vector3 velocity() const;
    // kg: the active mover's, else its bodies'.
    float mass() const;
    // cm³ and cm²: the mover's capsule, else its bodies' and its children's.
    float volume() const;
    float area() const;

    void add_collision_callback(std::shared_ptr<UnitCallbackObject> object);
    // Raises an engine error beyond MAX_WATER_CALLBACKS.
    void add_water_callback(std::shared_ptr<UnitCallbackObject> object);
    void add_body_activation_callback(std::shared_ptr<UnitCallbackObject> object);

    // Queue the method on every callback object of the kind; collision and
    // activation calls only while the unit is enabled.
    void queue_collision_call(idstring method, CallbackArguments arguments);
    void queue_water_call(idstring method, CallbackArguments arguments);
    void queue_body_activation_call(idstring method, CallbackArguments arguments);

    // ---- its bodies' and its scene model's side
    Unit *unit() override { return this; }
    float clock_step() const override;
    WeakPointer<Unit> weak_unit() override { return WeakPointer<Unit>(this); }
    const std::vector<std::unique_ptr<ps3_name_collision::Body>> *model_bodies() const override;
    const Constraints *model_constraints() const override;
    void mark_model_changed() override;
    void mark_model_dirty(int32_t frames) override;
    // The model's moving test, then the awake refresh: what the manager's
    // round of moving tests runs on a unit.
    bool refresh_model_active() override;
    void mark_model_constraints_dirty() override;
    void recreate_body_constraints(ps3_name_collision::Body &body) override;
    void queue_collision(idstring method, ps3_name_collision::Body &body, BodyOwner &other,
                         const Collision &collision) override;
    void queue_water(idstring method, ps3_name_collision::Body &body, idstring water, bool entering,
                     const Vector3 &point, const Vector3 &normal, const Vector3 &velocity) override;
    void queue_body_activation(idstring method, ps3_name_collision::Body &body, bool awake) override;
    void queue_mover_contact(ps3_name_collision::Body &body, const MoverContact &contact) override;

    // ---- queries
    // The manager that owns the unit, or null.
    UnitManager *manager() const { return _manager; }
    void set_manager(UnitManager *manager) { _manager = manager; }
    // The position of its transform.
    Vector3 position() const;
    // Its model's box placed by its transform; empty without a model.
    OOBB bounding_box() const override;

    // The model's bodies that are no phantoms, and its phantoms, each in
    // model order; scripts count both from 0.
    std::vector<ps3_name_collision::Body *> bodies(bool phantoms) const;

private:
    UnitManager *_manager = nullptr;

    struct MoverSlot {
        std::unique_ptr<Mover> mover;
        float offset = 0.0f;
    };
    static constexpr size_t NO_MOVER = size_t(-1);
    // The last slot of the name, or NO_MOVER (logged).
    size_t mover_index(idstring name) const;
    // The wanted position handed to the active mover, the reached one taken back.
    void update_mover();
    void teleport_mover();
    // The frame of an enabled animator: full or skipped by the level of
    // detail; a full one moves the unit by the root motion.
    void update_animation(float dt);
    void animate_full_frame(animation::SceneModelAnimator &animator, float dt);
    // A machine read anew replaces the one the instance plays.
    void refresh_state_machine();
    uint32_t _animation_counter = 0;
    uint32_t _animation_interval = 1;
    bool _delayed_modifiers = false; // the full frame's modifier pass left some for after physics
    std::vector<MoverSlot> _movers;
    size_t _active_mover = NO_MOVER;
    uint32_t _frames_in_air = 0;
    ScriptRef _mover_collision_callback;
    float _water_fraction = 0.0f;
    float _water_depth = 0.0f;
    Vector3 _water_flow;
    std::unique_ptr<ChildTimer> _timer;

    // method(self, pushed arguments...) on each extension that has it.
    template <class PushArguments> void call_extensions(const char *method, PushArguments push_arguments);

    void place(const Vector3 &position, const GQuat &rotation);
    static void queue_on(const std::vector<std::shared_ptr<UnitCallbackObject>> &objects, idstring method,
                         CallbackArguments arguments);

    const unit_database::UnitData *_data = nullptr;
    idstring _type;
    int32_t _slot = 0;
    idstring _name{"noname"};
    int32_t _editor_id = NO_EDITOR_ID;
    int32_t _network_unit_id = NO_NETWORK_ID;
    bool _detached = false;
    bool _mass_unit = false;
    bool _enabled = true;
    bool _visible = true;
    bool _renders = true;
    bool _awake = false;
    Vector3 _local_position;
    GQuat _local_rotation;
    bool _warp = false;
    Vector3 _warp_position;
    GQuat _warp_rotation;
    SparseArray _sparse_array;
    std::vector<WeakPointer<Unit>> _children;
    WeakPointer<Timer> _animation_timer;
    std::vector<std::pair<idstring, ScriptRef>> _extensions;
    bool _updating_extensions = false; // one of them has an update
    std::unique_ptr<ps3_name_collision::SceneModel> _scene_model;
    std::unique_ptr<animation::StateMachineInstance> _state_machine; // plays on the model's blender
    std::vector<std::shared_ptr<UnitCallbackObject>> _collision_callbacks;
    std::vector<std::shared_ptr<UnitCallbackObject>> _water_callbacks;
    std::vector<std::shared_ptr<UnitCallbackObject>> _body_activation_callbacks;
};

// The acceleration, shortened to max_length when longer, for the whole
// unit or at the world point.
void accelerate_unit_capped(Unit &unit, const Vector3 &acceleration, float max_length, bool at_point,
                            const Vector3 &point);

} // namespace vko
