/*
 * Gives scripts a sound world that plays nothing. A script call reaches one of the small functions
 * below, which reads its arguments from stack index 2 on (index 1 holds the handle), calls the
 * matching virtual of the world or answers by itself, and returns how many results it pushed. The
 * registration at the end ties each script name to its function. Arguments that are converted are
 * still checked although the world ignores them, so a wrongly typed one raises a Lua error here
 * too.
 */
#include "openal/emptyworld.h"

#include "veskox/scene/object3d.h"

#include "lauxlib.h"

namespace openal {

using vko::idstring;

// From here on `SoundWorld::instance()` answers with this object, before the constructor's caller
// has the pointer.
EmptyWorld::EmptyWorld(Device *device) : _device(device) { publish_instance(); }

// Takes back what the constructor published, so that `SoundWorld::instance()` is null afterwards
// instead of pointing at a dead object.
EmptyWorld::~EmptyWorld() { withdraw_instance(); }

// Pushes a new table on each call, so a script may fill its copy without the next caller seeing
// the entries. The 1 is the number of Lua results.
int EmptyWorld::listeners(lua_State *L)
{
    lua_newtable(L);
    return 1;
}

int EmptyWorld::playing_in_sphere(lua_State *L)
{
    // The sphere's arguments stay unread, so any number and type of them is accepted.
    lua_newtable(L);
    return 1;
}

namespace {

// Names are texts turned into idstrings, nil giving the empty name; numbers
// and integers are required, as the sound world's callers always pass them.
idstring name_arg(lua_State *L, int index)
{
    // A missing argument counts as nil here. `luaL_checkstring` also takes numbers, turning them
    // into text, and raises a Lua error for a table or a boolean.
    return lua_isnoneornil(L, index) ? idstring() : idstring(luaL_checkstring(L, index));
}

// Raises a Lua error when the argument is missing or cannot be read as a number, so the world's
// method is then not called.
float number_arg(lua_State *L, int index) { return static_cast<float>(luaL_checknumber(L, index)); }

int32_t integer_arg(lua_State *L, int index) { return static_cast<int32_t>(luaL_checkinteger(L, index)); }

// Nil has to pass here, since scripts may add or set a listener without an object, as in
// `Sound:add_listener(nil)`.
vko::Object3D *object_arg(lua_State *L, int index) { return vko::script::resolve<vko::Object3D>(L, index); }

// Serves the queries that have no virtual in the world: soundbanks, categories and cues.
int push_empty_table(lua_State *L)
{
    lua_newtable(L);
    return 1;
}

// Looks at neither the stack nor the world, so the methods bound to it accept wrong or missing
// arguments as well.
int push_nothing(lua_State *, EmptyWorld &) { return 0; }

int script_clear_listeners(lua_State *, EmptyWorld &world)
{
    world.clear_listeners();
    return 0;
}

int script_add_listener(lua_State *L, EmptyWorld &world)
{
    // The two values after the object are optional: `Sound:add_listener(nil)` leaves indices 3 and
    // 4 empty, and the variants are built from them all the same.
    lua_pushinteger(L, world.add_listener(object_arg(L, 2), vko::Variant(L, 3), vko::Variant(L, 4)));
    return 1;
}

int script_set_listener_enabled(lua_State *L, EmptyWorld &world)
{
    // `lua_toboolean` follows Lua's truth: a missing flag or nil disables, while the number 0
    // enables.
    world.set_listener_enabled(integer_arg(L, 2), lua_toboolean(L, 3) != 0);
    return 0;
}

int script_set_listener(lua_State *L, EmptyWorld &world)
{
    world.set_listener(integer_arg(L, 2), object_arg(L, 3), vko::Variant(L, 4), vko::Variant(L, 5));
    return 0;
}

int script_remove_listener(lua_State *L, EmptyWorld &world)
{
    world.remove_listener(integer_arg(L, 2));
    return 0;
}

// The world pushes its own results and returns their count, which goes straight back to Lua. With
// a count of 0 the script gets no value at all, which differs from getting nil.
int script_listener(lua_State *L, EmptyWorld &world) { return world.listener(L, integer_arg(L, 2)); }

int script_listeners(lua_State *L, EmptyWorld &world) { return world.listeners(L); }

int script_set_listener_parameter(lua_State *L, EmptyWorld &world)
{
    // Unlike the names read by `name_arg`, both texts are required: nil raises a Lua error.
    world.set_listener_parameter(integer_arg(L, 2), luaL_checkstring(L, 3), luaL_checkstring(L, 4));
    return 0;
}

int script_listener_parameter(lua_State *L, EmptyWorld &world)
{
    // The string is kept in a local because its data and its size are both needed; pushing by
    // length also keeps zero bytes inside the text.
    const std::string value = world.listener_parameter(integer_arg(L, 2), luaL_checkstring(L, 3));
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

int script_empty_table(lua_State *L, EmptyWorld &) { return push_empty_table(L); }

int script_set_volume(lua_State *L, EmptyWorld &world)
{
    world.set_volume(name_arg(L, 2), number_arg(L, 3));
    return 0;
}

int script_get_volume(lua_State *L, EmptyWorld &world)
{
    lua_pushnumber(L, world.get_volume(name_arg(L, 2)));
    return 1;
}

int script_set_control(lua_State *L, EmptyWorld &world)
{
    world.set_control(name_arg(L, 2), name_arg(L, 3), number_arg(L, 4));
    return 0;
}

int script_set_control_ramp(lua_State *L, EmptyWorld &world)
{
    // All five arguments are converted before the call, so leaving out the seconds is an error
    // even though no ramp runs.
    world.set_control_ramp(name_arg(L, 2), name_arg(L, 3), number_arg(L, 4), number_arg(L, 5), number_arg(L, 6));
    return 0;
}

int script_get_control(lua_State *L, EmptyWorld &world)
{
    lua_pushnumber(L, world.get_control(name_arg(L, 2), name_arg(L, 3)));
    return 1;
}

// Answers without asking the world. `override_music` is bound to `push_nothing`, so even after
// `override_music(true)` this stays false.
int script_is_overriding_music(lua_State *L, EmptyWorld &)
{
    lua_pushboolean(L, 0);
    return 1;
}

int script_no_instance(lua_State *L, EmptyWorld &)
{
    // Nil is pushed explicitly. Returning 0 results instead would make
    // `tostring(Sound:make('boom'))` fail, since `tostring` demands a value.
    lua_pushnil(L);
    return 1;
}

int script_set_environment(lua_State *L, EmptyWorld &world)
{
    world.set_environment(name_arg(L, 2));
    return 0;
}

int script_set_environment_blend(lua_State *L, EmptyWorld &world)
{
    world.set_environment_blend(name_arg(L, 2), name_arg(L, 3), number_arg(L, 4));
    return 0;
}

int script_blend_environment(lua_State *L, EmptyWorld &world)
{
    world.blend_environment(name_arg(L, 2), number_arg(L, 3));
    return 0;
}

int script_num_environments(lua_State *L, EmptyWorld &world)
{
    lua_pushinteger(L, world.num_environments());
    return 1;
}

int script_environment_name(lua_State *L, EmptyWorld &world)
{
    // The temporary idstring lives until the end of the statement and `lua_pushstring` copies the
    // text, so the pointer is not used after it dies. The index is not checked against
    // `num_environments`.
    lua_pushstring(L, world.environment_name(integer_arg(L, 2)).c_str());
    return 1;
}

int script_environment_parameter(lua_State *L, EmptyWorld &world)
{
    lua_pushnumber(L, world.environment_parameter(name_arg(L, 2), name_arg(L, 3)));
    return 1;
}

int script_set_occlusion_range(lua_State *L, EmptyWorld &world)
{
    world.set_occlusion_range(number_arg(L, 2), number_arg(L, 3));
    return 0;
}

// The world gets the Lua state itself, because the number of slots in the call varies; the
// returned 0 is the result count.
int script_set_occlusion_slot_mask(lua_State *L, EmptyWorld &world) { return world.set_occlusion_slot_mask(L); }

int script_playing_in_sphere(lua_State *L, EmptyWorld &world) { return world.playing_in_sphere(L); }

int script_reset_occlusion(lua_State *, EmptyWorld &world)
{
    world.reset_occlusion();
    return 0;
}

int script_set_falloff(lua_State *L, EmptyWorld &world)
{
    world.set_falloff(number_arg(L, 2), number_arg(L, 3));
    return 0;
}

} // namespace

} // namespace openal

namespace vko {

using namespace openal;

// Scripts find the methods by the names given here, so a name must stay as the scripts write it.
// Several names may share one function when their answer is the same, as `pause` and `unpause` do.
// Each bound function takes the Lua state and the world, and returns its result count.
void ScriptBinding<EmptyWorld>::methods(ScriptMethods<EmptyWorld> &m)
{
    // clear_listeners()
    m.custom<&script_clear_listeners>("clear_listeners");
    // add_listener(object[, a, b]) -> id
    m.custom<&script_add_listener>("add_listener");
    // set_listener_enabled(id, flag)
    m.custom<&script_set_listener_enabled>("set_listener_enabled");
    // set_listener(id, object[, a, b])
    m.custom<&script_set_listener>("set_listener");
    // remove_listener(id)
    m.custom<&script_remove_listener>("remove_listener");
    // listener(id) -> nothing on the server
    m.custom<&script_listener>("listener");
    // listeners() -> {} on the server
    m.custom<&script_listeners>("listeners");
    // set_listener_parameter(id, name, value)
    m.custom<&script_set_listener_parameter>("set_listener_parameter");
    // listener_parameter(id, name) -> text
    m.custom<&script_listener_parameter>("listener_parameter");
    // add_soundbank(name), pause(name), unpause(name), override_music(flag)
    m.custom<&push_nothing>("add_soundbank");
    m.custom<&push_nothing>("pause");
    m.custom<&push_nothing>("unpause");
    m.custom<&push_nothing>("override_music");
    // soundbanks(), categories(), cues(bank) -> table
    m.custom<&script_empty_table>("soundbanks");
    m.custom<&script_empty_table>("categories");
    m.custom<&script_empty_table>("cues");
    // set_volume(category, volume)
    m.custom<&script_set_volume>("set_volume");
    // get_volume(category) -> number
    m.custom<&script_get_volume>("get_volume");
    // set_control(name, control, value)
    m.custom<&script_set_control>("set_control");
    // set_control_ramp(name, control, from, to, seconds)
    m.custom<&script_set_control_ramp>("set_control_ramp");
    // get_control(name, control) -> number
    m.custom<&script_get_control>("get_control");
    // is_overriding_music() -> false
    m.custom<&script_is_overriding_music>("is_overriding_music");
    // make(cue), make_bank(bank, cue) -> sound instance or nil
    m.custom<&script_no_instance>("make");
    m.custom<&script_no_instance>("make_bank");
    // set_environment(name)
    m.custom<&script_set_environment>("set_environment");
    // set_environment_blend(name, name, blend)
    m.custom<&script_set_environment_blend>("set_environment_blend");
    // blend_environment(name, blend)
    m.custom<&script_blend_environment>("blend_environment");
    // num_environments() -> number
    m.custom<&script_num_environments>("num_environments");
    // environment_name(index) -> text
    m.custom<&script_environment_name>("environment_name");
    // environment_parameter(environment, parameter) -> number
    m.custom<&script_environment_parameter>("environment_parameter");
    // set_occlusion_range(near, far)
    m.custom<&script_set_occlusion_range>("set_occlusion_range");
    // set_occlusion_slot_mask(...): ignored
    m.custom<&script_set_occlusion_slot_mask>("set_occlusion_slot_mask");
    // playing_in_sphere(...) -> {} on the server
    m.custom<&script_playing_in_sphere>("playing_in_sphere");
    // reset_occlusion()
    m.custom<&script_reset_occlusion>("reset_occlusion");
    // set_falloff(near, far)
    m.custom<&script_set_falloff>("set_falloff");
}

} // namespace vko
