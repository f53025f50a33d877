#pragma once

// The definitions of states: one named way of animating a unit, of a kind
// (a single animation, a mix, a sequence, ...), played in segments, with
// its exits, parameters, modifiers and transition table. A state machine
// makes one per `state` element and has it read the element; definitions
// are shared by every instance and read-only after loading.

#include "animation/transition.h"
#include "animation/trigger.h"
#include "veskox/script/scriptclass.h"
#include "veskox/xml/expression.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vko {
class Node;
}

namespace animation {
class State;
class StateMachine;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::State, "State", NoScriptBase);
}

namespace animation {

// What a state reads its element with: the machine's time settings and
// constants, and what this element has met so far.
struct StateLoadContext {
    const State *template_state = nullptr;
    float time_scale = 1;
    uint8_t relative_time = 0;
    const TriggerConstants *constants = nullptr;
    uint8_t first_exit_read = 0;
    std::set<vko::idstring> targets_seen;
    std::set<vko::idstring> target_groups_seen;

    // A constant-aware number; an absent attribute or unknown constant
    // leaves `out` as it was.
    bool read_number(const vko::Node &node, const char *attribute, float &out) const;
    // The same, times the time scale.
    bool read_time(const vko::Node &node, const char *attribute, float &out) const;
};

class State : public vko::ScriptReferenceBase, public vko::ScriptReference<State> {
public:
    static constexpr uint32_t TYPE_ID = 0xB54552F1;
    VKO_SCRIPT_OBJECT(State, push_cached_handle)

    struct ModifierEntry {
        vko::idstring name;
        uint8_t blend_given = 0;
        float blend = 0;
        uint8_t blend_out_given = 0;
        float blend_out = 0;
    };

    explicit State(StateMachine &machine);
    ~State() override;
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // Every kind answers as a State.
    bool is_kind_of(uint32_t type_id) const override
    {
        return type_id == TYPE_ID || CanHaveWeakPointer::is_kind_of(type_id);
    }

    // Kinds run the base load first, then read their own attributes.
    virtual void load(const vko::Node &node, StateLoadContext &context);
    // A kind takes its own words and hands every other child to the base.
    virtual void load_child(const vko::Node &child, StateLoadContext &context);
    virtual bool is_template() const { return false; }

    // Takes the template's definition before loading (not its name, type
    // or the kind's own fields).
    void copy_template(State &source);
    // Fills the template's wildcards into the loaded state's names.
    void apply_substitutions(const Substitutions &variables);

    StateMachine *machine;
    TransitionTable transitions;
    vko::idstring name;
    vko::idstring type;
    std::vector<vko::idstring> _group;
    std::vector<int32_t> segments;       // ascending: the first plays, the others are claimed
    std::vector<int32_t> muted_segments; // ascending
    TriggerList trigger_keys;
    std::vector<vko::idstring> exits; // a name once per unit of its weight
    uint8_t loop = 0;
    vko::ExpressionProgram speed;
    std::vector<std::pair<int32_t, float>> parameters; // (variable index, value)
    std::vector<ModifierEntry> modifiers;
    std::vector<ModifierEntry> remove_modifiers;

protected:
    // Sets or clears the loop flag when the type is one of the two words;
    // without a type the first word counts.
    void read_loop_word(const char *once, const char *looping);

private:
    void read_segments(const vko::Node &node);
};

class TemplateState : public State {
public:
    using State::State;
    bool is_template() const override { return true; }
};

class SingleState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;
    void load_child(const vko::Node &child, StateLoadContext &context) override;

    std::vector<std::pair<vko::idstring, float>> animations; // (name, weight)
};

class OffsetState : public SingleState {
public:
    using SingleState::SingleState;
    void load(const vko::Node &node, StateLoadContext &context) override;

    vko::idstring modifier_name;
};

class EmptyState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;

    float length = 1;
};

class SnapshotState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;

    float length = 31536000;
};

class MixState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;
    void load_child(const vko::Node &child, StateLoadContext &context) override;

    int32_t animation_count = 0;
    std::vector<vko::idstring> animation_names;
    std::vector<vko::ExpressionProgram> weights;
    int32_t speed_variable = -1;
};

class TimeBlendState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;
    void load_child(const vko::Node &child, StateLoadContext &context) override;

    std::vector<vko::idstring> animation_names;
    std::vector<vko::ExpressionProgram> weights;
    std::vector<vko::ExpressionProgram> times;
    float length = 31536000;
};

class SequenceState : public State {
public:
    struct Item {
        float at = 0;
        vko::idstring anim;
        float from = 0;
        float to = 0;
        float time = 0;
    };
    using State::State;
    void load_child(const vko::Node &child, StateLoadContext &context) override;

    std::vector<Item> items;
    float length = 0;
};

// The state of a `type` word; none for an unknown word.
std::unique_ptr<State> create_state(vko::idstring type, StateMachine &machine);

} // namespace animation
