#include "world/unit.h"

#include "animation/animationmanager.h"
#include "animation/scenemodelanimator.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "physics/body.h"
#include "physics/bodydatabase.h"
#include "physics/cloth.h"
#include "physics/clothdesc.h"
#include "physics/mover.h"
#include "physics/physicsscene.h"
#include "physics/vehicleinterface.h"
#include "scene/effectsurface.h"
#include "scene/morphtargetinterface.h"
#include "scene/scenemodel.h"
#include "settings/context.h"
#include "world/raycast.h"
#include "world/unitdata.h"
#include "world/unitmanager.h"
#include "world/volumequery.h"
#include "world/world.h"
#include "veskox/device/texture.h"
#include "veskox/math/oobb.h"
#include "veskox/render/material.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timer.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>

#include "lauxlib.h"
#include "lua.h"

#include <cmath>
#include <set>
#include <unordered_map>

namespace vko {

namespace {

// Tables and objects with an index (script classes, proxies) look a
// callback up by name; any other value has none.
bool answers_names(lua_State *L, int index)
{
    if (lua_istable(L, index))
        return true;
    if (!lua_isuserdata(L, index) || !luaL_getmetafield(L, index, "__index"))
        return false;
    lua_pop(L, 1);
    return true;
}

// The program's units by editor id: the last unit given an id keeps it.
std::unordered_map<int32_t, Unit *> &editor_ids()
{
    static std::unordered_map<int32_t, Unit *> units;
    return units;
}

constexpr float SAME_ROTATION = 1.0f - 1e-6f; // |dot| of two unit rotations that turn alike

void forget_editor_id(int32_t id, const Unit *unit)
{
    auto found = editor_ids().find(id);
    if (found != editor_ids().end() && found->second == unit) // a later unit with the id keeps it
        editor_ids().erase(found);
}

} // namespace

Unit::Unit() : _timer(std::make_unique<ChildTimer>(&TimerManager::instance()->game())) {}

Unit::Unit(const unit_database::UnitData *data, idstring type, int32_t slot,
           std::unique_ptr<ps3_name_collision::SceneModel> model)
    : _timer(std::make_unique<ChildTimer>(&TimerManager::instance()->game())), _data(data), _type(type), _slot(slot),
      _name(type)
{
    set_scene_model(std::move(model));
}

Unit::~Unit()
{
    _state_machine.reset(); // before the model whose blender it plays on
    forget_editor_id(_editor_id, this);
}

void Unit::set_editor_id(int32_t id)
{
    forget_editor_id(_editor_id, this);
    _editor_id = id;
    if (id != NO_EDITOR_ID)
        editor_ids()[id] = this;
}

Unit *Unit::find_by_editor_id(int32_t id)
{
    auto found = editor_ids().find(id);
    return found != editor_ids().end() ? found->second : nullptr;
}

void Unit::detach_from_network()
{
    _network_unit_id = NO_NETWORK_ID;
    _detached = true;
}

void Unit::set_scene_model(std::unique_ptr<ps3_name_collision::SceneModel> model)
{
    _state_machine.reset(); // it plays on the old model's blender
    _scene_model = std::move(model);
    UnitManager::note_layout_change();
    if (_scene_model == nullptr)
        return;
    _scene_model->set_unit(this);
    for (const auto &body : _scene_model->bodies())
        adopt(*body);
    for (const auto &phantom : _scene_model->phantoms())
        adopt(*phantom);
    for (const auto &cloth : _scene_model->cloths())
        cloth->set_unit(this);
}

std::unique_ptr<ps3_name_collision::SceneModel> Unit::take_scene_model()
{
    _state_machine.reset();
    UnitManager::note_layout_change();
    return std::move(_scene_model);
}

void Unit::adopt(ps3_name_collision::Body &body)
{
    body.set_owner(this);
    // Its own bit from the template; the unit's enable bit is set apart.
    body.update_enabled(ps3_name_collision::Body::OWN_BIT, body.body_template().start_active, true);
}

void Unit::set_enabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    if (_scene_model != nullptr) {
        _scene_model->set_enabled(enabled);
        _scene_model->set_visible(enabled && _visible); // a disabled unit is never drawn, whatever it was told
    }
    refresh_awake();
}

void Unit::set_visible(bool visible)
{
    _visible = visible;
    if (_scene_model != nullptr)
        _scene_model->set_visible(_enabled && visible);
}

// ---- where it is

idstring Unit::model_name() const
{
    return _scene_model != nullptr ? _scene_model->name() : idstring();
}

Object3D *Unit::model_object(idstring name) const
{
    return _scene_model != nullptr ? _scene_model->object(name) : nullptr;
}

animation::SceneModelAnimator *Unit::model_animator() const
{
    return _scene_model != nullptr ? _scene_model->animator() : nullptr;
}

// The stand modifier's ground: the World's plain ray against the slots.
bool Unit::cast_ray(const Vector3 &from, const Vector3 &to, const SlotMask &slots, Vector3 &hit) const
{
    World *world = World::instance();
    if (world == nullptr || world->physics_scene() == nullptr)
        return false;
    Raycast ray(&world->physics_scene()->scene());
    ray.slot_mask = slots;
    ray.set_ray(from, to);
    const RaycastResult result = ray.cast();
    if (!result.hit)
        return false;
    hit = result.position;
    return true;
}

Matrix4 Unit::transform_matrix() const
{
    if (_scene_model != nullptr && _scene_model->root() != nullptr)
        return _scene_model->root()->world_matrix();
    Matrix4 m;
    m.set_rotation_translation(_local_rotation, _local_position);
    return m;
}

// The translation of transform_matrix without building the matrix: sorted
// finds ask it of every unit they hand over.
Vector3 Unit::position() const
{
    if (_scene_model != nullptr && _scene_model->root() != nullptr)
        return _scene_model->root()->world_matrix().translation();
    return _local_position;
}

GQuat Unit::rotation() const
{
    GQuat q;
    q.from_matrix(transform_matrix());
    return q;
}

void Unit::place(const Vector3 &position, const GQuat &rotation)
{
    _local_position = position;
    _local_rotation = rotation;
    if (_scene_model == nullptr || _scene_model->root() == nullptr) // kept for the model still to come
        return;
    _scene_model->root()->set_local_rotation(rotation);
    _scene_model->root()->set_local_position(position);
}

void Unit::set_local_position(const Vector3 &position)
{
    place(position, _local_rotation);
    mark_model_changed();
}

void Unit::set_local_rotation(const GQuat &rotation)
{
    place(_local_position, rotation);
    mark_model_changed();
}

void Unit::set_transform(const Matrix4 &m)
{
    GQuat q;
    q.from_matrix(m);
    place(m.translation(), q);
}

void Unit::warp_to(const Vector3 &position, const GQuat &rotation)
{
    // Taken at the unit's next update, before its mover and animation, so it lands within one frame.
    _warp_position = position;
    _warp_rotation = rotation;
    _warp = true;
    refresh_awake();  // a still unit would never take it
}

// ---- its frame

void Unit::refresh_awake()
{
    const bool moving = _scene_model != nullptr && _scene_model->moving();
    if (moving) { // a moving parent carries its linked units along: they need updates too
        for (const WeakPointer<Unit> &child : _children)
            if (Unit *linked = child.get())
                linked->refresh_model_active();
    }
    // An extension with an update is updated every frame the unit is enabled,
    // still or not.
    const bool awake = _enabled && (moving || _warp || _updating_extensions || mover() != nullptr ||
                                    (_scene_model != nullptr && _scene_model->needs_still_update()) ||
                                    keeps_cloths_awake());
    if (awake == _awake)
        return;
    _awake = awake;
    wake_cloths(awake);
    if (_manager != nullptr)
        _manager->set_awake(*this, awake);
}

void Unit::simulate_cloths()
{
    if (_scene_model == nullptr)
        return;
    for (const auto &cloth : _scene_model->cloths()) {
        cloth->set_unit(this);
        cloth->set_simulated(true);
    }
    if (_awake) // awake before its cloths were made: no change of its state will thaw them
        wake_cloths(true);
}

void Unit::wake_cloths(bool awake)
{
    if (_scene_model == nullptr)
        return;
    constexpr float WAKE_COUNTER = 1.0f;
    for (const auto &cloth : _scene_model->cloths()) {
        if (!cloth->has_mesh()) // not built in the scene: nothing to freeze or wake
            continue;
        if (!awake) {
            cloth->freeze();
            continue;
        }
        cloth->unfreeze();
        cloth->wake_up(WAKE_COUNTER);
    }
}

bool Unit::keeps_cloths_awake() const
{
    if (_scene_model == nullptr)
        return false;
    const auto &cloths = _scene_model->cloths();
    return std::any_of(cloths.begin(), cloths.end(), [](const auto &c) { return c->description().cannot_freeze; });
}

void Unit::update(float t, float dt)
{
    if (_warp) {
        _warp = false;
        place(_warp_position, _warp_rotation);
        teleport_mover();
        mark_model_changed();
    }
    const WeakPointer<Unit> alive(this); // a trigger callback of the animation may delete the unit
    update_animation(dt);
    if (alive.get() == nullptr)
        return;
    update_mover();
    if (_scene_model != nullptr)
        _scene_model->update_before_physics();
    if (!Context::current_settings().update_extensions_last)
        update_extensions(t, dt);
}

void Unit::update_after_physics(float dt)
{
    if (_delayed_modifiers) {
        _delayed_modifiers = false;
        if (animation::SceneModelAnimator *animator = _scene_model != nullptr ? _scene_model->animator() : nullptr)
            animator->run_delayed_modifiers(dt);
    }
    if (_scene_model != nullptr)
        _scene_model->update_after_physics();
}

void Unit::update_animation(float dt)
{
    animation::SceneModelAnimator *animator = _scene_model != nullptr ? _scene_model->animator() : nullptr;
    if (animator == nullptr || !animator->enabled())
        return;
    // A full evaluation every _animation_interval frames; the frames between only advance the clocks.
    _animation_counter = (_animation_counter + 1) % _animation_interval;
    if (_state_machine)
        refresh_state_machine();
    if (_state_machine)
        _state_machine->update(dt);
    if (_animation_counter == 0) {
        animate_full_frame(*animator, dt);
    } else {
        animator->advance_time(dt);
        animator->add_modifier_time(dt);
    }
    if (_state_machine) // last: a trigger's callback sees this frame's pose
        _state_machine->fire_triggers();
}

void Unit::create_state_machine()
{
    const idstring name = _data != nullptr ? _data->state_machine() : idstring();
    set_state_machine(name != idstring() ? animation::AnimationManager::instance()->state_machine(name) : nullptr);
}

void Unit::set_state_machine(animation::StateMachine *machine)
{
    _state_machine.reset();
    if (machine == nullptr)
        return;
    if (_scene_model == nullptr) {
        ERR << "[AnimationStateMachine] Unit " << _name.s() << "'s scene model must be defined before state machine."
            << std::endl;
        return;
    }
    animation::SceneModelAnimator *animator = _scene_model->animator();
    if (animator == nullptr) {
        ERR << "[AnimationStateMachine] Unit " << _name.s()
            << " has a state machine, but the scene model has no animation set." << std::endl;
        return;
    }
    _state_machine = std::make_unique<animation::StateMachineInstance>(*machine, *this, *animator);
}

void Unit::refresh_state_machine()
{
    animation::StateMachine *current = animation::AnimationManager::instance()->state_machine(
        _state_machine->machine->name());
    if (current != _state_machine->machine)
        set_state_machine(current); // its machine was read anew
}

void Unit::animate_full_frame(animation::SceneModelAnimator &animator, float dt)
{
    const bool first = !animator.evaluated();
    if (first) // nothing playing then keeps the model's own pose, not the origin's
        if (const Object3D *root = animator.root_bone_object())
            animator.set_root_transform(root->local_rotation(), root->local_position());
    const Vector3 position_before = animator.position();
    const GQuat rotation_before = animator.rotation();
    animator.update(dt);
    // Before the first update the two answer the root transform, not the
    // alignment bone: their difference is no motion.
    if (!first) {
        const Vector3 moved = animator.position() - position_before;
        const GQuat turned = animator.rotation() * rotation_before.conjugate();
        if (moved != Vector3{} || turned != GQuat::identity()) {
            const GQuat rotation = turned * _local_rotation;
            // Renormalised: products of rotations drift off unit length over many frames.
            place(_local_position + moved, rotation * (1.0f / rotation.length()));
        }
    }
    GQuat root;
    root.from_matrix(animator.blender().root_transform());
    // As rotations: q and -q, or a matrix's round trip, turn alike.
    if (std::abs(root.dot(_local_rotation)) < SAME_ROTATION)
        animator.set_root_transform(_local_rotation);
    _delayed_modifiers = animator.run_modifiers(dt);
}

// ---- script extensions

bool Unit::create_extensions()
{
    if (_data == nullptr || _data->extensions().empty())
        return true;
    lua_State *L = LuaInterpreter::main_state();
    if (L == nullptr)
        return true;
    script::protected_call(L, [this](lua_State *state) {
        for (const unit_database::UnitData::Extension &extension : _data->extensions()) {
            lua_newtable(state);
            push(state);
            lua_setfield(state, -2, "unit");
            lua_getglobal(state, extension.class_name.c_str());
            if (lua_istable(state, -1)) {
                lua_newtable(state); // its metatable
                lua_insert(state, -2);
                lua_setfield(state, -2, "__index");
                lua_setmetatable(state, -2);
            } else {
                lua_pop(state, 1);
                ERR << "[Unit] Unknown extension class " << extension.class_name.s() << std::endl;
            }
            lua_getfield(state, -1, "update");
            _updating_extensions = _updating_extensions || lua_isfunction(state, -1);
            lua_pop(state, 1);
            _extensions.emplace_back(extension.name, ScriptRef(state, -1));
            lua_pop(state, 1);
        }
    });
    // Every table exists before the first init, so an init may reach the others.
    const WeakPointer<Unit> alive(this);
    call_extensions("init", [](lua_State *) { return 0; });
    if (alive.get() == nullptr)
        return false;
    refresh_awake();
    return true;
}

void Unit::update_extensions(float t, float dt)
{
    if (!_enabled) // disabled units keep their extensions, unstepped
        return;
    call_extensions("update", [this, t, dt](lua_State *L) {
        push(L);
        lua_pushnumber(L, t);
        lua_pushnumber(L, dt);
        return 3;
    });
}

template <class PushArguments> void Unit::call_extensions(const char *method, PushArguments push_arguments)
{
    lua_State *L = LuaInterpreter::main_state();
    if (L == nullptr || _extensions.empty())
        return;
    // A callback may delete the unit: each turn asks whether it is still there.
    const WeakPointer<Unit> alive(this);
    script::protected_call(L, [&](lua_State *state) {
        for (size_t i = 0; alive.get() != nullptr && i < _extensions.size(); ++i) {
            const ScriptRef &extension = _extensions[i].second;
            if (!extension.can_deref(state)) // no longer reachable from this state
                continue;
            extension.push(state);
            lua_getfield(state, -1, method);
            if (!lua_isfunction(state, -1)) {
                lua_pop(state, 2);
                continue;
            }
            lua_insert(state, -2); // the table becomes self
            lua_call(state, 1 + push_arguments(state), 0);
        }
    });
}

void Unit::call_extensions_with_table(const char *method, const ScriptRef &table)
{
    call_extensions(method, [&table](lua_State *L) {
        table.push(L);
        return 1;
    });
}

void Unit::push_extension(lua_State *L, idstring name) const
{
    for (const auto &extension : _extensions) {
        if (extension.first == name && extension.second.can_deref(L)) {
            extension.second.push(L);
            return;
        }
    }
    lua_pushnil(L);
}

void Unit::call_extension_callback(lua_State *L, int arguments, idstring extension, int object, idstring callback)
{
    const int first = lua_gettop(L) - arguments + 1;
    if (extension == idstring() && object == 0) {
        ERR << "[Unit] Trying to call " << callback.s() << " callback with neither extension name nor object."
            << std::endl;
        lua_settop(L, first - 1);
        lua_pushnil(L);
        return;
    }
    if (extension != idstring())
        push_extension(L, extension);
    else
        lua_pushvalue(L, object);
    lua_pushnil(L);
    if (answers_names(L, lua_gettop(L) - 1)) {
        lua_pop(L, 1);
        lua_getfield(L, -1, callback.c_str());
    }
    if (!lua_isfunction(L, -1)) {
        lua_settop(L, first - 1);
        lua_pushnil(L);
        return;
    }
    lua_insert(L, first); // the function below the arguments, self after it
    lua_insert(L, first + 1);
    lua_call(L, arguments + 1, 1);
}

std::vector<ps3_name_collision::Body *> Unit::bodies(bool phantoms) const
{
    std::vector<ps3_name_collision::Body *> found;
    if (_scene_model != nullptr)
        for (const auto &body : phantoms ? _scene_model->phantoms() : _scene_model->bodies())
            found.push_back(body.get());
    return found;
}

void Unit::set_morph_target_expressions(lua_State *L)
{
    if (_scene_model != nullptr)
        _scene_model->set_morph_target_expressions(L, 2);
}

void Unit::accelerate(const Vector3 &acceleration)
{
    if (!_enabled)
        return;
    if (Mover *active = mover()) // the mover takes its part first
        active->accelerate(acceleration);
    if (_scene_model == nullptr)
        return;
    for (const auto &body : _scene_model->bodies())
        if ((body->body_template().flags & BodyTemplate::IGNORE_UNIT_PHYSICS) == 0)
            body->accelerate(acceleration);
}

void Unit::accelerate_at(const Vector3 &acceleration, const Vector3 &position)
{
    if (!_enabled)
        return;
    if (Mover *active = mover()) // a mover has no point to be accelerated at
        active->accelerate(acceleration);
    if (_scene_model == nullptr)
        return;
    for (const auto &body : _scene_model->bodies())
        if ((body->body_template().flags & BodyTemplate::IGNORE_UNIT_PHYSICS) == 0)
            body->accelerate_at(acceleration, position);
}

void Unit::add_collision_callback(std::shared_ptr<UnitCallbackObject> object)
{
    _collision_callbacks.push_back(std::move(object));
}

void Unit::add_water_callback(std::shared_ptr<UnitCallbackObject> object)
{
    if (_water_callbacks.size() >= MAX_WATER_CALLBACKS)
        throw ArgumentError("[Unit] More than 10 water collision callbacks -- check for error.");
    _water_callbacks.push_back(std::move(object));
}

void Unit::add_body_activation_callback(std::shared_ptr<UnitCallbackObject> object)
{
    _body_activation_callbacks.push_back(std::move(object));
}

void Unit::queue_on(const std::vector<std::shared_ptr<UnitCallbackObject>> &objects, idstring method,
                    CallbackArguments arguments)
{
    // Queued: raised inside the physics fetch, they run at the World's next update, outside it.
    for (const auto &object : objects)
        pending_calls().add([object, method, arguments] { object->call(method, arguments); });
}

void Unit::queue_collision_call(idstring method, CallbackArguments arguments)
{
    if (_enabled)
        queue_on(_collision_callbacks, method, std::move(arguments));
}

void Unit::queue_water_call(idstring method, CallbackArguments arguments)
{
    queue_on(_water_callbacks, method, std::move(arguments));
}

void Unit::queue_body_activation_call(idstring method, CallbackArguments arguments)
{
    if (_enabled)
        queue_on(_body_activation_callbacks, method, std::move(arguments));
}

// ---- its bodies' side

const std::vector<std::unique_ptr<ps3_name_collision::Body>> *Unit::model_bodies() const
{
    return _scene_model != nullptr ? &_scene_model->bodies() : nullptr;
}

const Unit::Constraints *Unit::model_constraints() const
{
    return _scene_model != nullptr ? &_scene_model->constraints() : nullptr;
}

void Unit::mark_model_changed()
{
    if (_scene_model == nullptr)
        return;
    _scene_model->mark_dirty(1); // one frame of updates brings the model's transforms along
    refresh_awake();
}

void Unit::mark_model_dirty(int32_t frames)
{
    if (_scene_model == nullptr)
        return;
    _scene_model->mark_dirty(frames);
    refresh_awake();
}

bool Unit::refresh_model_active()
{
    if (_scene_model != nullptr)
        _scene_model->refresh_moving();
    refresh_awake();
    return _scene_model != nullptr && _scene_model->moving();
}

void Unit::set_animation_timer(Timer &timer)
{
    _animation_timer = WeakPointer<Timer>(&timer);
    if (_scene_model != nullptr)
        _scene_model->set_animation_timer(&timer);
    for (const WeakPointer<Unit> &child : _children) // linked units animate on their parent's clock
        if (Unit *linked = child.get())
            linked->set_animation_timer(timer);
}

void Unit::disable_rendering_permanent()
{
    _renders = false;
    set_visible(false);
    if (_scene_model != nullptr)
        _scene_model->disable_rendering_permanent(false);
}

OOBB Unit::bounding_box() const
{
    const BoundingVolume box = _scene_model != nullptr ? _scene_model->bounding_volume() : BoundingVolume{};
    return OOBB::from_box(box.min, box.max, transform_matrix());
}

Timer *Unit::animation_timer() const { return _animation_timer.get(); }

void Unit::mark_model_constraints_dirty()
{
    if (_scene_model != nullptr)
        _scene_model->mark_constraints_dirty();
}

void Unit::recreate_body_constraints(ps3_name_collision::Body &body)
{
    if (_scene_model != nullptr)
        _scene_model->recreate_body_constraints(body);
}

void Unit::add_child(Unit &child)
{
    _children.emplace_back(&child);
    if (child._scene_model != nullptr)
        // Weak: the child may outlive its parent, and then moves only by itself.
        child._scene_model->set_link_parent([parent = WeakPointer<Unit>(this)] {
            const Unit *unit = parent.get();
            return unit != nullptr && unit->scene_model() != nullptr && unit->scene_model()->moving();
        });
}

void Unit::queue_collision(idstring method, ps3_name_collision::Body &body, BodyOwner &other,
                           const Collision &collision)
{
    queue_collision_call(method, {CallbackArgument::of(this), CallbackArgument::of(&body),
                                  CallbackArgument::of(other.unit()), CallbackArgument::of(collision.other_body),
                                  CallbackArgument::of(collision.point), CallbackArgument::of(collision.normal),
                                  CallbackArgument::of(collision.impulse), CallbackArgument::of(collision.velocity),
                                  CallbackArgument::of(collision.other_velocity)});
}

void Unit::queue_water(idstring method, ps3_name_collision::Body &body, idstring water, bool entering,
                       const Vector3 &point, const Vector3 &normal, const Vector3 &velocity)
{
    queue_water_call(method, {CallbackArgument::of(this), CallbackArgument::of(&body), CallbackArgument::of(water),
                              CallbackArgument::of(entering), CallbackArgument::of(point),
                              CallbackArgument::of(normal), CallbackArgument::of(velocity)});
}

void Unit::queue_body_activation(idstring method, ps3_name_collision::Body &body, bool awake)
{
    queue_body_activation_call(method,
                               {CallbackArgument::of(this), CallbackArgument::of(&body), CallbackArgument::of(awake)});
}

// ---- queries

void Unit::set_slot(int32_t slot)
{
    const int32_t old = _slot;
    _slot = slot;
    if (_manager != nullptr && old != slot) // the manager keeps its units listed by slot
        _manager->slot_changed(*this, old);
}

namespace {

// The World's front ends from index 1: the unit itself is the ignored unit.
template <ScriptFind WHAT> int find(lua_State *L, Unit &)
{
    const World *world = World::instance();
    return script_find(L, world != nullptr ? world->physics_scene() : nullptr,
                       world != nullptr ? world->unit_manager() : nullptr, 1, WHAT);
}

} // namespace

namespace {

// add_body(name, "sphere", r | "box", half_extents | "capsule", p0, p1, r)
int add_body(lua_State *L, Unit &self)
{
    World *world = World::instance();
    if (world == nullptr || world->physics_scene() == nullptr)
        return luaL_error(L, "add_body: the World has no level");
    if (self.scene_model() == nullptr)
        return luaL_error(L, "add_body: the unit has no scene model");
    ps3_name_collision::Body &body =
        self.scene_model()->add_script_body(L, *world->physics_scene(), self.transform_matrix());
    self.adopt(body);
    body.push(L);
    return 1;
}

// ---- the scene model's moving state and animations

// The unit's scene model, or a script error naming the method.
ps3_name_collision::SceneModel &model_of(lua_State *L, Unit &self, const char *method)
{
    if (self.scene_model() == nullptr)
        luaL_error(L, "%s: the unit has no scene model", method);
    return *self.scene_model();
}

int moving(lua_State *L, Unit &self)
{
    lua_pushboolean(L, model_of(L, self, "moving").moving());
    return 1;
}

int set_moving(lua_State *L, Unit &self)
{
    model_of(L, self, "set_moving").mark_dirty(int32_t(luaL_checkinteger(L, 2)));
    return 0;
}

// ---- the scene model's cloths, by index from 0

int num_cloths(lua_State *L, Unit &self)
{
    lua_pushinteger(L, lua_Integer(model_of(L, self, "num_cloths").cloths().size()));
    return 1;
}

int cloth(lua_State *L, Unit &self)
{
    const auto &cloths = model_of(L, self, "cloth").cloths();
    const lua_Integer index = luaL_checkinteger(L, 2);
    if (index >= 0 && size_t(index) < cloths.size())
        cloths[size_t(index)]->push(L);
    else
        lua_pushnil(L);
    return 1;
}

int get_cloth_index(lua_State *L, Unit &self)
{
    lua_pushinteger(L, model_of(L, self, "get_cloth_index").cloth_index(idstring(luaL_checkstring(L, 2))));
    return 1;
}

int moving_reason(lua_State *L, Unit &self)
{
    lua_pushstring(L, model_of(L, self, "moving_reason").moving_reason());
    return 1;
}

float number_or(lua_State *L, int index, float missing) { return float(luaL_optnumber(L, index, missing)); }

int anim_play(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "anim_play");
    model.anim_play(idstring(luaL_checkstring(L, 2)), number_or(L, 3, 1.0f));
    return 0;
}

int anim_play_to(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "anim_play_to");
    model.anim_play_to(idstring(luaL_checkstring(L, 2)), number_or(L, 3, 0.0f), number_or(L, 4, 1.0f));
    return 0;
}

int anim_play_loop(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "anim_play_loop");
    model.anim_play_loop(idstring(luaL_checkstring(L, 2)), number_or(L, 3, 0.0f), number_or(L, 4, 1.0f),
                         number_or(L, 5, 1.0f));
    return 0;
}

int anim_set_time(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "anim_set_time");
    model.anim_set_time(idstring(luaL_checkstring(L, 2)), float(luaL_checknumber(L, 3)));
    return 0;
}

int anim_stop(lua_State *L, Unit &self)
{
    model_of(L, self, "anim_stop").anim_stop(idstring(luaL_checkstring(L, 2)));
    return 0;
}

// The queries of one animation by name: answer(model, name).
template <class Answer, Answer (ps3_name_collision::SceneModel::*Query)(idstring)>
int anim_query(lua_State *L, Unit &self)
{
    const Answer answer = (model_of(L, self, "anim query").*Query)(idstring(luaL_checkstring(L, 2)));
    if constexpr (std::is_same_v<Answer, bool>)
        lua_pushboolean(L, answer);
    else
        lua_pushnumber(L, answer);
    return 1;
}

int anim_groups(lua_State *L, Unit &self)
{
    const std::vector<idstring> names = model_of(L, self, "anim_groups").anim_groups();
    lua_createtable(L, int(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        lua_pushstring(L, names[i].c_str());
        lua_rawseti(L, -2, int(i) + 1);
    }
    return 1;
}

int set_animation_timer(lua_State *L, Unit &self)
{
    Timer *timer = script::resolve<Timer>(L, 2);
    if (timer == nullptr) // a clock without a timer would stand still for good
        return luaL_error(L, "set_animation_timer: expected a timer");
    self.set_animation_timer(*timer);
    return 0;
}

int set_visibility(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "set_visibility");
    model.set_group_visibility(idstring(luaL_checkstring(L, 2)), lua_toboolean(L, 3) != 0);
    return 0;
}

int visibility(lua_State *L, Unit &self)
{
    lua_pushboolean(L, model_of(L, self, "visibility").group_visibility(idstring(luaL_checkstring(L, 2))));
    return 1;
}

int activate_graphic_group(lua_State *L, Unit &self)
{
    model_of(L, self, "activate_graphic_group").activate_graphic_group(idstring(luaL_checkstring(L, 2)));
    return 0;
}

// The object, or nil.
int push_or_nil(lua_State *L, ScriptReferenceBase *object)
{
    if (object != nullptr)
        object->push(L);
    else
        lua_pushnil(L);
    return 1;
}

int get_object(lua_State *L, Unit &self)
{
    return push_or_nil(L, model_of(L, self, "get_object").object(idstring(luaL_checkstring(L, 2))));
}

int set_object_visibility(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "set_object_visibility");
    model.set_object_visibility(idstring(luaL_checkstring(L, 2)), lua_toboolean(L, 3) != 0);
    return 0;
}

int set_shadows_disabled(lua_State *L, Unit &self)
{
    model_of(L, self, "set_shadows_disabled").set_shadows_disabled(lua_toboolean(L, 2) != 0);
    return 0;
}

int effect_surface(lua_State *L, Unit &self)
{
    return push_or_nil(L, model_of(L, self, "effect_surface").effect_surface(idstring(luaL_checkstring(L, 2))));
}

// Spawners and decal surfaces are found, but neither has a script class
// yet: both answer nil.
int effect_spawner(lua_State *L, Unit &self)
{
    model_of(L, self, "effect_spawner");
    luaL_checkstring(L, 2);
    lua_pushnil(L);
    return 1;
}

int decal_surface(lua_State *L, Unit &self)
{
    model_of(L, self, "decal_surface");
    lua_pushnil(L);
    return 1;
}

int update_render_templates(lua_State *, Unit &self)
{
    if (self.scene_model() != nullptr)
        self.scene_model()->update_render_templates();
    return 0;
}

int set_animations_enabled(lua_State *L, Unit &self)
{
    model_of(L, self, "set_animations_enabled").set_animations_enabled(lua_toboolean(L, 2) != 0);
    return 0;
}

int set_animatable_enabled(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "set_animatable_enabled");
    model.set_animatable_enabled(idstring(luaL_checkstring(L, 2)), lua_toboolean(L, 3) != 0);
    return 0;
}

// ---- constraints

int script_limited_hinge(lua_State *L, Unit &self)
{
    model_of(L, self, "make_limited_hinge").make_constraint(L, idstring("limited_hinge"), 2);
    return 0;
}

int script_ball_and_socket(lua_State *L, Unit &self)
{
    model_of(L, self, "make_ball_and_socket").make_constraint(L, idstring("ball_and_socket"), 2);
    return 0;
}

int is_constraint_enabled(lua_State *L, Unit &self)
{
    const idstring name(luaL_checkstring(L, 2));
    lua_pushboolean(L, self.scene_model() != nullptr && self.scene_model()->is_constraint_enabled(name));
    return 1;
}

template <void (ps3_name_collision::SceneModel::*Change)(idstring)> int change_constraint(lua_State *L, Unit &self)
{
    const idstring name(luaL_checkstring(L, 2));
    if (self.scene_model() != nullptr)
        (self.scene_model()->*Change)(name);
    return 0;
}

} // namespace

// ---- constraints by name, velocity, materials and object queries

namespace {

int configure_constraint(lua_State *L, Unit &self)
{
    const idstring name(luaL_checkstring(L, 2)), parameter(luaL_checkstring(L, 3));
    const float value = float(luaL_checknumber(L, 4));
    model_of(L, self, "configure_constraint").configure_constraint(name, parameter, value);
    return 0;
}

int remove_constraint(lua_State *L, Unit &self)
{
    model_of(L, self, "remove_constraint").remove_constraint(idstring(luaL_checkstring(L, 2)));
    return 0;
}

int has_constraint(lua_State *L, Unit &self)
{
    lua_pushboolean(L, model_of(L, self, "has_constraint").has_constraint(idstring(luaL_checkstring(L, 2))));
    return 1;
}

int constraint_type(lua_State *L, Unit &self)
{
    lua_pushstring(L, model_of(L, self, "constraint_type").constraint_type(idstring(luaL_checkstring(L, 2))).c_str());
    return 1;
}

int velocity(lua_State *L, Unit &self)
{
    return script::return_vector3(L, self.scene_model() != nullptr ? self.scene_model()->velocity() : Vector3());
}

int material(lua_State *L, Unit &self)
{
    return push_or_nil(L, model_of(L, self, "material").material(idstring(luaL_checkstring(L, 2))));
}

int has_material_assigned(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "has_material_assigned");
    lua_pushboolean(L, model.has_material_assigned(idstring(luaL_checkstring(L, 2))));
    return 1;
}

// A configuration or morph target the engine does not know is a script
// error the script can catch.
int set_material_config(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = model_of(L, self, "set_material_config");
    return script::as_script_error([&] {
        model.set_material_config(idstring(luaL_checkstring(L, 2)), lua_toboolean(L, 3) != 0);
        return 0;
    });
}

int set_morph_target_expressions(lua_State *L, Unit &self)
{
    return script::as_script_error([&] {
        self.set_morph_target_expressions(L);
        return 0;
    });
}

int material_config(lua_State *L, Unit &self)
{
    lua_pushstring(L, model_of(L, self, "material_config").material_config().c_str());
    return 1;
}

int get_objects(lua_State *L, Unit &self)
{
    const std::vector<Object3D *> found = model_of(L, self, "get_objects").get_objects(luaL_checkstring(L, 2));
    lua_createtable(L, int(found.size()), 0);
    for (size_t i = 0; i < found.size(); ++i) {
        found[i]->push(L);
        lua_rawseti(L, -2, int(i) + 1);
    }
    return 1;
}

int get_objects_by_type(lua_State *L, Unit &self)
{
    model_of(L, self, "get_objects_by_type").script_objects_by_type(L, idstring(luaL_checkstring(L, 2)));
    return 1;
}

// The textures of the materials in use, each once in address order, by name.
int used_textures(lua_State *L, Unit &self)
{
    std::vector<Material *> materials;
    model_of(L, self, "used_texture_names").used_materials(materials);
    std::set<const Texture *> textures;
    for (const Material *each : materials)
        for (const Texture *texture : each->textures)
            if (texture != nullptr)
                textures.insert(texture);
    lua_createtable(L, int(textures.size()), 0);
    int index = 0;
    for (const Texture *texture : textures) {
        lua_pushstring(L, texture->name().c_str());
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

} // namespace

// ---- raycasts

namespace {

// The World's raycast from this unit: its own bodies are never hit.
template <Raycast::ScriptForm FORM> int unit_raycast(lua_State *L, Unit &self)
{
    World *world = World::instance();
    return Raycast::script_method(L, world != nullptr ? world->physics_scene() : nullptr, FORM, &self);
}

} // namespace

namespace {

template <class T> void push_object(lua_State *L, T *object)
{
    if (object != nullptr)
        object->push(L);
    else
        lua_pushnil(L); // it died while the call waited
}

void push_argument(lua_State *L, const CallbackArgument &a)
{
    switch (a.kind) {
    case CallbackArgument::UNIT: push_object(L, a.unit.get()); break;
    case CallbackArgument::BODY: push_object(L, a.body.get()); break;
    case CallbackArgument::BOOLEAN: lua_pushboolean(L, a.boolean); break;
    case CallbackArgument::VECTOR: script::push_vector3(L, a.vector); break;
    case CallbackArgument::NAME: lua_pushstring(L, a.name.c_str()); break;
    default: lua_pushnil(L); break;
    }
}

void push_arguments(lua_State *L, const CallbackArguments &arguments)
{
    for (const CallbackArgument &argument : arguments)
        push_argument(L, argument);
}

// A script table whose methods a unit calls back: obj:tag(arguments...).
// A table without a method of that name lets the event pass.
class ScriptCallbackObject : public UnitCallbackObject {
public:
    ScriptCallbackObject(lua_State *L, int index) : _object(L, index) {}

    void call(idstring method, const CallbackArguments &arguments) override
    {
        if (!_object.valid())
            return;
        lua_State *L = _object.main_state();
        script::protected_call(L, [&](lua_State *state) {
            _object.push(state);
            lua_getfield(state, -1, method.c_str());
            if (!lua_isfunction(state, -1))
                return 0;
            lua_insert(state, -2); // the object becomes self
            push_arguments(state, arguments);
            lua_call(state, int(arguments.size()) + 1, 0);
            return 0;
        });
    }

private:
    ScriptRef _object;
};

// function(arguments...), run later from the pending calls.
void call_function(const ScriptRef &function, const CallbackArguments &arguments)
{
    if (!function.valid())
        return;
    script::protected_call(function.main_state(), [&](lua_State *state) {
        function.push(state);
        push_arguments(state, arguments);
        lua_call(state, int(arguments.size()), 0);
        return 0;
    });
}

template <void (Unit::*Add)(std::shared_ptr<UnitCallbackObject>)> int add_callback(lua_State *L, Unit &self)
{
    luaL_checktype(L, 2, LUA_TTABLE);
    (self.*Add)(std::make_shared<ScriptCallbackObject>(L, 2));
    return 0;
}

} // namespace

void Unit::queue_mover_contact(ps3_name_collision::Body &body, const MoverContact &contact)
{
    if (!_mover_collision_callback.valid())
        return;
    BodyOwner *owner = body.owner();
    CallbackArguments arguments{CallbackArgument::of(owner != nullptr ? owner->unit() : nullptr),
                                CallbackArgument::of(&body),
                                CallbackArgument::of(contact.point),
                                CallbackArgument::of(contact.normal),
                                CallbackArgument::of(contact.velocity),
                                CallbackArgument::of(contact.mover_velocity),
                                CallbackArgument::of(contact.body_velocity)};
    pending_calls().add([function = _mover_collision_callback, arguments] { call_function(function, arguments); });
}

namespace {

// ---- state and pose

int position(lua_State *L, Unit &self) { return script::return_vector3(L, self.position()); }
int local_position(lua_State *L, Unit &self) { return script::return_vector3(L, self.local_position()); }

int rotation(lua_State *L, Unit &self)
{
    script::push_rotation(L, self.rotation());
    return 1;
}

int local_rotation(lua_State *L, Unit &self)
{
    script::push_rotation(L, self.local_rotation());
    return 1;
}

int set_local_position(lua_State *L, Unit &self)
{
    self.set_local_position(script::vector3_at(L, 2));
    return 0;
}

int set_local_rotation(lua_State *L, Unit &self)
{
    self.set_local_rotation(script::rotation_at(L, 2));
    return 0;
}

// ---- bodies and phantoms

int num_bodies(lua_State *L, Unit &self)
{
    lua_pushinteger(L, lua_Integer(self.bodies(false).size()));
    return 1;
}

int num_phantoms(lua_State *L, Unit &self)
{
    lua_pushinteger(L, lua_Integer(self.bodies(true).size()));
    return 1;
}

// The entry at the index from 0, or nil.
int push_at(lua_State *L, const std::vector<ps3_name_collision::Body *> &list, lua_Number index)
{
    if (index >= 0 && index < lua_Number(list.size()))
        list[size_t(index)]->push(L);
    else
        lua_pushnil(L);
    return 1;
}

int body(lua_State *L, Unit &self)
{
    const std::vector<ps3_name_collision::Body *> bodies = self.bodies(false);
    if (lua_type(L, 2) == LUA_TNUMBER)
        return push_at(L, bodies, lua_tonumber(L, 2));
    const idstring name(luaL_checkstring(L, 2));
    for (ps3_name_collision::Body *each : bodies) {
        if (each->name() == name) {
            each->push(L);
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

int phantom_by_index(lua_State *L, Unit &self) { return push_at(L, self.bodies(true), luaL_checknumber(L, 2)); }

// A model without physics data answers as an empty database does.
int get_phantom_index(lua_State *L, Unit &self)
{
    static const BodyDatabase none;
    const idstring name(luaL_checkstring(L, 2));
    const BodyDatabase *data = self.scene_model() != nullptr ? self.scene_model()->body_database() : nullptr;
    lua_pushinteger(L, (data != nullptr ? data : &none)->phantom_index(name));
    return 1;
}

// ---- extensions

int push_extension(lua_State *L, Unit &self)
{
    self.push_extension(L, idstring(luaL_checkstring(L, 2)));
    return 1;
}

int call_extension_callback(lua_State *L, Unit &self)
{
    const idstring extension = lua_isnil(L, 2) ? idstring() : idstring(luaL_checkstring(L, 2));
    const int object = lua_isnil(L, 3) ? 0 : 3;
    const idstring callback(luaL_checkstring(L, 4));
    self.call_extension_callback(L, lua_gettop(L) - 4, extension, object, callback);
    return 1;
}

// ---- the vehicle of the unit's scene model
int vehicle(lua_State *L, Unit &self)
{
    const ps3_name_collision::SceneModel *model = self.scene_model();
    if (VehicleInterface *found = model != nullptr ? model->vehicle() : nullptr)
        found->push(L);
    else
        lua_pushnil(L);
    return 1;
}

} // namespace

void accelerate_unit_capped(Unit &unit, const Vector3 &acceleration, float max_length, bool at_point,
                            const Vector3 &point)
{
    Vector3 a = acceleration;
    const float length = a.length();
    if (length > max_length)
        a = (length < 0.0001f ? Vector3{} : a * (1.0f / length)) * max_length;
    if (at_point)
        unit.accelerate_at(a, point);
    else
        unit.accelerate(a);
}

void ScriptBinding<Unit>::methods(ScriptMethods<Unit> &m)
{
    Unit::bind_mover_methods(m);
    Unit::bind_water_methods(m);
    m.custom<&vehicle>("vehicle");                   // vehicle() -> Vehicle or nil
    m.method<&Unit::name>("name");                   // name() -> text: its type's name when spawned
    m.method<&Unit::type>("type");                   // type() -> text: the unit type's name
    m.method<&Unit::slot>("slot");                   // slot() -> 0 to 63
    m.method<&Unit::editor_id>("editor_id");         // editor_id() -> number, -1 for none
    m.method<&Unit::set_editor_id>("set_editor_id"); // set_editor_id(id)
    m.method<&Unit::enabled>("enabled");             // enabled() -> boolean
    m.method<&Unit::set_enabled>("set_enabled");     // set_enabled(flag)
    m.method<&Unit::set_visible>("set_visible");     // set_visible(flag)
    // position() -> Vector3, rotation() -> Rotation: of its transform
    m.custom<&position>("position");
    m.custom<&rotation>("rotation");
    // local_position() -> Vector3, local_rotation() -> Rotation: as stored
    m.custom<&local_position>("local_position");
    m.custom<&local_rotation>("local_rotation");
    // set_local_position(Vector3), set_local_rotation(Rotation)
    m.custom<&set_local_position>("set_local_position");
    m.custom<&set_local_rotation>("set_local_rotation");
    // num_bodies() -> number, num_phantoms() -> number; also fields
    m.custom_property<&num_bodies>("num_bodies");
    m.custom_property<&num_phantoms>("num_phantoms");
    // body(name | index from 0) -> Body or nil
    m.custom<&body>("body");
    // phantom_by_index(index from 0) -> Body or nil
    m.custom<&phantom_by_index>("phantom_by_index");
    // get_phantom_index(name) -> index from 0, or -2 (logged on WRN)
    m.custom<&get_phantom_index>("get_phantom_index");
    // push_extension(name) -> table or nil
    m.custom<&push_extension>("push_extension");
    // call_extension_callback(extension name | nil, object | nil, callback, arguments...) -> its first result
    m.custom<&call_extension_callback>("call_extension_callback");

    // add_body(name, shape...) or add_body(object, template, position, x, y, z, w, shape...) -> Body
    m.custom<&add_body>("add_body");
    // find_bodies({option,} region, its arguments, slots...) -> {Body, ...}: the World's, without this unit
    m.custom<&find<ScriptFind::BODIES>>("find_bodies");
    // find_units(the same) -> {Unit, ...}
    m.custom<&find<ScriptFind::UNITS>>("find_units");
    // find_units_quick(the same) -> {Unit, ...}
    m.custom<&find<ScriptFind::UNITS_QUICK>>("find_units_quick");
    // set_morph_target_expressions(morph target name[, expression, weight, ...]): at most three pairs
    m.custom<&set_morph_target_expressions>("set_morph_target_expressions");

    // Constraints, by the names the unit's scene model keeps; bodies nil are the world.
    // make_limited_hinge(name, body_a, body_b, pivot, axis, min_degrees, max_degrees, friction)
    m.custom<&script_limited_hinge>("make_limited_hinge");
    // make_ball_and_socket(name, body_a, body_b[, pivot_a[, pivot_b]])
    m.custom<&script_ball_and_socket>("make_ball_and_socket");
    // is_constraint_enabled(name) -> bool
    m.custom<&is_constraint_enabled>("is_constraint_enabled");
    // enable_constraint(name), disable_constraint(name)
    m.custom<&change_constraint<&ps3_name_collision::SceneModel::enable_constraint>>("enable_constraint");
    m.custom<&change_constraint<&ps3_name_collision::SceneModel::disable_constraint>>("disable_constraint");
    // configure_constraint(name, parameter, value), remove_constraint(name); unknown names are logged on WRN
    m.custom<&configure_constraint>("configure_constraint");
    m.custom<&remove_constraint>("remove_constraint");
    // has_constraint(name) -> bool, constraint_type(name) -> kind or "": never logged
    m.custom<&has_constraint>("has_constraint");
    m.custom<&constraint_type>("constraint_type");
    // velocity() -> Vector3: its root body's, else its first body's, else zero
    m.custom<&velocity>("velocity");

    // Materials: material(name) -> Material or nil, has_material_assigned(name) -> bool,
    // set_material_config(name[, prepare_textures]), material_config() -> name
    m.custom<&material>("material");
    m.custom<&has_material_assigned>("has_material_assigned");
    m.custom<&set_material_config>("set_material_config");
    m.custom<&material_config>("material_config");
    // used_texture_names(), used_texture_categories(), used_texture_checker(), used_texture_atlases()
    // -> {texture name, ...}: one entry per distinct texture of the materials in use
    m.custom<&used_textures>("used_texture_names");
    m.custom<&used_textures>("used_texture_categories");
    m.custom<&used_textures>("used_texture_checker");
    m.custom<&used_textures>("used_texture_atlases");
    // get_objects(pattern) -> {Object3D, ...} by name; get_objects_by_type(type) -> {object, ...}
    m.custom<&get_objects>("get_objects");
    m.custom<&get_objects_by_type>("get_objects_by_type");

    // The scene model: moving() -> bool, set_moving(frames), moving_reason() -> text
    m.custom<&moving>("moving");
    m.custom<&set_moving>("set_moving");
    m.custom<&moving_reason>("moving_reason");
    // Cloths: num_cloths() -> number, cloth(index from 0) -> Cloth or nil, get_cloth_index(name) -> index or -1
    m.custom<&num_cloths>("num_cloths");
    m.custom<&cloth>("cloth");
    m.custom<&get_cloth_index>("get_cloth_index");
    // Animations by group name; an unknown name is logged on WRN and answers 0 or false.
    // anim_play(name[, speed = 1]), anim_play_to(name[, target = 0[, speed = 1]]),
    // anim_play_loop(name[, loop_start = 0[, loop_end = 1[, speed = 1]]]), anim_set_time(name, time), anim_stop(name)
    m.custom<&anim_play>("anim_play");
    m.custom<&anim_play_to>("anim_play_to");
    m.custom<&anim_play_loop>("anim_play_loop");
    m.custom<&anim_set_time>("anim_set_time");
    m.custom<&anim_stop>("anim_stop");
    // anim_time(name), anim_playing_to(name), anim_playing_speed(name), anim_length(name) -> number
    m.custom<&anim_query<float, &ps3_name_collision::SceneModel::anim_time>>("anim_time");
    m.custom<&anim_query<float, &ps3_name_collision::SceneModel::anim_playing_to>>("anim_playing_to");
    m.custom<&anim_query<float, &ps3_name_collision::SceneModel::anim_playing_speed>>("anim_playing_speed");
    m.custom<&anim_query<float, &ps3_name_collision::SceneModel::anim_length>>("anim_length");
    // anim_is_playing(name), anim_is_playing_to(name) -> bool
    m.custom<&anim_query<bool, &ps3_name_collision::SceneModel::anim_is_playing>>("anim_is_playing");
    m.custom<&anim_query<bool, &ps3_name_collision::SceneModel::anim_is_playing_to>>("anim_is_playing_to");
    // anim_groups() -> {name, ...} in name order
    m.custom<&anim_groups>("anim_groups");
    // anim_state_machine() -> StateMachineInstance, nil without one
    m.method<&Unit::state_machine_instance>("anim_state_machine");
    // set_animation_timer(timer): also for the units linked below
    m.custom<&set_animation_timer>("set_animation_timer");
    // Graphic groups by name: set_visibility(name, flag), visibility(name) -> bool,
    // activate_graphic_group(name); unknown names are logged on ERR
    m.custom<&set_visibility>("set_visibility");
    m.custom<&visibility>("visibility");
    m.custom<&activate_graphic_group>("activate_graphic_group");
    // get_object(name) -> Object3D or nil
    m.custom<&get_object>("get_object");
    // set_object_visibility(name, flag): a drawn object's own visibility
    m.custom<&set_object_visibility>("set_object_visibility");
    // set_shadows_disabled(flag): on the model objects that have settings of their own
    m.custom<&set_shadows_disabled>("set_shadows_disabled");
    // effect_surface(name) -> EffectSurface or nil
    m.custom<&effect_surface>("effect_surface");
    // effect_spawner(name) -> the named spawner or nil, decal_surface() -> the first or nil
    m.custom<&effect_spawner>("effect_spawner");
    m.custom<&decal_surface>("decal_surface");
    // update_render_templates(), disable_rendering_permanent(): hidden and out of culling for good
    m.custom<&update_render_templates>("update_render_templates");
    m.method<&Unit::disable_rendering_permanent>("disable_rendering_permanent");
    // set_animations_enabled(flag), set_animatable_enabled(name, flag): through the model's animator
    m.custom<&set_animations_enabled>("set_animations_enabled");
    m.custom<&set_animatable_enabled>("set_animatable_enabled");

    // raycast(as World:raycast) -> table or nil, never a body of this unit
    m.custom<&unit_raycast<Raycast::CAST>>("raycast");
    // ballistic_raycast(as World:ballistic_raycast) -> table or nil
    m.custom<&unit_raycast<Raycast::BALLISTIC>>("ballistic_raycast");

    // add_collision_callback(object): object:<collision tag>(unit, body, other unit, other body,
    // point, normal, normal * speed, velocity, other velocity)
    m.custom<&add_callback<&Unit::add_collision_callback>>("add_collision_callback");
    // add_water_callback(object): object:<water tag>(unit, body, water, entering, point, normal,
    // velocity); at most ten
    m.custom<&add_callback<&Unit::add_water_callback>>("add_water_callback");
    // add_body_activation_callback(object): object:<activate or deactivate tag>(unit, body, awake)
    m.custom<&add_callback<&Unit::add_body_activation_callback>>("add_body_activation_callback");
}

} // namespace vko
