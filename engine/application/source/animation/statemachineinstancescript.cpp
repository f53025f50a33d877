// What scripts reach of a unit's running state machine: the class
// "StateMachineInstance". Each method is one call of the instance's own;
// arguments of another script type than the member takes are errors the
// script can catch, never a silent 0 or empty name.

#include "animation/modifier.h"
#include "animation/scripthelpers.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace animation {

namespace {

using Argument = StateMachineInstance::Argument;

// The pairs and rates of the variadic setters, from stack index `first`:
// each a name or a number.
std::vector<Argument> arguments_from(lua_State *L, int first)
{
    std::vector<Argument> out;
    for (int i = first; i <= lua_gettop(L); ++i) {
        const int type = lua_type(L, i);
        if (type == LUA_TNUMBER)
            out.emplace_back(static_cast<float>(lua_tonumber(L, i)));
        else if (type == LUA_TSTRING)
            out.emplace_back(vko::idstring(lua_tostring(L, i)));
        else
            luaL_typerror(L, i, "string or number");
    }
    return out;
}

// set_parameter and set_parameter_soft: a state, then the pairs and rate.
template <void (StateMachineInstance::*F)(vko::idstring, std::span<const Argument>)>
int script_state_setter(lua_State *L, StateMachineInstance &self)
{
    (self.*F)(name_argument(L, 2), arguments_from(L, 3));
    return 0;
}

// set_global and set_global_soft: the pairs and rate alone.
template <void (StateMachineInstance::*F)(std::span<const Argument>)>
int script_setter(lua_State *L, StateMachineInstance &self)
{
    (self.*F)(arguments_from(L, 2));
    return 0;
}

// An unknown state is an error the script can catch.
int script_state_in_group(lua_State *L, StateMachineInstance &self)
{
    const vko::idstring state = name_argument(L, 2);
    luaL_checktype(L, 3, LUA_TSTRING);
    const std::string path = lua_tostring(L, 3);
    return as_script_error([&] {
        lua_pushboolean(L, self.state_in_group(state, path));
        return 1;
    });
}

int script_index_to_state_name(lua_State *L, StateMachineInstance &self)
{
    luaL_checktype(L, 2, LUA_TNUMBER);
    const std::optional<vko::idstring> name = self.index_to_state_name(vko::script::number_to<int32_t>(lua_tonumber(L, 2)));
    if (name)
        push_name(L, *name);
    else
        lua_pushnil(L);
    return 1;
}

int script_enabled_modifiers(lua_State *L, StateMachineInstance &self)
{
    return push_names(L, self.enabled_modifiers());
}

// A table or an object receives the callbacks; nil lets go of the one there was.
int script_set_callback_object(lua_State *L, StateMachineInstance &self)
{
    const int type = lua_type(L, 2);
    if (type != LUA_TTABLE && type != LUA_TUSERDATA && type != LUA_TNIL)
        luaL_typerror(L, 2, "table or object");
    self.set_callback_object(type == LUA_TNIL ? vko::ScriptRef() : vko::ScriptRef(L, 2));
    return 0;
}

// The options table is read by the machine; an animation the files do not
// know is an error the script can catch.
int script_play_raw(lua_State *L, StateMachineInstance &self)
{
    const vko::idstring animation = name_argument(L, 2);
    return as_script_error([&] {
        const State *played = self.enabled() ? self.machine->play_raw(self, animation, L, 3) : nullptr;
        push_name(L, played != nullptr ? played->name : vko::idstring());
        return 1;
    });
}

using SegmentStop = void (StateMachineInstance::*)(vko::idstring);

} // namespace

} // namespace animation

namespace vko {

void ScriptBinding<animation::StateMachineInstance>::methods(ScriptMethods<animation::StateMachineInstance> &m)
{
    using namespace animation;
    using SMI = StateMachineInstance;
    checked<&SMI::play>(m, "play");                                       // play(state) -> name or ""
    checked<&SMI::play_redirect>(m, "play_redirect");                     // play_redirect(redirect) -> name or ""
    m.custom<&script_play_raw>("play_raw"); // play_raw(animation[, {type = "once"|"loop", blend_set = name}]) -> name or ""
    checked<&SMI::set_speed>(m, "set_speed");                             // set_speed(state, speed)
    checked<&SMI::set_speed_soft>(m, "set_speed_soft");                   // set_speed_soft(state, speed, rate)
    checked<&SMI::get_speed>(m, "get_speed");                             // get_speed(state) -> number
    m.custom<&script_state_setter<&SMI::set_parameter>>("set_parameter"); // set_parameter(state, name, value, ...)
    // set_parameter_soft(state, rate, name, value, ...) or with the rate last
    m.custom<&script_state_setter<&SMI::set_parameter_soft>>("set_parameter_soft");
    checked<&SMI::get_parameter>(m, "get_parameter");                     // get_parameter(state, name) -> number
    m.custom<&script_setter<&SMI::set_global>>("set_global");             // set_global(name, value, ...)
    // set_global_soft(rate, name, value, ...) or with the rate last
    m.custom<&script_setter<&SMI::set_global_soft>>("set_global_soft");
    checked<&SMI::get_global>(m, "get_global");                           // get_global(name) -> number
    checked<&SMI::segment_state>(m, "segment_state");                     // segment_state(segment) -> name or ""
    // segment_state_object(segment) -> State or nil
    checked<&SMI::segment_state_object>(m, "segment_state_object");
    checked<&SMI::segment_real_time>(m, "segment_real_time");             // segment_real_time(segment) -> seconds
    // segment_relative_time(segment) -> 0..1
    checked<&SMI::segment_relative_time>(m, "segment_relative_time");
    checked<&SMI::segment_muted>(m, "segment_muted");                     // segment_muted(segment) -> boolean
    checked<static_cast<SegmentStop>(&SMI::stop_segment)>(m, "stop_segment"); // stop_segment(segment)
    checked<&SMI::is_playing>(m, "is_playing");                           // is_playing(state) -> boolean
    m.custom<&script_state_in_group>("state_in_group");                   // state_in_group(state, "a/b") -> boolean
    checked<&SMI::force_modifier>(m, "force_modifier");                   // force_modifier(modifier)
    checked<&SMI::allow_modifier>(m, "allow_modifier");                   // allow_modifier(modifier)
    checked<&SMI::forbid_modifier>(m, "forbid_modifier");                 // forbid_modifier(modifier)
    checked<&SMI::get_modifier>(m, "get_modifier");                       // get_modifier(modifier) -> instance or nil
    checked<&SMI::set_modifier_blend>(m, "set_modifier_blend");           // set_modifier_blend(modifier, seconds)
    m.custom_property<&script_enabled_modifiers>("enabled_modifiers");    // enabled_modifiers() -> {name, ...}
    checked<&SMI::reset>(m, "reset");                                     // reset()
    checked_property<&SMI::enabled>(m, "enabled");                        // enabled() -> boolean
    checked_writer<&SMI::set_enabled>(m, "set_enabled");                  // set_enabled(boolean)
    m.custom<&script_set_callback_object>("set_callback_object");         // set_callback_object(object or nil)
    checked<&SMI::set_disable_blocking>(m, "disable_blocking");           // disable_blocking(boolean)
    checked<&SMI::set_disable_exit_keys>(m, "disable_exit_keys");         // disable_exit_keys(boolean)
    checked<&SMI::state_machine>(m, "state_machine");                     // state_machine() -> StateMachine
    checked_property<&SMI::state_machine>(m, "config");                   // config() -> StateMachine
    // set_animation_time_all_segments(relative time)
    checked<&SMI::set_animation_time_all_segments>(m, "set_animation_time_all_segments");
    checked_property<&SMI::root_blending>(m, "root_blending");            // root_blending() -> boolean
    checked_writer<&SMI::set_root_blending>(m, "set_root_blending");      // set_root_blending(boolean)
    checked<&SMI::instant_blending>(m, "instant_blending");               // instant_blending(object) -> boolean
    checked<&SMI::set_instant_blending>(m, "set_instant_blending");       // set_instant_blending(object, boolean)
    checked<&SMI::state_name_to_index>(m, "state_name_to_index");         // state_name_to_index(state) -> index or -1
    m.custom<&script_index_to_state_name>("index_to_state_name");         // index_to_state_name(index) -> name or nil
}

} // namespace vko
