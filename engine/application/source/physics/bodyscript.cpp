// The script class Body. Writers check the type of their value: a setter
// handed the wrong kind of value is a script mistake, not a zero.

#include "physics/body.h"

#include "physics/bodyoverlaps.h"
#include "physics/physicssettings.h"
#include "veskox/script/scriptcollectors.h"
#include "veskox/math/dicolor.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptoobb.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/vesko.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace vko {

namespace {

using ps3_name_collision::Body;
using ps3_name_collision::BodyOwner;
using script::return_vector3;
using script::vector3_at;

constexpr uint32_t DEBUG_LINES = 0; // the general debug lines
constexpr float RAD_TO_DEG = 57.295776f;
constexpr float DEG_TO_RAD = 0.017453292f;

int push_bool(lua_State *L, bool value)
{
    lua_pushboolean(L, value);
    return 1;
}

int push_number(lua_State *L, float value)
{
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
}

int push_name(lua_State *L, idstring value)
{
    lua_pushstring(L, value.c_str());
    return 1;
}

idstring name_at(lua_State *L, int index) { return idstring(luaL_checkstring(L, index)); }
float number_at(lua_State *L, int index) { return static_cast<float>(luaL_checknumber(L, index)); }
bool bool_at(lua_State *L, int index)
{
    luaL_checktype(L, index, LUA_TBOOLEAN);
    return lua_toboolean(L, index) != 0;
}

BodyTemplate &tmpl(Body &self) { return self.body_template(); }

// Runs an operation whose checks raise engine errors (the physics queue's
// refusal of a NaN vector) and reports them as a script error.
template <class F> int guarded(lua_State *L, F &&operation)
{
    std::string message;
    try {
        operation();
        return 0;
    } catch (const std::exception &e) {
        message = e.what();
    }
    return luaL_error(L, "%s", message.c_str());
}

// A getter or setter of one template field.
template <auto Field> int template_name(lua_State *L, Body &self) { return push_name(L, tmpl(self).*Field); }
template <auto Field> int set_template_number(lua_State *L, Body &self)
{
    tmpl(self).*Field = number_at(L, 2);
    return 0;
}

template <auto Field> int set_template_name(lua_State *L, Body &self)
{
    tmpl(self).*Field = name_at(L, 2);
    return 0;
}

// A new effect name is looked up again when it next plays.
template <auto Name, auto Index> int set_effect(lua_State *L, Body &self)
{
    tmpl(self).*Name = name_at(L, 2);
    tmpl(self).*Index = -1; // forgets the old effect's index
    return 0;
}

template <uint32_t Flag> int template_flag(lua_State *L, Body &self)
{
    return push_bool(L, (tmpl(self).flags & Flag) != 0);
}

template <uint32_t Flag> int set_template_flag(lua_State *L, Body &self)
{
    uint32_t &flags = tmpl(self).flags;
    flags = bool_at(L, 2) ? flags | Flag : flags & ~Flag;
    self.apply_groups_mask(); // the mover flags live in the shapes' masks: an actor needs them now
    return 0;
}

template <int32_t Motion> int is_motion(lua_State *L, Body &self) { return push_bool(L, self.motion() == Motion); }
template <int32_t Motion> int set_motion(lua_State *, Body &self)
{
    self.set_motion(Motion);
    return 0;
}

int name(lua_State *L, Body &self) { return push_name(L, self.name()); }
int tag(lua_State *L, Body &self) { return push_name(L, self.tag()); }
int set_tag(lua_State *L, Body &self)
{
    self.set_tag(name_at(L, 2));
    return 0;
}

// unit() -> Unit, or nil before a unit adopts the body
int unit(lua_State *L, Body &self)
{
    if (BodyOwner *owner = self.owner())
        owner->push(L);
    else
        lua_pushnil(L);
    return 1;
}

int position(lua_State *L, Body &self) { return return_vector3(L, self.root_position()); }
int rotation(lua_State *L, Body &self) { return script::return_rotation(L, self.root_rotation()); }
int center_of_mass(lua_State *L, Body &self) { return return_vector3(L, self.center_of_mass()); }

int set_position(lua_State *L, Body &self)
{
    const Vector3 value = vector3_at(L, 2);
    return guarded(L, [&] { self.set_position(value); });
}

int set_rotation(lua_State *L, Body &self)
{
    const GQuat value = script::rotation_at(L, 2);
    return guarded(L, [&] { self.set_rotation(value); });
}

int oobb(lua_State *L, Body &self)
{
    ScriptOOBB::push_new(L, self.oobb());
    return 1;
}

int velocity(lua_State *L, Body &self) { return return_vector3(L, self.velocity()); }
int set_velocity(lua_State *L, Body &self)
{
    const Vector3 value = vector3_at(L, 2);
    return guarded(L, [&] { self.set_velocity(value); });
}

int animated_velocity(lua_State *L, Body &self) { return return_vector3(L, self.animated_velocity()); }
int animated_angular_velocity(lua_State *L, Body &self)
{
    return return_vector3(L, self.animated_angular_velocity());
}
int angular_velocity(lua_State *L, Body &self) { return return_vector3(L, self.angular_velocity()); }
int set_angular_velocity(lua_State *L, Body &self)
{
    const Vector3 value = vector3_at(L, 2);
    return guarded(L, [&] { self.set_angular_velocity(value); });
}

int is_body(lua_State *L, Body &self) { return push_bool(L, !self.phantom()); }
int is_phantom(lua_State *L, Body &self) { return push_bool(L, self.phantom()); }

int ray_mode(lua_State *L, Body &self)
{
    switch (tmpl(self).ray_response) {
    case BodyTemplate::RAY_BLOCK: lua_pushstring(L, "block"); break;
    case BodyTemplate::RAY_PASS: lua_pushstring(L, "pass"); break;
    default: lua_pushstring(L, "ignore"); break;
    }
    return 1;
}

int set_ray_mode(lua_State *L, Body &self)
{
    const std::string mode = luaL_checkstring(L, 2); // another text leaves the mode as it was
    int32_t &response = tmpl(self).ray_response;
    if (mode == "pass")
        response = BodyTemplate::RAY_PASS;
    else if (mode == "block")
        response = BodyTemplate::RAY_BLOCK;
    else if (mode == "ignore")
        response = BodyTemplate::RAY_IGNORE;
    return 0;
}

int enabled(lua_State *L, Body &self) { return push_bool(L, self.enabled()); }
int set_enabled(lua_State *L, Body &self)
{
    self.update_enabled(Body::OWN_BIT, bool_at(L, 2), true); // the body's own switch; its model's is the other
    return 0;
}

int enable_with_no_velocity(lua_State *, Body &self)
{
    self.update_enabled(Body::OWN_BIT, true, false);
    return 0;
}

int mass(lua_State *L, Body &self) { return push_number(L, self.mass()); }
int set_mass(lua_State *L, Body &self)
{
    self.set_mass(number_at(L, 2));
    return 0;
}

int volume(lua_State *L, Body &self) { return push_number(L, self.shapes().total_volume * 1000000.0f); } // m³ to cm³
int area(lua_State *L, Body &self) { return push_number(L, self.shapes().total_area * 10000.0f); }       // m² to cm²
int density(lua_State *L, Body &self) { return push_number(L, self.density()); }
int water_density(lua_State *L, Body &self)
{
    const float own = tmpl(self).water_density;
    return push_number(L, own > 0.0f ? own : self.density()); // unset, the body floats as its own density says
}

// push(mass, velocity)
int push(lua_State *L, Body &self)
{
    const float mass = number_at(L, 2);
    const Vector3 velocity = vector3_at(L, 3);
    return guarded(L, [&] { self.push(mass, velocity); });
}

// push_at(mass, velocity, world position)
int push_at(lua_State *L, Body &self)
{
    const float mass = number_at(L, 2);
    const Vector3 velocity = vector3_at(L, 3), position = vector3_at(L, 4);
    return guarded(L, [&] { self.push_at(mass, velocity, position); });
}

int accelerate(lua_State *L, Body &self)
{
    const Vector3 value = vector3_at(L, 2);
    return guarded(L, [&] { self.accelerate(value); });
}

int accelerate_at(lua_State *L, Body &self)
{
    const Vector3 value = vector3_at(L, 2), position = vector3_at(L, 3);
    return guarded(L, [&] { self.accelerate_at(value, position); });
}

int rot_accelerate(lua_State *L, Body &self)
{
    const Vector3 value = vector3_at(L, 2);
    return guarded(L, [&] { self.rot_accelerate(value); });
}

int replace(lua_State *L, Body &self)
{
    Body *other = script::resolve<Body>(L, 2);
    if (other == nullptr) // a released body's handle resolves to nothing
        luaL_argerror(L, 2, "a live Body expected");
    self.replace(*other);
    return 0;
}

// Impact effects are played by the collision code from the template.
int set_collision_effect(lua_State *, Body &) { return 0; }

int set_collision_script_tag(lua_State *L, Body &self)
{
    self.set_collision_script_tag(name_at(L, 2));
    return 0;
}

int in_water(lua_State *L, Body &self) { return push_number(L, self.in_water()); }

int add_ray_type(lua_State *L, Body &self)
{
    // A name not seen before becomes a new ray type.
    tmpl(self).ray_types |= PhysicsSettings::instance()->ray_type_bits(luaL_checkstring(L, 2));
    return 0;
}

int remove_ray_type(lua_State *L, Body &self)
{
    tmpl(self).ray_types &= ~PhysicsSettings::instance()->ray_type_bits(luaL_checkstring(L, 2));
    return 0;
}

int has_ray_type(lua_State *L, Body &self)
{
    const uint32_t bits = PhysicsSettings::instance()->ray_type_bits(luaL_checkstring(L, 2));
    return push_bool(L, (tmpl(self).ray_types & bits) != 0);
}

int set_disable_collision_with_unit(lua_State *L, Body &self)
{
    if (BodyOwner *other = script::resolve<BodyOwner>(L, 2)) // a unit; any other handle is no owner
        self.set_disable_collision_with_unit(*other);
    return 0;
}

int collisions_enabled(lua_State *L, Body &self)
{
    return push_bool(L, (tmpl(self).flags & BodyTemplate::NO_COLLISION) == 0);
}

int set_collisions_enabled(lua_State *L, Body &self)
{
    self.set_collisions_enabled(bool_at(L, 2));
    return 0;
}

int root_object(lua_State *L, Body &self)
{
    if (self.root_object() == nullptr)
        lua_pushnil(L);
    else
        self.root_object()->push(L);
    return 1;
}

int debug_draw(lua_State *L, Body &self)
{
    const DIColor color(number_at(L, 2), number_at(L, 3), number_at(L, 4), 1.0f);
    if (Vesko *root = Vesko::instance())
        self.draw(color.to_argb(), root->debug_line_object(DEBUG_LINES));
    return 0;
}

int impact_from_collision_with(lua_State *L, Body &self)
{
    Body *other = script::resolve<Body>(L, 2);
    if (other == nullptr)
        luaL_argerror(L, 2, "a live Body expected");
    return return_vector3(L, self.impact(*other));
}

int set_sphere_radius(lua_State *L, Body &self)
{
    self.set_sphere_radius(number_at(L, 2));
    return 0;
}

int set_ignore_static(lua_State *L, Body &self) { return set_template_flag<BodyTemplate::IGNORE_STATIC>(L, self); }

int wind_coefficient(lua_State *L, Body &self) { return push_number(L, tmpl(self).wind_coefficient); }

int set_shape_enabled(lua_State *L, Body &self)
{
    self.set_shape_enabled(name_at(L, 2), bool_at(L, 3));
    return 0;
}

// set_friction(friction [, anisotropic]): without the second, one friction
// in every direction.
int set_friction(lua_State *L, Body &self)
{
    self.set_friction(number_at(L, 2), static_cast<float>(luaL_optnumber(L, 3, -1.0f)));
    return 0;
}

int set_mover(lua_State *L, Body &self)
{
    self.set_mover(name_at(L, 2));
    return 0;
}

int active(lua_State *L, Body &self) { return push_bool(L, self.active()); }

int put_to_sleep(lua_State *, Body &self)
{
    self.put_to_sleep();
    return 0;
}

int max_walk_angle(lua_State *L, Body &self)
{
    const float cosine = std::clamp(tmpl(self).max_walk_cos, -1.0f, 1.0f); // acos of a rounded value past 1 is NaN
    return push_number(L, std::acos(cosine) * RAD_TO_DEG);
}

int set_max_walk_angle(lua_State *L, Body &self)
{
    const float angle = number_at(L, 2);
    BodyTemplate &t = tmpl(self);
    t.max_walk_angle_given = true;
    t.max_walk_cos = angle == 0.0f ? 1.0f : std::max(std::cos(angle * DEG_TO_RAD), 0.01f);
    return 0;
}

int interpolate(lua_State *L, Body &self)
{
    const auto steps = static_cast<int32_t>(luaL_checkinteger(L, 2));
    return guarded(L, [&] { self.interpolate(steps); });
}

template <void (*overlapping)(const Body &, const SlotMask &, Collector<Body *> &)>
int get_overlapping(lua_State *L, Body &self)
{
    const SlotMask slots = SlotMask::from_script_args(L, 2, lua_gettop(L)); // no slots given: every slot
    LuaTableCollector<Body> table(L);
    overlapping(self, slots, table);
    return 1;
}

// ---- overlapping units

int get_overlapping_units(lua_State *L, Body &self)
{
    const SlotMask slots = SlotMask::from_script_args(L, 2, lua_gettop(L));
    LuaTableCollector<BodyOwner> table(L);
    overlapping_units(self, slots, table);
    return 1;
}

// ---- constraint walks

int constrained_bodies(lua_State *L, Body &self)
{
    std::vector<Body *> bodies;
    self.collect_constrained_bodies(bodies);
    return push_bodies(L, bodies);
}

int constraints(lua_State *L, Body &self)
{
    const std::vector<idstring> names = self.constraint_names();
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        push_name(L, names[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

} // namespace

void ScriptBinding<ps3_name_collision::Body>::methods(ScriptMethods<ps3_name_collision::Body> &m)
{
    using T = BodyTemplate;
    // Properties are methods too; the debugger lists them as the body's values.
    m.custom_property<&name>("name");      // name() -> text: its template's name
    m.custom_property<&tag>("tag");        // tag() -> text
    m.custom_writer<&set_tag>("set_tag");  // set_tag(text)
    m.custom_property<&unit>("unit");      // unit() -> Unit, or nil before a unit adopts the body
    // position() -> Vector3, rotation() -> Rotation: of its root object, in the world
    m.custom_property<&position>("position");
    m.custom_property<&rotation>("rotation");
    // center_of_mass() -> Vector3: the actor's for a moving body, else the object's position
    m.custom_property<&center_of_mass>("center_of_mass");
    // set_position(Vector3), set_rotation(Rotation): a NaN is a script error
    m.custom_writer<&set_position>("set_position");
    m.custom_writer<&set_rotation>("set_rotation");
    m.custom_property<&oobb>("oobb"); // oobb() -> OOBB: the shapes' bounds at the body's pose
    // velocity() -> Vector3, set_velocity(Vector3): cm/s
    m.custom_property<&velocity>("velocity");
    m.custom_writer<&set_velocity>("set_velocity");
    // animated_velocity() -> Vector3, animated_angular_velocity() -> Vector3: as its object moved, when not simulated
    m.custom_property<&animated_velocity>("animated_velocity");
    m.custom_property<&animated_angular_velocity>("animated_angular_velocity");
    // angular_velocity() -> Vector3, set_angular_velocity(Vector3): rad/s
    m.custom_property<&angular_velocity>("angular_velocity");
    m.custom_writer<&set_angular_velocity>("set_angular_velocity");
    m.custom_property<&is_body>("is_body");       // is_body() -> boolean: not a phantom
    m.custom_property<&is_phantom>("is_phantom"); // is_phantom() -> boolean
    // ray_mode() -> "block" | "pass" | "ignore", set_ray_mode(the same): another text changes nothing
    m.custom_property<&ray_mode>("ray_mode");
    m.custom_writer<&set_ray_mode>("set_ray_mode");
    // dynamic() -> boolean, keyframed() -> boolean, fixed() -> boolean
    m.custom_property<&is_motion<Body::DYNAMIC>>("dynamic");
    m.custom_property<&is_motion<Body::KEYFRAMED>>("keyframed");
    m.custom_property<&is_motion<Body::FIXED>>("fixed");
    // set_dynamic(), set_fixed(), set_keyframed()
    m.custom_writer<&set_motion<Body::DYNAMIC>>("set_dynamic");
    m.custom_writer<&set_motion<Body::FIXED>>("set_fixed");
    m.custom_writer<&set_motion<Body::KEYFRAMED>>("set_keyframed");
    // set_activate_tag(text), activate_tag() -> text, set_deactivate_tag(text), deactivate_tag() -> text
    m.custom_writer<&set_template_name<&T::activate_tag>>("set_activate_tag");
    m.custom_property<&template_name<&T::activate_tag>>("activate_tag");
    m.custom_writer<&set_template_name<&T::deactivate_tag>>("set_deactivate_tag");
    m.custom_property<&template_name<&T::deactivate_tag>>("deactivate_tag");
    // enabled() -> boolean, set_enabled(flag): enabled again, it moves on as its object moved meanwhile
    m.custom_property<&enabled>("enabled");
    m.custom_writer<&set_enabled>("set_enabled");
    m.custom<&enable_with_no_velocity>("enable_with_no_velocity"); // enable_with_no_velocity()
    // mass() -> kg, set_mass(kg)
    m.custom_property<&mass>("mass");
    m.custom_writer<&set_mass>("set_mass");
    m.custom_property<&volume>("volume");   // volume() -> cm³
    m.custom_property<&area>("area");       // area() -> cm²
    m.custom_property<&density>("density"); // density() -> kg/m³, 0 without volume
    // water_density() -> kg/m³: its own, else its density; set_water_density(kg/m³)
    m.custom_property<&water_density>("water_density");
    m.custom_writer<&set_template_number<&T::water_density>>("set_water_density");
    m.custom<&push>("push");                     // push(mass, velocity)
    m.custom<&push_at>("push_at");               // push_at(mass, velocity, world position)
    m.custom<&accelerate>("accelerate");         // accelerate(Vector3)
    m.custom<&accelerate_at>("accelerate_at");   // accelerate_at(Vector3, world position)
    m.custom<&rot_accelerate>("rot_accelerate"); // rot_accelerate(Vector3)
    m.custom<&replace>("replace");               // replace(Body): takes over an enabled body's pose and velocities
    // set_collision_effect(name): accepted; the template's effect plays
    m.custom<&set_collision_effect>("set_collision_effect");
    // set_collision_effect_filter(number)
    m.custom<&set_template_number<&T::collision_effect_filter>>("set_collision_effect_filter");
    // collision_script_tag() -> text, set_collision_script_tag(text)
    m.custom<&template_name<&T::collision_script_tag>>("collision_script_tag");
    m.custom<&set_collision_script_tag>("set_collision_script_tag");
    // set_collision_script_filter(number), set_collision_script_quiet_time(seconds),
    // set_collision_effect_quiet_time(seconds)
    m.custom<&set_template_number<&T::collision_script_filter>>("set_collision_script_filter");
    m.custom<&set_template_number<&T::collision_script_quiet_time>>("set_collision_script_quiet_time");
    m.custom<&set_template_number<&T::collision_effect_quiet_time>>("set_collision_effect_quiet_time");
    // set_enter_water_effect(name), set_enter_water_effect_filter(number), enter_water_script_tag() -> text,
    // set_enter_water_script_tag(text), set_enter_water_script_filter(number)
    m.custom<&set_effect<&T::enter_water_effect, &T::enter_water_effect_index>>("set_enter_water_effect");
    m.custom<&set_template_number<&T::enter_water_effect_filter>>("set_enter_water_effect_filter");
    m.custom<&template_name<&T::enter_water_script_tag>>("enter_water_script_tag");
    m.custom<&set_template_name<&T::enter_water_script_tag>>("set_enter_water_script_tag");
    m.custom<&set_template_number<&T::enter_water_script_filter>>("set_enter_water_script_filter");
    // The same five for leaving the water: set_exit_water_effect(name), ...
    m.custom<&set_effect<&T::exit_water_effect, &T::exit_water_effect_index>>("set_exit_water_effect");
    m.custom<&set_template_number<&T::exit_water_effect_filter>>("set_exit_water_effect_filter");
    m.custom<&template_name<&T::exit_water_script_tag>>("exit_water_script_tag");
    m.custom<&set_template_name<&T::exit_water_script_tag>>("set_exit_water_script_tag");
    m.custom<&set_template_number<&T::exit_water_script_filter>>("set_exit_water_script_filter");
    m.custom_property<&in_water>("in_water"); // in_water() -> 0 to 1: the part under water
    // constrained_bodies() -> {Body, ...}, constraints() -> {name, ...}: through enabled constraints
    m.custom<&constrained_bodies>("constrained_bodies");
    m.custom<&constraints>("constraints");
    // add_ray_type(name), remove_ray_type(name), has_ray_type(name) -> boolean
    m.custom<&add_ray_type>("add_ray_type");
    m.custom<&remove_ray_type>("remove_ray_type");
    m.custom<&has_ray_type>("has_ray_type");
    // set_disable_collision_with_unit(Unit): any other value changes nothing
    m.custom<&set_disable_collision_with_unit>("set_disable_collision_with_unit");
    // collisions_enabled() -> boolean, set_collisions_enabled(flag)
    m.custom_property<&collisions_enabled>("collisions_enabled");
    m.custom_writer<&set_collisions_enabled>("set_collisions_enabled");
    m.custom_property<&root_object>("root_object"); // root_object() -> Object3D or nil
    m.custom<&debug_draw>("debug_draw");            // debug_draw(red, green, blue): 0 to 1 each
    // impact_from_collision_with(Body) -> Vector3: the velocity change a collision with it would give
    m.custom<&impact_from_collision_with>("impact_from_collision_with");
    m.custom<&set_sphere_radius>("set_sphere_radius"); // set_sphere_radius(cm)
    // collides_with_mover() -> boolean, set_collides_with_mover(flag), pushed_by_mover() -> boolean,
    // set_pushed_by_mover(flag)
    m.custom_property<&template_flag<T::COLLIDES_WITH_MOVER>>("collides_with_mover");
    m.custom_writer<&set_template_flag<T::COLLIDES_WITH_MOVER>>("set_collides_with_mover");
    m.custom_property<&template_flag<T::PUSHED_BY_MOVER>>("pushed_by_mover");
    m.custom_writer<&set_template_flag<T::PUSHED_BY_MOVER>>("set_pushed_by_mover");
    m.custom<&set_ignore_static>("set_ignore_static"); // set_ignore_static(flag)
    // wind_coefficient() -> number, set_wind_coefficient(number)
    m.custom_property<&wind_coefficient>("wind_coefficient");
    m.custom_writer<&set_template_number<&T::wind_coefficient>>("set_wind_coefficient");
    m.custom<&set_shape_enabled>("set_shape_enabled"); // set_shape_enabled(shape name, flag)
    m.custom<&set_friction>("set_friction");           // set_friction(friction[, anisotropic])
    m.custom<&set_mover>("set_mover");                 // set_mover(name): "callback" for a callback mover
    m.custom<&active>("active");                       // active() -> boolean: an actor that is awake
    m.custom<&put_to_sleep>("put_to_sleep");           // put_to_sleep()
    // max_walk_angle() -> degrees, set_max_walk_angle(degrees): 0 for flat ground only
    m.custom_property<&max_walk_angle>("max_walk_angle");
    m.custom_writer<&set_max_walk_angle>("set_max_walk_angle");
    m.custom<&interpolate>("interpolate"); // interpolate(steps)
    // get_overlapping_bodies(slots...) -> {Body, ...}
    m.custom<&get_overlapping<&overlapping_bodies>>("get_overlapping_bodies");
    // get_overlapping_phantoms(slots...) -> {Body, ...}: phantoms only
    m.custom<&get_overlapping<&overlapping_phantoms>>("get_overlapping_phantoms");
    // get_overlapping_units(slots...) -> {Unit, ...}, each once
    m.custom<&get_overlapping_units>("get_overlapping_units");
}

} // namespace vko
