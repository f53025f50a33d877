// What scripts read of state-machine definitions: the classes
// "StateMachine" and "State", read-only views of the shared definitions
// whose lists reach scripts as new array tables.

#include "animation/scripthelpers.h"
#include "animation/state.h"
#include "animation/statemachine.h"

#include <string>
#include <vector>

namespace animation {

namespace {

int script_states(lua_State *L, StateMachine &machine)
{
    std::vector<State *> states;
    for (const auto &entry : machine.states())
        states.push_back(entry.second.get());
    return push_objects(L, states);
}

// The machine's template tree built again in the machine's order of
// creation: its entries are the templates at the nodes that stored them,
// depth first, a node before its children.
int script_template_states(lua_State *L, StateMachine &machine)
{
    DirectoryTree<TemplateState *> tree(nullptr, tokens_match);
    for (const auto &templ : machine.template_states())
        tree.set(split_path(templ->name.s()), templ.get());
    std::vector<TemplateState *> templates;
    for (const auto &entry : tree.entries())
        templates.push_back(entry.second);
    return push_objects(L, templates);
}

int script_segments(lua_State *L, StateMachine &machine) { return push_names(L, machine.segment_names()); }

int script_global_names(lua_State *L, StateMachine &machine)
{
    std::vector<std::string> names;
    for (const StateMachine::Global &global : machine.globals())
        names.push_back(machine.expression().value_name(global.variable));
    return push_names(L, names);
}

// Only the state's own targets: what it finds through its template is not listed.
int script_transition_names(lua_State *L, State &state)
{
    std::vector<vko::idstring> names;
    for (const auto &entry : state.transitions.targets)
        names.push_back(entry.first);
    return push_names(L, names);
}

int script_transition_redirects(lua_State *L, State &state)
{
    const vko::idstring name = name_argument(L, 2);
    std::vector<vko::idstring> targets;
    for (const auto &[target, transition] : state.transitions.targets)
        if (target == name)
            for (const RedirectData &redirect : transition.redirects)
                if (redirect.sync_type == RedirectData::SYNC_IGNORE_BEAT)
                    targets.push_back(redirect.target);
    return push_names(L, targets);
}

int script_modifiers(lua_State *L, State &state)
{
    std::vector<vko::idstring> names;
    for (const State::ModifierEntry &entry : state.modifiers)
        names.push_back(entry.name);
    return push_names(L, names);
}

// Empty, snapshot and template states play no animation of their own.
std::vector<vko::idstring> animation_names(const State &state)
{
    std::vector<vko::idstring> names;
    if (const auto *single = dynamic_cast<const SingleState *>(&state)) { // offset states too
        for (const auto &entry : single->animations)
            names.push_back(entry.first);
    } else if (const auto *mix = dynamic_cast<const MixState *>(&state)) {
        names = mix->animation_names;
    } else if (const auto *blend = dynamic_cast<const TimeBlendState *>(&state)) {
        names = blend->animation_names;
    } else if (const auto *sequence = dynamic_cast<const SequenceState *>(&state)) {
        for (const SequenceState::Item &item : sequence->items)
            names.push_back(item.anim);
    }
    return names;
}

int script_animations(lua_State *L, State &state) { return push_names(L, animation_names(state)); }

int script_name(lua_State *L, State &state)
{
    push_name(L, state.name);
    return 1;
}

int script_type(lua_State *L, State &state)
{
    push_name(L, state.type);
    return 1;
}

} // namespace

} // namespace animation

namespace vko {

void ScriptBinding<animation::StateMachine>::methods(ScriptMethods<animation::StateMachine> &m)
{
    using namespace animation;
    checked_property<&StateMachine::name>(m, "name");             // name -> string
    m.custom_property<&script_states>("states");                  // states -> {State, ...}
    m.custom_property<&script_template_states>("template_states"); // template_states -> {State, ...}
    m.custom_property<&script_segments>("segments");              // segments -> {string, ...}
    m.custom_property<&script_global_names>("global_names");      // global_names -> {string, ...}
    checked<static_cast<State *(StateMachine::*)(vko::idstring) const>(&StateMachine::state)>(
        m, "state");                                             // state(name) -> State or nil
    checked<&StateMachine::segment_id>(m, "segment_id");          // segment_id(name) -> index or -1
}

void ScriptBinding<animation::State>::methods(ScriptMethods<animation::State> &m)
{
    using namespace animation;
    m.custom_property<&script_name>("name");                         // name -> string
    m.custom_property<&script_type>("type");                         // type -> string
    m.custom_property<&script_transition_names>("transition_names"); // transition_names -> {string, ...}
    m.custom_property<&script_modifiers>("modifiers");               // modifiers -> {string, ...}
    m.custom_property<&script_animations>("animations");             // animations -> {string, ...}
    m.custom<&script_transition_redirects>("transition_redirects");  // transition_redirects(name) -> {string, ...}
}

} // namespace vko
