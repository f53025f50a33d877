#include "world/unit.h"

#include "physics/body.h"
#include "render/morphtarget.h"
#include "scene/scenemodel.h"
#include "physics/volumequery.h"
#include "world/unitmanager.h"
#include "world/world.h"
#include "veskox/script/luaerror.h"

#include "lauxlib.h"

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
    body.set_unit(this);
    body.update_enabled(ps3_name_collision::Body::OWN_BIT, body.body_template().start_active, true);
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
    if (_scene_model == nullptr)
        return;
    for (const auto &body : _scene_model->bodies())
        if ((body->body_template().flags & BodyTemplate::IGNORE_UNIT_PHYSICS) == 0)
            body->accelerate(acceleration);
}

void Unit::accelerate_at(const Vector3 &acceleration, const Vector3 &position)
{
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
        throw LuaError("Too many water callbacks on unit " + std::string(_name.c_str()));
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
    queue_on(_collision_callbacks, method, std::move(arguments));
}

void Unit::queue_water_call(idstring method, CallbackArguments arguments)
{
    queue_on(_water_callbacks, method, std::move(arguments));
}

void Unit::queue_body_activation_call(idstring method, CallbackArguments arguments)
{
    queue_on(_body_activation_callbacks, method, std::move(arguments));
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

} // namespace

void ScriptBinding<Unit>::methods(ScriptMethods<Unit> &m)
{
    m.custom<&add_body>("add_body");
    // find_bodies({option,} region, its arguments, slots...) -> {Body, ...}: the World's, without this unit
    m.custom<&find<ScriptFind::BODIES>>("find_bodies");
    // find_units(the same) -> {Unit, ...}
    m.custom<&find<ScriptFind::UNITS>>("find_units");
    // find_units_quick(the same) -> {Unit, ...}
    m.custom<&find<ScriptFind::UNITS_QUICK>>("find_units_quick");
    // set_morph_target_expressions([name, weight, ...]): at most three pairs
    m.method<&Unit::set_morph_target_expressions>("set_morph_target_expressions");
}

} // namespace vko
