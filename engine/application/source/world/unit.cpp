#include "world/unit.h"

#include "physics/body.h"
#include "physics/constraint.h"
#include "physics/constraintmanager.h"
#include "render/morphtarget.h"
#include "scene/scenemodel.h"
#include "world/raycast.h"
#include "world/unitmanager.h"
#include "world/volumequery.h"
#include "world/world.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

namespace vko {

Unit::Unit() = default;

Unit::~Unit() = default;

void Unit::set_scene_model(std::unique_ptr<ps3_name_collision::SceneModel> model)
{
    _scene_model = std::move(model);
    if (_scene_model != nullptr)
        _scene_model->set_unit(this);
}

void Unit::adopt(ps3_name_collision::Body &body)
{
    body.set_owner(this);
    body.update_enabled(ps3_name_collision::Body::OWN_BIT, body.body_template().start_active, true);
}

void Unit::set_enabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    if (_scene_model != nullptr)
        _scene_model->set_enabled(enabled);
    refresh_awake();
}

void Unit::refresh_awake()
{
    _awake = _scene_model != nullptr && _scene_model->refresh_active();
}

void Unit::set_morph_target_expressions(lua_State *L)
{
    if (_scene_model != nullptr && _scene_model->morph_target() != nullptr)
        _scene_model->morph_target()->set_expressions_from_script(L, 2);
}

void Unit::accelerate(const Vector3 &acceleration)
{
    if (!_enabled || _scene_model == nullptr)
        return;
    for (const auto &body : _scene_model->bodies())
        if ((body->body_template().flags & BodyTemplate::IGNORE_UNIT_PHYSICS) == 0)
            body->accelerate(acceleration);
}

void Unit::accelerate_at(const Vector3 &acceleration, const Vector3 &position)
{
    if (!_enabled || _scene_model == nullptr)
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
        throw ErrorWithCStack("[Unit] More than 10 water collision callbacks -- check for error.");
    _water_callbacks.push_back(std::move(object));
}

void Unit::add_body_activation_callback(std::shared_ptr<UnitCallbackObject> object)
{
    _body_activation_callbacks.push_back(std::move(object));
}

void Unit::queue_on(const std::vector<std::shared_ptr<UnitCallbackObject>> &objects, idstring method,
                    CallbackArguments arguments)
{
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
    if (_scene_model != nullptr)
        _scene_model->mark_dirty();
}

bool Unit::refresh_model_active() { return _scene_model != nullptr && _scene_model->refresh_active(); }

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
    if (_manager != nullptr && old != slot)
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
        self.scene_model()->add_script_body(L, *world->physics_scene(), self.transform());
    self.adopt(body);
    body.push(L);
    return 1;
}

// ---- constraints

// The scripted kinds' common part: the argument count first (its error is
// the manager's), then a World with a level and a unit with a model.
ps3_name_collision::SceneModel &constraint_model(lua_State *L, Unit &self, const char *kind, const char *method)
{
    check_scripted_constraint(idstring(kind), lua_gettop(L) - 1);
    if (ConstraintManager::instance() == nullptr)
        luaL_error(L, "%s: the World has no level", method);
    if (self.scene_model() == nullptr)
        luaL_error(L, "%s: the unit has no scene model", method);
    return *self.scene_model();
}

// A body argument's side; nil, or a body that is gone, is the world.
ConstraintBody *side_at(lua_State *L, int index)
{
    ps3_name_collision::Body *body = script::resolve<ps3_name_collision::Body>(L, index);
    return body != nullptr ? &body->constraint_side() : nullptr;
}

int script_limited_hinge(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = constraint_model(L, self, "limited_hinge", "make_limited_hinge");
    const idstring name(luaL_checkstring(L, 2));
    ConstraintBody *a = side_at(L, 3);
    ConstraintBody *b = side_at(L, 4);
    const Vector3 pivot = script::vector3_at(L, 5), axis = script::vector3_at(L, 6);
    const float low = float(luaL_checknumber(L, 7)), high = float(luaL_checknumber(L, 8));
    const float friction = float(luaL_checknumber(L, 9));
    model.add_constraint(vko::make_limited_hinge(name, a, b, pivot, axis, low, high, friction));
    return 0;
}

int script_ball_and_socket(lua_State *L, Unit &self)
{
    ps3_name_collision::SceneModel &model = constraint_model(L, self, "ball_and_socket", "make_ball_and_socket");
    const idstring name(luaL_checkstring(L, 2));
    ConstraintBody *a = side_at(L, 3);
    ConstraintBody *b = side_at(L, 4);
    const int top = lua_gettop(L);
    const Vector3 *pivot_a = top >= 5 ? &script::vector3_at(L, 5) : nullptr;
    const Vector3 *pivot_b = top >= 6 ? &script::vector3_at(L, 6) : nullptr;
    model.add_constraint(vko::make_ball_and_socket(name, a, b, pivot_a, pivot_b));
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
            for (const CallbackArgument &argument : arguments)
                push(state, argument);
            lua_call(state, int(arguments.size()) + 1, 0);
            return 0;
        });
    }

private:
    static void push(lua_State *L, const CallbackArgument &a)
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
    template <class T> static void push_object(lua_State *L, T *object)
    {
        if (object != nullptr)
            object->push(L);
        else
            lua_pushnil(L); // it died while the call waited
    }

    ScriptRef _object;
};

template <void (Unit::*Add)(std::shared_ptr<UnitCallbackObject>)> int add_callback(lua_State *L, Unit &self)
{
    luaL_checktype(L, 2, LUA_TTABLE);
    (self.*Add)(std::make_shared<ScriptCallbackObject>(L, 2));
    return 0;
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
    // add_body(name, shape...) or add_body(object, template, position, x, y, z, w, shape...) -> Body
    m.custom<&add_body>("add_body");
    // find_bodies({option,} region, its arguments, slots...) -> {Body, ...}: the World's, without this unit
    m.custom<&find<ScriptFind::BODIES>>("find_bodies");
    // find_units(the same) -> {Unit, ...}
    m.custom<&find<ScriptFind::UNITS>>("find_units");
    // find_units_quick(the same) -> {Unit, ...}
    m.custom<&find<ScriptFind::UNITS_QUICK>>("find_units_quick");
    // set_morph_target_expressions([name, weight, ...]): at most three pairs
    m.method<&Unit::set_morph_target_expressions>("set_morph_target_expressions");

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
