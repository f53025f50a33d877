#pragma once

// The definitions of states: one named way of animating a unit, of a kind
// (a single animation, a mix, a sequence, ...), played in segments, with
// its exits, parameters, modifiers and transition table. A state machine
// makes one per `state` element and has it read the element; definitions
// are shared by every instance and read-only after loading. At run time a
// state reads and writes the StateInstance of its segment and the blender
// (stateruntime.cpp for the common part and single states, statekinds.cpp
// for the other kinds).

#include "animation/stateinstance.h"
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

struct lua_State;

namespace vko {
class Node;
}

namespace animation {
class AnimationBase;
class State;
class StateMachine;
class StateMachineInstance;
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
    // Where the state is read, as its messages name it: " in FILE".
    std::string where;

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

    // An exit weighs its weight's share of a draw, as if listed once per
    // unit of it: `end` counts the units up to and with this exit.
    struct Exit {
        vko::idstring name;
        uint64_t end = 0;
        bool operator==(const Exit &) const = default;
    };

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
    // A state a script asks for (statemachinescripted.cpp): named after the
    // animation, on every segment, at speed "1"; kinds add what the options
    // table at the index gives.
    virtual void load_from_script(StateMachineInstance &owner, vko::idstring animation, lua_State *L, int index);

    // Takes the template's definition before loading (not its name, type
    // or the kind's own fields).
    void copy_template(State &source);
    // Fills the template's wildcards into the loaded state's names.
    void apply_substitutions(const Substitutions &variables);

    // Run time (stateruntime.cpp). A null state means no particular one.
    const Transition &transition_to(const State *target) const { return transitions.transition_to(target); }
    bool has_own_transition_to(const State *target) const;
    bool is_blocked_for(const State *target) const;
    // 0 from the exit marker.
    float blend_in_from(const State *source) const;
    float blend_toward(const State *next) const;
    const RedirectData &pick_redirect(vko::idstring target) const { return transitions.pick_redirect(target); }
    std::vector<vko::idstring> transition_names() const;
    // This state's own entry, copied from the template chain on first use.
    float &own_blend_from(vko::idstring source) { return transitions.own_blend_from(source); }
    float blend_in() const { return transitions.default_blend; }
    float blend_out() const { return transitions.default_transition.blend_out; }

    static bool wants_transition(const StateInstance &si);
    // The pending target when due, else the exit state; raises without a wanted transition.
    static State *transition_target(const StateInstance &si);
    void schedule_at(StateInstance &si, State *target, float delay, float extra) const;
    bool is_ready(const StateInstance &si, const State *target) const;
    // True while the state must stay; each delay writes why on INF.
    bool is_held(const StateInstance &si, const State *target) const;
    void schedule_transition(StateInstance &si, State *target) const;

    // The common entry: a fresh record, parameters, speed and the exit state.
    virtual void init_instance(StateInstance &si) const;
    virtual void enter(StateInstance &si, const State *previous, float start_offset) const;
    virtual void update(StateInstance &si, float dt) const;
    // Loop wrap: back by one length, firing "loop".
    virtual void loop_wrap(StateInstance &si) const;
    virtual void leave(StateInstance &si, const State *next) const;
    virtual void mute(StateInstance &si) const;
    virtual void unmute(StateInstance &si) const;
    void set_speed(StateInstance &si, float value) const;
    // Seconds to the next key of that name; see time_to_key.
    virtual bool time_to_beat(const StateInstance &si, vko::idstring beat, float &out) const;
    virtual const AnimationTriggerAccessor *trigger_accessor(const StateInstance &si) const;

    StateMachine *machine;
    TransitionTable transitions;
    vko::idstring name;
    vko::idstring type;
    std::vector<vko::idstring> _group;
    std::vector<int32_t> segments;       // ascending: the first plays, the others are claimed
    std::vector<int32_t> muted_segments; // ascending
    TriggerList trigger_keys;
    std::vector<Exit> exits;
    uint8_t loop = 0;
    vko::ExpressionProgram speed;
    std::vector<std::pair<int32_t, float>> parameters; // (variable index, value)
    std::vector<ModifierEntry> modifiers;
    std::vector<ModifierEntry> remove_modifiers;

    // The units of weight of every exit, the draw's range.
    uint64_t exit_units() const { return exits.empty() ? 0 : exits.back().end; }
    // The exit whose units hold the unit.
    vko::idstring exit_at(uint64_t unit) const;

protected:
    float speed_value() const;
    // The set's animation with one reference; raises with the name and the text for one it lacks.
    static AnimationBase *find_animation(StateMachineInstance &owner, vko::idstring name, const char *missing_text);
    // The record's parameters into the machine's variables, as (v, v, v).
    void write_parameters(const StateInstance &si) const;
    // seconds / length x speed; a length of 0 counts as at the end.
    float end_fraction(const StateInstance &si, float seconds) const;
    // The real time in switch-time units.
    float switch_clock(const StateInstance &si) const;
    // A time given by a trigger event of the state's animation, in the
    // attribute's units; the attribute's own value when there is none.
    float event_time(const StateInstance &si, vko::idstring trigger, float value) const;
    // Modifier entries add `sign`, remove entries take it; `blend_in` picks
    // which given blend becomes the one-shot blend (none for mute).
    enum class BlendRule { NONE, BLEND_IN, BLEND_OUT };
    void use_modifiers(StateMachineInstance &owner, int32_t sign, BlendRule rule) const;
    Trigger &sink(const StateInstance &si) const;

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
    // Loops for `type` "loop"; the set provides the animation.
    void load_from_script(StateMachineInstance &owner, vko::idstring animation, lua_State *L, int index) override;

    void init_instance(StateInstance &si) const override;
    void enter(StateInstance &si, const State *previous, float start_offset) const override;
    void update(StateInstance &si, float dt) const override;
    void loop_wrap(StateInstance &si) const override;
    void mute(StateInstance &si) const override;
    void unmute(StateInstance &si) const override;
    bool time_to_beat(const StateInstance &si, vko::idstring beat, float &out) const override;
    const AnimationTriggerAccessor *trigger_accessor(const StateInstance &si) const override;

    // The weighted pick over the anim entries; raises for one the set lacks.
    AnimationBase *pick_animation(StateMachineInstance &owner, const char *missing_text) const;

    std::vector<std::pair<vko::idstring, float>> animations; // (name, weight)
};

class OffsetState : public SingleState {
public:
    using SingleState::SingleState;
    void load(const vko::Node &node, StateLoadContext &context) override;

    void init_instance(StateInstance &si) const override;
    void enter(StateInstance &si, const State *previous, float start_offset) const override;
    // The common update only: the modifier plays the animation.
    void update(StateInstance &si, float dt) const override { State::update(si, dt); }
    void loop_wrap(StateInstance &si) const override;
    void leave(StateInstance &si, const State *next) const override;
    void mute(StateInstance &si) const override;
    void unmute(StateInstance &si) const override;
    bool time_to_beat(const StateInstance &, vko::idstring, float &) const override { return false; }
    const AnimationTriggerAccessor *trigger_accessor(const StateInstance &) const override { return nullptr; }
    // Makes the modifier instance when there is none and adds it to the blender.
    void start_offset_modifier(StateInstance &si) const;
    // Lets the blender fade it out and delete it; unmute makes a new one.
    void stop_offset_modifier(StateInstance &si) const;

    vko::idstring modifier_name;
};

class EmptyState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;
    void init_instance(StateInstance &si) const override;

    float length = 1;
};

class SnapshotState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;
    void init_instance(StateInstance &si) const override;
    void enter(StateInstance &si, const State *previous, float start_offset) const override;

    float length = 31536000;
};

class MixState : public State {
public:
    using State::State;
    void load(const vko::Node &node, StateLoadContext &context) override;
    void load_child(const vko::Node &child, StateLoadContext &context) override;

    void init_instance(StateInstance &si) const override;
    void enter(StateInstance &si, const State *previous, float start_offset) const override;
    void update(StateInstance &si, float dt) const override;
    void loop_wrap(StateInstance &si) const override;
    void mute(StateInstance &si) const override;
    void unmute(StateInstance &si) const override;
    bool time_to_beat(const StateInstance &si, vko::idstring beat, float &out) const override;
    const AnimationTriggerAccessor *trigger_accessor(const StateInstance &si) const override;

private:
    void start_element(StateInstance &si, size_t i) const;
    void reweigh(StateInstance &si) const;
    void change_strongest(StateInstance &si, int32_t strongest) const;

public:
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
    // Poses the animation at the fraction the parameter "t" holds, 0 at first.
    void load_from_script(StateMachineInstance &owner, vko::idstring animation, lua_State *L, int index) override;

    void init_instance(StateInstance &si) const override;
    void enter(StateInstance &si, const State *previous, float start_offset) const override;
    void update(StateInstance &si, float dt) const override;
    void mute(StateInstance &si) const override;
    void unmute(StateInstance &si) const override;
    // Parameters into the machine's variables, then each animation's weight and time.
    void apply(StateInstance &si) const;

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

    // Finds every item's animation; the length is the sequence's.
    void init_instance(StateInstance &si) const override;
    // Takes every item whose `at` has come: an item with a `from` weight
    // adjusts its running animation toward `to` over `time`, any other
    // plays its animation at weight `to`, blending in over `time`.
    void update(StateInstance &si, float dt) const override;
    const AnimationTriggerAccessor *trigger_accessor(const StateInstance &si) const override;
    // Keys of every item's animation, at item start + key time x animation
    // length / speed, against length x relative time; the earliest ahead wins.
    bool time_to_beat(const StateInstance &si, vko::idstring beat, float &out) const override;

    std::vector<Item> items;
    float length = 0;

private:
    void start_item(StateInstance &si, size_t i) const;
};

// The state a missing previous state is given by the first play of an
// instance: blends from it take 0 s. Never dereferenced.
const State *exit_marker();

// One key event: its relative time and name.
struct KeyEvent {
    float time;
    vko::idstring name;
};
// The key events of an animation, in time order; none without a blob.
std::vector<KeyEvent> beats_of(const AnimationBase &animation);
// Seconds from `relative_time` to the first key of that name at or after
// it; for a looping state the first key of the next pass when none is left.
// Not found: false, with the relative time of the first earlier key, or the
// largest float when there is none or the state loops.
bool time_to_key(const std::vector<KeyEvent> &events, vko::idstring name, float relative_time, float speed,
                 float length, bool looping, float &out);

// The state of a `type` word; none for an unknown word.
std::unique_ptr<State> create_state(vko::idstring type, StateMachine &machine);

} // namespace animation
