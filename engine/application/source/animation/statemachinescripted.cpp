// States made by scripts: a script asks an instance to play an animation by
// name, and the machine builds a state for it from an options table
// ({type = "once" | "loop", blend_set = name}), files it among its own and
// plays it. Such a state plays the one animation on every segment, with no
// transitions, exits or keys of its own.

#include "animation/animationset.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "veskox/script/var.h"

#include <memory>
#include <string>

#include "lua.h"

namespace animation {

namespace {

constexpr float ENDLESS = 31536000; // a year of seconds

// The option's text; empty without a table, the key, or a string or number there.
std::string option(lua_State *L, int index, const char *key)
{
    const vko::ScriptStackGuard guard(L);
    if (index > lua_gettop(L) || !lua_istable(L, index))
        return std::string();
    lua_getfield(L, index, key);
    return lua_isstring(L, -1) ? std::string(lua_tostring(L, -1)) : std::string();
}

vko::idstring blend_set_option(lua_State *L, int index)
{
    const std::string given = option(L, index, "blend_set");
    return vko::idstring(given.empty() ? "all" : given);
}

} // namespace

State *StateMachine::play_raw(StateMachineInstance &instance, vko::idstring animation, lua_State *L, int index)
{
    const std::string type = option(L, index, "type");
    std::unique_ptr<State> made;
    if (type == "once" || type == "loop")
        made = std::make_unique<SingleState>(*this);
    else // any other word, in any other case, or no table at all
        made = std::make_unique<TimeBlendState>(*this);
    made->load_from_script(instance, animation, L, index);
    // Made here, so that a file that does not read raises before anything is
    // filed, not in the middle of the play.
    const AnimationReference check(instance.animation_set->animation(animation));
    return play_state(instance, &add_state(std::move(made)), 0, 0);
}

void State::load_from_script(StateMachineInstance &, vko::idstring animation, lua_State *, int)
{
    name = animation;
    segments.clear();
    for (size_t i = 0; i < machine->segment_names().size(); ++i)
        segments.push_back(static_cast<int32_t>(i));
    machine->expression().compile("1", speed);
}

void SingleState::load_from_script(StateMachineInstance &owner, vko::idstring animation, lua_State *L, int index)
{
    State::load_from_script(owner, animation, L, index);
    loop = option(L, index, "type") == "loop";
    owner.animation_set->provide(animation, blend_set_option(L, index));
    animations.assign(1, {animation, 1.0f});
}

void TimeBlendState::load_from_script(StateMachineInstance &owner, vko::idstring animation, lua_State *L, int index)
{
    State::load_from_script(owner, animation, L, index);
    length = ENDLESS;
    vko::Expression &expression = machine->expression();
    int32_t t = expression.variable_index("t");
    if (t < 0)
        t = expression.add_variable("t", vko::Vector3(0, 0, 0));
    parameters.emplace_back(t, 0.0f);
    owner.animation_set->provide(animation, blend_set_option(L, index));
    animation_names.assign(1, animation);
    expression.compile("1", weights.emplace_back());
    expression.compile("t", times.emplace_back());
}

} // namespace animation
