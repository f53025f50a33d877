#pragma once

// The shared, read-only definition of how a kind of unit animates: its
// named states, the segments (parallel layers) they play in, the states
// played at start, the global variables and constants, and the template
// states others inherit from. The animation manager makes one per
// `state_machine` element; every unit that uses it reads the same one.

#include "animation/state.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace vko {
class Expression;
class Node;
} // namespace vko

namespace animation {
class StateMachine;
class StateMachineInstance;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::StateMachine, "StateMachine", NoScriptBase);
}

namespace animation {

class StateMachine : public vko::ScriptReferenceBase, public vko::ScriptReference<StateMachine> {
public:
    static constexpr uint32_t TYPE_ID = 0x18A9AA12;
    VKO_SCRIPT_OBJECT(StateMachine, push_cached_handle)

    struct Global {
        int32_t variable; // index in the expression evaluator
        float value;
    };

    // The evaluator starts with the function "range" and "speed" at (1, 1, 1).
    StateMachine();
    ~StateMachine() override;
    StateMachine(const StateMachine &) = delete;
    StateMachine &operator=(const StateMachine &) = delete;

    bool is_kind_of(uint32_t type_id) const override
    {
        return type_id == TYPE_ID || CanHaveWeakPointer::is_kind_of(type_id);
    }

    // A `state_machine` element: its name and timebase, then its content.
    // Its messages name the file it came from, when one is given.
    void load(const vko::Node &node, const std::string &file = std::string());
    // The children of the machine or of an included states node, then the
    // closing steps. Load errors are raised.
    void read_content(const vko::Node &node);

    vko::idstring name() const;
    // Template states are not found here.
    State *state(vko::idstring name) const;
    // The same, with an ERR line naming the unit when there is none.
    State *state(vko::idstring name, const std::string &unit) const;
    void report_missing_state(vko::idstring name, const std::string &unit) const;
    // -1, with an ERR line, for a name the machine has no segment of.
    int32_t segment_id(vko::idstring name) const;
    // A state's place in the state names, the index it travels under; -1
    // for an unknown name. The index must be valid.
    int32_t state_name_to_index(vko::idstring name) const;
    vko::idstring index_to_state_name(int32_t index) const;
    // The template a state of that name inherits from; none when no template matches.
    TemplateState *template_of(const std::string &state_name) const;
    // Every state by its full path, groups before what they hold; a group
    // that only holds its parent's value is left out.
    std::vector<std::pair<std::string, State *>> state_paths() const;

    // What a redirect resolves to: the state to play, how long to wait
    // before the switch and where the target starts (seconds).
    struct Redirect {
        vko::idstring target;
        float wait = 0;
        float time_to_key = 0;
    };

    // Run time, for an enabled instance. The state that will play (it, a
    // redirect target or the play queued behind the running one), none when
    // the request is refused. A state whose animation does not load (a
    // damaged or missing file) raises, its segment left playing nothing.
    State *play_state(StateMachineInstance &instance, State *state, float delay, float start_offset);
    // Follows the redirect from the highest playing segment down; the state
    // played, none when refused.
    State *redirect_state(StateMachineInstance &instance, vko::idstring redirect, float delay, float start_offset);
    // The target of the entry from where the previous state stands; an
    // unknown sync type raises.
    Redirect resolve_redirect(const State &previous, StateMachineInstance &instance, const StateInstance &record,
                              const RedirectData &entry);

    vko::Expression &expression();
    const TriggerConstants &constants() const;
    float time_scale() const;
    bool relative_time() const;
    const std::vector<vko::idstring> &default_states() const;
    const std::vector<vko::idstring> &segment_names() const;
    const std::vector<int32_t> &segment_parents() const;
    const std::vector<Global> &globals() const;
    // Every state and transition-target name of the files, sorted by their
    // bytes, then the new names of states made by scripts in their order.
    const std::vector<vko::idstring> &state_names() const;
    const std::vector<std::unique_ptr<TemplateState>> &template_states() const;
    const std::map<vko::idstring, std::unique_ptr<State>> &states() const;

    // A state for the animation, of the kind the options table at the
    // script index asks for, added and played on the instance: the state
    // that plays, or none (statemachinescripted.cpp).
    State *play_raw(StateMachineInstance &instance, vko::idstring animation, lua_State *L, int index);
    // Files a state made at run time under its name. The one it replaces
    // lives on with the machine, since instances may still play it; a name
    // the machine did not know joins the state names after the sorted ones.
    State &add_state(std::unique_ptr<State> state);

private:
    void read_child(const vko::Node &child);
    void include(const std::string &file);
    void read_state(const vko::Node &node);
    void close_content();

    struct Definition;
    std::unique_ptr<Definition> _d;
};

// range(x, low, high, fade): 1 inside [low, high], fading to 0 over `fade` outside.
float range(float x, float low, float high, float fade);

} // namespace animation
