#pragma once

// The running copy of one state machine for one unit: which state plays in
// each segment with its run-time record, the per-segment mute counts, the
// instance's values of the machine's globals, the modifiers the playing
// states ask for, a play waiting for the running one, the trigger actions
// collected during the frame and the script object their callbacks go to.
// The machine definition is shared; everything that changes while a unit
// plays is here. The unit owns its instance and drives it once a frame:
// update, then the animator, then fire_triggers.

#include "animation/stateinstance.h"
#include "animation/trigger.h"
#include "animation/unittrigger.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace animation {

class AnimatableSet;
class AnimatedUnit;
class AnimationBlender;
class AnimationSet;
class Modifier;
class ModifierInstance;
class SceneModelAnimator;
class State;
class StateMachine;
class StateMachineInstance;

} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::StateMachineInstance, "StateMachineInstance", NoScriptBase);
}

namespace animation {

class StateMachineInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<StateMachineInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xd7f5ee61;
    VKO_SCRIPT_OBJECT(StateMachineInstance, push_cached_handle)

    // What the instance keeps of one modifier name the states have used.
    struct ModifierUse {
        enum Mode : int32_t { FORBID = 0, ALLOW = 1, FORCE = 2 };
        const Modifier *definition = nullptr;
        std::unique_ptr<ModifierInstance> instance;
        uint8_t applied = 0;
        int32_t use_count = 0;
        int32_t mode = ALLOW;
        uint8_t one_shot_given = 0;
        float one_shot_blend = 0;
        vko::idstring name;
    };

    // A play that waits for the running play or update to finish.
    struct PendingPlay {
        State *state = nullptr;
        float start_offset = 0;
        float delay = 0;
    };

    // An argument of the variadic setters as the script gave it: a number,
    // or a name (any other value the binding turns into a name).
    using Argument = std::variant<float, vko::idstring>;

    // The unit's instance, playing from its scene model's animator: the
    // machine's default states play at once (the first with blend 0) and the
    // animator's blender sends its animation keys to the trigger sink. An
    // animation of theirs that does not load raises, the blender cleared.
    StateMachineInstance(StateMachine &machine, AnimatedUnit &unit, SceneModelAnimator &animator);
    // An instance for no unit, over a blender of its own: triggers go to
    // `sink`, nothing plays until asked.
    StateMachineInstance(StateMachine &machine, AnimationSet &set, AnimationBlender &blender, Trigger &sink);
    // Resets the blender, drops the modifiers, takes the sink back from it.
    ~StateMachineInstance() override;
    StateMachineInstance(const StateMachineInstance &) = delete;
    StateMachineInstance &operator=(const StateMachineInstance &) = delete;

    bool is_kind_of(uint32_t type_id) const override
    {
        return type_id == TYPE_ID || CanHaveWeakPointer::is_kind_of(type_id);
    }

    // ---- the unit's frame
    // Nothing while disabled.
    void update(float dt);
    // Globals into the machine's variables, due transitions, modifiers,
    // the states' updates, then the play one of them asked for.
    void update_segments(float dt);
    // Runs the actions collected since the last call, in order; those they
    // fire wait for the next call. May delete the unit, and this instance.
    void fire_triggers();

    // ---- playing (empty names when disabled or refused)
    // The state that will play: it, a redirect target or the queued one.
    vko::idstring play(vko::idstring state);
    vko::idstring play_redirect(vko::idstring redirect);
    // The record of the first segment where the state is current; none.
    StateInstance *playing_record(const State &state) const;
    bool is_playing(vko::idstring state) const;

    // ---- speed and parameters of a playing state (nothing when it does not play)
    void set_speed(vko::idstring state, float speed);
    // speed x (1 - rate) + new x rate.
    void set_speed_soft(vko::idstring state, float speed, float rate);
    float get_speed(vko::idstring state) const;
    // Pairs (name, value).
    void set_parameter(vko::idstring state, std::span<const Argument> pairs);
    // The rate is the first argument when it is a number, else the last.
    void set_parameter_soft(vko::idstring state, std::span<const Argument> arguments);
    float get_parameter(vko::idstring state, vko::idstring name) const;
    void set_state_parameter(const State &state, vko::idstring name, float value);
    void set_state_parameter_soft(const State &state, vko::idstring name, float value, float blend);

    // ---- globals ("[StateMachine] No global named " for an unknown one)
    // Pairs (name, value).
    void set_global(std::span<const Argument> pairs);
    // The rate is the first argument when it is a number, else the last.
    void set_global_soft(std::span<const Argument> arguments);
    float get_global(vko::idstring name) const { return global_value(name); }
    void set_global_value(vko::idstring name, float value);
    void blend_global_value(vko::idstring name, float value, float blend);
    float global_value(vko::idstring name) const;

    // ---- segments by name: an unknown one logs once and answers as an empty one
    int32_t segment_index(vko::idstring name) const;
    vko::idstring segment_state(vko::idstring segment) const;
    State *segment_state_object(vko::idstring segment) const;
    float segment_real_time(vko::idstring segment) const;
    float segment_relative_time(vko::idstring segment) const;
    bool segment_muted(vko::idstring segment) const;
    void stop_segment(vko::idstring segment);
    // By index: the state there leaves for no state.
    void stop_segment(int32_t segment);
    // A count going from 0 to 1 mutes the state playing there; back to 0
    // unmutes it.
    void mute_segment(int32_t segment);
    void unmute_segment(int32_t segment);
    // Every segment stopped, then the blender cleared.
    void reset();
    // The blender's animations and every record at that relative time, no
    // trigger fired on the way.
    void set_animation_time_all(float t);
    void set_animation_time_all_segments(float t) { set_animation_time_all(t); }

    // ---- states by name
    State *find_state(vko::idstring name) const;
    // "[StateMachine] No state <s> in machine <m> in unit <u>".
    void report_missing_state(vko::idstring name) const;
    // find_state, reporting a missing one.
    State *reported_state(vko::idstring name) const;
    // Whether the path ("a/b") begins the state's group path; an unknown
    // state raises "State not found '<s>' in machine '<m>'".
    bool state_in_group(vko::idstring state, const std::string &group_path) const;
    int32_t state_name_to_index(vko::idstring name) const;
    // None, with an ERR line, for an index outside the machine's list.
    std::optional<vko::idstring> index_to_state_name(int32_t index) const;

    // ---- modifiers
    // The record of that name, made on first use (without a definition when
    // the animatable set has no such modifier).
    ModifierUse &modifier_use(vko::idstring name);
    bool modifier_active(const ModifierUse &use) const;
    void force_modifier(vko::idstring name) { modifier_use(name).mode = ModifierUse::FORCE; }
    void allow_modifier(vko::idstring name) { modifier_use(name).mode = ModifierUse::ALLOW; }
    void forbid_modifier(vko::idstring name) { modifier_use(name).mode = ModifierUse::FORBID; }
    // None when the animatable set has no such modifier.
    ModifierInstance *get_modifier(vko::idstring name) { return modifier_use(name).instance.get(); }
    // The blend of the next time the modifier is added or removed.
    void set_modifier_blend(vko::idstring name, float seconds);
    // The active ones, in use-record order.
    std::vector<vko::idstring> enabled_modifiers() const;

    // ---- unblock exemptions (made and cleared by trigger actions)
    void unblock(vko::idstring state, std::vector<vko::idstring> group_path);
    // A recorded path that begins the given one.
    bool is_unblocked(vko::idstring state, const std::vector<vko::idstring> &group_path) const;
    void clear_unblocks(vko::idstring state);

    // ---- flags and the rest
    bool enabled() const { return _enabled != 0; }
    void set_enabled(bool on) { _enabled = on ? 1 : 0; }
    bool blocking_disabled() const { return _disable_blocking != 0; }
    void set_disable_blocking(bool on) { _disable_blocking = on ? 1 : 0; }
    void set_disable_exit_keys(bool on) { disable_exit_keys = on ? 1 : 0; }
    void set_callback_object(const vko::ScriptRef &object) { _callback_object = object; }
    const vko::ScriptRef &callback_object() const { return _callback_object; }
    StateMachine &state_machine() const { return *machine; }
    bool root_blending() const;
    void set_root_blending(bool on);
    // False, and nothing set, for an object the animatable set has no bone of.
    bool instant_blending(vko::idstring object) const;
    void set_instant_blending(vko::idstring object, bool on);
    // The unit's name; empty without a unit.
    std::string unit_name() const;

    // ---- play bookkeeping of the machine's play and redirect
    bool in_play() const { return _in_play != 0; }
    void set_in_play(bool on) { _in_play = on ? 1 : 0; }
    // Holds the in-play flag for a play or an update and clears it however
    // that ends: a script error raised inside would otherwise leave every
    // later play of the instance queued as pending, never run.
    class InPlayScope {
    public:
        explicit InPlayScope(StateMachineInstance &instance) : _instance(instance) { _instance.set_in_play(true); }
        ~InPlayScope() { _instance.set_in_play(false); }
        InPlayScope(const InPlayScope &) = delete;
        InPlayScope &operator=(const InPlayScope &) = delete;

    private:
        StateMachineInstance &_instance;
    };
    PendingPlay &pending_play() { return _pending; }
    // Cleared by the first play.
    bool first_play() const { return _first_play != 0; }
    void clear_first_play() { _first_play = 0; }
    // Nesting of plays and redirects run inside one another.
    int32_t &play_depth() { return _play_depth; }
    // Set while a due switch plays the state a redirect chose for itself;
    // the play it starts takes it, so no later play sees it.
    bool take_settled_redirect() { return std::exchange(_settled_redirect, uint8_t{0}) != 0; }

    // Fired actions waiting for fire_triggers, in firing order.
    std::vector<TriggerAction> collected_actions;
    AnimatedUnit *unit = nullptr; // whose objects snapshots capture and modifiers move
    UnitTrigger unit_trigger;
    AnimationSet *animation_set;
    const AnimatableSet *animatable_set;
    AnimationBlender *blender;
    StateMachine *machine;
    Trigger *trigger_sink; // the unit trigger, or a test's receiver
    std::vector<State *> current_states;
    std::vector<StateInstance> state_instances; // sized once: never moved afterwards
    std::vector<int32_t> mute_counts;
    std::vector<std::unique_ptr<ModifierUse>> modifier_uses; // in order of first use
    std::vector<std::pair<int32_t, float>> globals;          // (variable index, value) in the machine's order
    uint8_t disable_exit_keys = 0;

private:
    void size_arrays();
    void play_default_states();
    // A due switch or exit of the state playing there becomes a play; an
    // exit with nothing playing below stays and says why.
    void run_due_transition(size_t segment);
    // Adds the modifiers that became active to the blender, takes the others out.
    void apply_modifier_uses();
    // The global's slot; none, logged, for an unknown name.
    float *global_slot(vko::idstring name) const;
    const StateInstance *segment_record(vko::idstring segment) const;

    uint8_t _in_play = 0;
    PendingPlay _pending;
    uint8_t _disable_blocking = 0;
    uint8_t _settled_redirect = 0;
    uint8_t _first_play = 1;
    uint8_t _enabled = 1;
    int32_t _play_depth = 0;
    vko::ScriptRef _callback_object;
    std::map<vko::idstring, std::vector<std::vector<vko::idstring>>> _unblocks;
};

} // namespace animation
