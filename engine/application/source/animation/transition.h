#pragma once

// How a state hands over to the next one: per next state (by name) or
// group of next states (by group path) a transition says how long this
// state must still play, how long it blends out, whether the next state is
// blocked and which redirects replace it; per previous state or group, the
// blend time into this state. A state's table may inherit from its
// template's table: what it does not define itself is found there.

#include "animation/directorytree.h"
#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace vko {
class Node;
}

namespace animation {

class State;
struct StateLoadContext;

// The checks of state-machine loading report this source, with the line
// each names, as the data tools that read their texts expect.
inline constexpr char STATE_MACHINE_SOURCE[] = "engine/application/source/animation/animationstatemachine";

struct RedirectData {
    enum SyncType : int32_t { SYNC_IGNORE_BEAT = 0, SYNC_WAIT_BEAT = 1, SYNC_SYNC_TARGET = 2 };

    explicit RedirectData(vko::idstring to = vko::idstring()) : target(to) {}

    // A child named `beat_redirect` adds its (on, redirect) pair and answers
    // true; any other child answers false. One without both raises.
    static bool read_beat_redirect(RedirectData &redirect, const vko::Node &child);

    int32_t sync_type = SYNC_IGNORE_BEAT;
    // Empty: no redirect; "(empty)": the request is refused.
    vko::idstring target;
    std::vector<std::pair<vko::idstring, vko::idstring>> beat_redirects; // (key name, target)

    // Stand in when a transition has no redirect, and for refused requests.
    static const RedirectData none;
    static const RedirectData refused;
};

struct Transition {
    float time = 0;
    float ready = 0;
    float ready_end = 0;
    uint8_t block = 0;
    float blend_out = 0;
    vko::idstring time_trigger;
    vko::idstring ready_trigger;
    vko::idstring ready_end_trigger;
    uint8_t wait_for_end = 0;
    std::vector<RedirectData> redirects;

    // What a name found nowhere starts from.
    static const Transition none;
};

class TransitionTable {
public:
    TransitionTable() : to_groups(Transition()), from_groups(0.0f) {}

    // By name through the template chain, else the deepest to-group along
    // the next state's group; the default transition when there is none.
    const Transition &transition_to(const State *next) const;
    // By name through the template chain, else the from-group tree.
    float blend_from(const State &previous) const;
    // The named transition of this table or its template chain; none when absent.
    const Transition *transition(vko::idstring name) const;
    // The same for the blend from a named state.
    const float *from_blend(vko::idstring name) const;
    // The redirect a request for the name follows: the transition's only
    // one, or one drawn from the shared random state; `none` without any.
    const RedirectData &pick_redirect(vko::idstring name) const;
    // The own from-entry of the name, copied in from the template chain first.
    float &own_blend_from(vko::idstring name) { return local_from(name); }
    // Every target name of this table and its template chain.
    void collect_targets(std::vector<vko::idstring> &out) const;

    // Reads one child of a state element; false for words that are not the table's.
    bool read_child(const vko::Node &child, StateLoadContext &context);

    // Inherits from the template's table (once only).
    void copy_template(const TransitionTable &source);
    // Takes over the template chain's entries under substituted names, then
    // reads nothing through the template any more.
    void substitute(const Substitutions &variables);

    const TransitionTable *_template = nullptr;
    std::vector<std::pair<vko::idstring, Transition>> targets; // in order of first mention
    DirectoryTree<Transition> to_groups;
    std::vector<std::pair<vko::idstring, float>> from_blends;
    DirectoryTree<float> from_groups;
    Transition default_transition;
    float default_blend = 0;

private:
    // Copies the inherited entry in before it is changed.
    Transition &local_target(vko::idstring name);
    float &local_from(vko::idstring name);
    void read_to(const vko::Node &node, StateLoadContext &context, bool group);
    void read_default(const vko::Node &node, StateLoadContext &context);
};

} // namespace animation
