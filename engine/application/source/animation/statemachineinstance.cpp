/*
 * Keeps the running side of a state machine: for each segment, the state playing there, its record
 * and its mute count, in three arrays that share one index. Starting a state is handed to the
 * machine, which gets this instance as an argument, while stopping, muting, speeds, parameters and
 * globals are handled here. A frame copies the globals into the machine's expression, runs
 * transitions that are due, applies modifier changes to the blender, then updates the playing
 * states. Setters for globals and modifier blends only store values, which the next frame picks
 * up. Collected trigger actions run separately, when fire_triggers is called.
 */
#include "animation/statemachineinstance.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "animation/animationblender.h"
#include "animation/animationmanager.h"
#include "animation/animationset.h"
#include "animation/directorytree.h"
#include "animation/modifier.h"
#include "animation/offsetanimationmodifier.h"
#include "animation/scenemodelanimator.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/expression.h"

#include <cfloat>
#include <ostream>

namespace animation {

namespace {

const float *number_of(const StateMachineInstance::Argument &argument)
{
    return std::get_if<float>(&argument);
}

// Lets a caller pass mixed arguments without a type check of its own; a real 0 and a misplaced
// name come out the same, so use number_of where the difference matters.
float number(const StateMachineInstance::Argument &argument)
{
    const float *value = number_of(argument);
    return value ? *value : 0.0f; // a name where a number goes reads as 0
}

vko::idstring name_of(const StateMachineInstance::Argument &argument)
{
    const vko::idstring *name = std::get_if<vko::idstring>(&argument);
    return name ? *name : vko::idstring();
}

// old x (1 - rate) + value x rate.
float blend(float old, float value, float rate)
{
    return old * (1 - rate) + value * rate;
}

// The rate of a soft setter and the pairs around it: `at` is where the rate
// stands when it is a number there, else it is the last argument.
struct SoftArguments {
    float rate = 0;
    std::span<const StateMachineInstance::Argument> pairs;
};

// Both (0.5, a, 3) and (a, 3, 0.5) give rate 0.5 and the pair (a, 3). The last argument is taken
// as the rate unchecked: (a, 3) gives rate 3 and a lone name, so no pair is applied. The returned
// span views the caller's arguments and must not outlive them.
SoftArguments split_soft(std::span<const StateMachineInstance::Argument> arguments)
{
    if (arguments.empty())
        return {};
    if (number_of(arguments.front()))
        return {number(arguments.front()), arguments.subspan(1)};
    return {number(arguments.back()), arguments.first(arguments.size() - 1)};
}

// Each (name, value) pair, in order; an odd last name goes without a value.
template <class Apply> void for_pairs(std::span<const StateMachineInstance::Argument> pairs, Apply apply)
{
    // Testing i + 1 against the size, rather than i against size - 1, keeps an empty span from
    // wrapping around. With three arguments, i = 0 runs and i = 2 stops, as 3 < 3 fails.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
        apply(name_of(pairs[i]), number(pairs[i + 1]));
}

// An offset instance ends itself when the blender lets go of it, which the
// record that owns it cannot allow; offset states hand the blender their own.
bool blender_may_hold(const StateMachineInstance::ModifierUse &use)
{
    return use.instance != nullptr && dynamic_cast<const OffsetAnimationModifierInstance *>(use.instance.get()) == nullptr;
}

// The path (a, b, c) begins with (a, b) but not with (b). An empty prefix fits every path.
bool path_begins(const std::vector<vko::idstring> &path, const std::vector<vko::idstring> &prefix)
{
    // The sizes are compared first because this form of std::equal reads as many elements of path
    // as prefix has, and would run past the end of a shorter path.
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

} // namespace

StateMachineInstance::StateMachineInstance(StateMachine &owner, AnimatedUnit &animated_unit,
                                           SceneModelAnimator &animator)
    : unit(&animated_unit), animation_set(&animator.animation_set()),
      animatable_set(animator.animation_set().animatable_set()), blender(&animator.blender()), machine(&owner),
      trigger_sink(&unit_trigger)
{
    // A unit that cannot have weak pointers leaves unit_trigger unbound.
    if (auto *object = dynamic_cast<vko::CanHaveWeakPointer *>(&animated_unit))
        unit_trigger.bind(*object, animated_unit, *this);
    size_arrays();
    try {
        play_default_states();
    } catch (...) { // a first state whose animation does not load: the blender keeps nothing of this instance
        // The destructor does not run for an object whose constructor throws, so the clearing it
        // would do has to happen here.
        blender->clear();
        throw;
    }
    // Set last, so that a constructor that throws has not left the blender pointing at a sink that
    // dies with this object.
    blender->set_trigger_receiver(trigger_sink);
}

// Works on a set and a blender without a unit. It plays no default states and leaves the blender's
// trigger receiver as it is; the sink is only remembered, so that the destructor can tell whether
// the receiver is its own.
StateMachineInstance::StateMachineInstance(StateMachine &owner, AnimationSet &set, AnimationBlender &animation_blender,
                                           Trigger &sink)
    : animation_set(&set), animatable_set(set.animatable_set()), blender(&animation_blender), machine(&owner),
      trigger_sink(&sink)
{
    size_arrays();
}

StateMachineInstance::~StateMachineInstance()
{
    // The blender was given raw pointers to instances owned by modifier_uses, so it has to let go
    // of them before the records are destroyed.
    blender->clear();
    modifier_uses.clear();
    // Another receiver may have been set since; only this instance's own sink is taken out.
    if (blender->trigger_receiver() == trigger_sink)
        blender->set_trigger_receiver(nullptr);
}

void StateMachineInstance::size_arrays()
{
    const size_t segments = machine->segment_names().size();
    current_states.assign(segments, nullptr);
    state_instances.assign(segments, StateInstance(this));
    mute_counts.assign(segments, 0);
    // Each instance starts from the machine's values and then changes its own copies. Entries are
    // appended, so a second call would double them.
    for (const StateMachine::Global &global : machine->globals())
        globals.emplace_back(global.variable, global.value);
}

void StateMachineInstance::play_default_states()
{
    // The states start in the order the machine lists them, and a name that gives no state is
    // skipped without stopping the rest.
    for (const vko::idstring name : machine->default_states())
        if (State *state = reported_state(name))
            machine->play_state(*this, state, 0, 0);
}

// ---- the unit's frame

void StateMachineInstance::update(float dt)
{
    if (enabled())
        update_segments(dt);
}

void StateMachineInstance::update_segments(float dt)
{
    vko::Expression &expression = machine->expression();
    // The expression belongs to the machine, not to this instance, so the values are written again
    // every frame before anything evaluates it. A global is a single number and fills all three
    // components.
    for (const auto &[variable, value] : globals)
        expression.value(variable) = vko::Vector3(value, value, value);
    // The slot is looked at again on each turn, since a transition in an earlier segment may have
    // changed what plays in a later one.
    for (size_t s = 0; s < current_states.size(); ++s)
        if (current_states[s])
            run_due_transition(s);
    apply_modifier_uses();
    {
        InPlayScope in_play(*this);
        // Emptied before the pass, so that what is found afterwards was asked for while these
        // states were updating. Such a request waits until the loop is over, and there is one
        // slot, so at most one state is started from it.
        _pending = {};
        for (size_t s = 0; s < current_states.size(); ++s)
            if (State *state = current_states[s])
                state->update(state_instances[s], dt);
    }
    if (_pending.state) {
        State *next = _pending.state;
        // Cleared before the call, so that the request is not still standing while its own state
        // is being started.
        _pending = {};
        machine->play_state(*this, next, 0, 0);
    }
}

// Does at most one thing for a segment per call: a switch or a start of the next state comes
// first, and an exit is looked at only when neither is due.
void StateMachineInstance::run_due_transition(size_t segment)
{
    State *state = current_states[segment];
    const StateInstance &si = state_instances[segment];
    if (si.switch_ready || si.start_next) {
        // A switch that is ready wins over the next state when both are set.
        State *next = si.switch_ready ? si.pending_target : si.next_state;
        const bool exit = si.start_next != 0;
        const uint8_t blocking = _disable_blocking;
        if (exit)
            _disable_blocking = 1; // a state's own exit is never blocked
        // Both this and _disable_blocking are meant for this one play_state call, so they are put
        // back right after it.
        _settled_redirect = si.switch_ready ? si.pending_settled : 0;
        machine->play_state(*this, next, 0, si.transition_argument);
        _disable_blocking = blocking;
        _settled_redirect = 0;
        return;
    }
    if (!si.exit)
        return;
    const int32_t first = state->segments.front();
    // An exit needs something playing in a segment with a lower index. For a state whose first
    // segment is 2, segments 0 and 1 are checked; for one that starts at 0 the loop never runs, so
    // it keeps playing and the warning is written.
    for (int32_t lower = 0; lower < first; ++lower)
        if (current_states[size_t(lower)]) {
            stop_segment(first);
            return;
        }
    vko::WRN << "[AnimationStateMachine] Cannot exit from " << state->name.s()
             << " because there is no lower state playing." << std::endl;
}

// Compares what each modifier should be now with what was last applied, and touches the blender
// only on a change. A use count that goes from 0 to 1 and back to 0 between two calls therefore
// has no effect.
void StateMachineInstance::apply_modifier_uses()
{
    for (const std::unique_ptr<ModifierUse> &use : modifier_uses) {
        const bool active = modifier_active(*use);
        const float blend = use->one_shot_given ? use->one_shot_blend : ModifierInstance::DEFAULT_BLEND;
        // Dropped even when nothing changes below, so a one-shot blend counts for a single pass
        // and cannot leak into a later change.
        use->one_shot_given = 0;
        if (active == (use->applied != 0))
            continue;
        // Recorded before the check below, so a modifier the blender may not hold still counts as
        // handled and is not taken up again next frame.
        use->applied = active ? 1 : 0;
        if (!blender_may_hold(*use))
            continue;
        if (active) {
            // The same instance is used again each time the modifier is turned on, so it is reset
            // before the blender gets it.
            use->instance->reset();
            blender->add_modifier(use->instance.get(), blend, false);
        } else {
            // Its own instance only: an offset state may run another of the same definition.
            use->instance->disable(blend);
        }
    }
}

void StateMachineInstance::fire_triggers()
{
    if (collected_actions.empty())
        return;
    // Actions fired while these run wait for the next call.
    const std::vector<TriggerAction> actions = std::move(collected_actions);
    collected_actions.clear();
    for (const TriggerAction &action : actions)
        if (!unit_trigger.execute(action))
            return; // the unit is gone, and this instance with it: the rest is dropped
}

// ---- playing

vko::idstring StateMachineInstance::play(vko::idstring name)
{
    if (!enabled())
        return {};
    State *state = reported_state(name);
    if (state == nullptr)
        return {};
    State *played = machine->play_state(*this, state, 0, 0);
    return played ? played->name : vko::idstring();
}

vko::idstring StateMachineInstance::play_redirect(vko::idstring redirect)
{
    if (!enabled())
        return {};
    State *played = machine->redirect_state(*this, redirect, 0, 0);
    return played ? played->name : vko::idstring();
}

// Finds the first segment that holds this state and gives its record, or null when it is not
// playing. Records belong to segments, not states, so do not keep the pointer across a transition:
// the same record then serves whatever plays there next.
StateInstance *StateMachineInstance::playing_record(const State &state) const
{
    for (size_t s = 0; s < current_states.size(); ++s)
        if (current_states[s] == &state)
            return const_cast<StateInstance *>(&state_instances[s]);
    return nullptr;
}

bool StateMachineInstance::is_playing(vko::idstring name) const
{
    const State *state = machine->state(name);
    // Only the state's first segment is asked, unlike playing_record, which searches them all.
    // Every state must therefore have at least one segment.
    return state != nullptr && current_states[size_t(state->segments.front())] == state;
}

// ---- speed and parameters

void StateMachineInstance::set_speed(vko::idstring name, float speed)
{
    if (const State *state = reported_state(name))
        if (StateInstance *si = playing_record(*state))
            state->set_speed(*si, speed);
}

// Moves from the speed the record has now, so repeated calls close in on the target: from 1
// towards 2 at rate 0.25 gives 1.25, then 1.4375. A state that is not playing is left alone.
void StateMachineInstance::set_speed_soft(vko::idstring name, float speed, float rate)
{
    if (const State *state = reported_state(name))
        if (StateInstance *si = playing_record(*state))
            state->set_speed(*si, blend(si->speed, speed, rate));
}

float StateMachineInstance::get_speed(vko::idstring name) const
{
    const State *state = find_state(name);
    const StateInstance *si = state ? playing_record(*state) : nullptr;
    return si ? si->speed : 0.0f;
}

// Values go into the record of the playing state, so setting them before the state plays does
// nothing.
void StateMachineInstance::set_parameter(vko::idstring name, std::span<const Argument> pairs)
{
    const State *state = reported_state(name);
    if (state == nullptr)
        return;
    for_pairs(pairs, [&](vko::idstring parameter, float value) { set_state_parameter(*state, parameter, value); });
}

void StateMachineInstance::set_parameter_soft(vko::idstring name, std::span<const Argument> arguments)
{
    const State *state = reported_state(name);
    if (state == nullptr || arguments.empty())
        return;
    // The rate goes second, right after the state, when it is a number.
    const SoftArguments soft = split_soft(arguments);
    for_pairs(soft.pairs, [&](vko::idstring parameter, float value) {
        set_state_parameter_soft(*state, parameter, value, soft.rate);
    });
}

// Returns 0 when the state is unknown or not playing, which cannot be told from a parameter that
// is 0.
float StateMachineInstance::get_parameter(vko::idstring name, vko::idstring parameter) const
{
    const State *state = find_state(name);
    const StateInstance *si = state ? playing_record(*state) : nullptr;
    return si ? si->get_parameter(machine->expression().variable_index(parameter.s())) : 0.0f;
}

void StateMachineInstance::set_state_parameter(const State &state, vko::idstring name, float value)
{
    if (StateInstance *si = playing_record(state))
        si->set_parameter(machine->expression().variable_index(name.s()), value);
}

void StateMachineInstance::set_state_parameter_soft(const State &state, vko::idstring name, float value, float rate)
{
    if (StateInstance *si = playing_record(state)) {
        const int32_t variable = machine->expression().variable_index(name.s());
        si->set_parameter(variable, blend(si->get_parameter(variable), value, rate));
    }
}

// ---- globals

float *StateMachineInstance::global_slot(vko::idstring name) const
{
    const int32_t variable = machine->expression().variable_index(name.s());
    // The check for a negative index keeps an unknown name from matching an entry that was itself
    // stored with a negative index.
    for (const auto &global : globals)
        if (global.first == variable && variable >= 0)
            return const_cast<float *>(&global.second);
    vko::ERR << "[StateMachine] No global named " << name.s() << std::endl;
    return nullptr;
}

void StateMachineInstance::set_global(std::span<const Argument> pairs)
{
    for_pairs(pairs, [&](vko::idstring name, float value) { set_global_value(name, value); });
}

void StateMachineInstance::set_global_soft(std::span<const Argument> arguments)
{
    const SoftArguments soft = split_soft(arguments);
    for_pairs(soft.pairs, [&](vko::idstring name, float value) { blend_global_value(name, value, soft.rate); });
}

// Changes this instance's copy; expressions see it after the next update_segments has written it
// out.
void StateMachineInstance::set_global_value(vko::idstring name, float value)
{
    if (float *slot = global_slot(name))
        *slot = value;
}

void StateMachineInstance::blend_global_value(vko::idstring name, float value, float rate)
{
    if (float *slot = global_slot(name))
        *slot = blend(*slot, value, rate);
}

float StateMachineInstance::global_value(vko::idstring name) const
{
    const float *slot = global_slot(name);
    return slot ? *slot : 0.0f;
}

// ---- segments

int32_t StateMachineInstance::segment_index(vko::idstring name) const
{
    return machine->segment_id(name);
}

// A record stays in its array after its state stops, so the slot is checked too; otherwise the
// time getters would return values left by a state that is gone.
const StateInstance *StateMachineInstance::segment_record(vko::idstring segment) const
{
    const int32_t s = segment_index(segment);
    return s >= 0 && current_states[size_t(s)] ? &state_instances[size_t(s)] : nullptr;
}

vko::idstring StateMachineInstance::segment_state(vko::idstring segment) const
{
    const State *state = segment_state_object(segment);
    return state ? state->name : vko::idstring();
}

State *StateMachineInstance::segment_state_object(vko::idstring segment) const
{
    const int32_t s = segment_index(segment);
    return s >= 0 ? current_states[size_t(s)] : nullptr;
}

float StateMachineInstance::segment_real_time(vko::idstring segment) const
{
    const StateInstance *si = segment_record(segment);
    return si ? si->real_time : 0.0f;
}

float StateMachineInstance::segment_relative_time(vko::idstring segment) const
{
    const StateInstance *si = segment_record(segment);
    return si ? si->relative_time : 0.0f;
}

bool StateMachineInstance::segment_muted(vko::idstring segment) const
{
    const int32_t s = segment_index(segment);
    return s >= 0 && mute_counts[size_t(s)] > 0;
}

void StateMachineInstance::stop_segment(vko::idstring segment)
{
    const int32_t s = segment_index(segment);
    if (s >= 0)
        stop_segment(s);
}

// Takes an index that must be in range; the overload by name does that check. Stopping an empty
// segment does nothing.
void StateMachineInstance::stop_segment(int32_t segment)
{
    const size_t s = size_t(segment);
    State *playing = current_states[s];
    if (playing == nullptr)
        return;
    // The state leaves while it still holds the slot; emptying the slot first would show the
    // segment as free during leave.
    playing->leave(state_instances[s], nullptr);
    current_states[s] = nullptr;
}

// Mutes are counted, so several callers can mute one segment: after two mutes, one unmute brings
// the count to 1 and the segment stays muted, and the second brings it to 0. The count moves even
// when nothing plays.
void StateMachineInstance::mute_segment(int32_t segment)
{
    const size_t s = size_t(segment);
    State *playing = current_states[s];
    if (++mute_counts[s] == 1 && playing && !state_instances[s].muted)
        playing->mute(state_instances[s]);
}

// Each call must answer an earlier mute_segment. An extra one takes the count below 0, and the
// next mute would then not reach 1 and would not mute.
void StateMachineInstance::unmute_segment(int32_t segment)
{
    const size_t s = size_t(segment);
    State *playing = current_states[s];
    if (--mute_counts[s] == 0 && playing && state_instances[s].muted)
        playing->unmute(state_instances[s]);
}

void StateMachineInstance::reset()
{
    for (size_t s = 0; s < current_states.size(); ++s)
        stop_segment(int32_t(s));
    blender->clear();
}

// Every record is set, also those of empty segments. The trigger time moves along with the
// relative time, so the jump leaves no gap between them; real_time is not changed.
void StateMachineInstance::set_animation_time_all(float t)
{
    blender->set_time_all(t);
    for (StateInstance &si : state_instances) {
        si.relative_time = t;
        si.previous_trigger_time = t;
    }
}

// ---- states by name

State *StateMachineInstance::find_state(vko::idstring name) const
{
    return machine->state(name);
}

State *StateMachineInstance::reported_state(vko::idstring name) const
{
    return machine->state(name, unit_name());
}

void StateMachineInstance::report_missing_state(vko::idstring name) const
{
    machine->report_missing_state(name, unit_name());
}

// A state in group (a, b) is also in (a). An unknown state throws instead of returning false, so a
// misspelt name is not taken for a state outside the group.
bool StateMachineInstance::state_in_group(vko::idstring name, const std::string &group_path) const
{
    const State *state = find_state(name);
    if (state == nullptr)
        throw vko::ErrorWithCStack("State not found '" + name.s() + "' in machine '" + machine->name().s() + "'");
    return path_begins(state->_group, split_path(group_path));
}

int32_t StateMachineInstance::state_name_to_index(vko::idstring name) const
{
    return machine->state_name_to_index(name);
}

std::optional<vko::idstring> StateMachineInstance::index_to_state_name(int32_t index) const
{
    // The sign is tested before the cast, since a negative index would turn into a huge size_t.
    if (index < 0 || size_t(index) >= machine->state_names().size()) {
        vko::ERR << "[StateMachine] State index " << index << " out of range in machine " << machine->name().s()
                 << std::endl;
        return std::nullopt;
    }
    return machine->index_to_state_name(index);
}

// ---- modifiers

StateMachineInstance::ModifierUse &StateMachineInstance::modifier_use(vko::idstring name)
{
    for (const std::unique_ptr<ModifierUse> &use : modifier_uses)
        if (use->name == name)
            return *use;
    auto use = std::make_unique<ModifierUse>();
    use->name = name;
    use->definition = AnimationManager::instance()->modifier(animatable_set, name);
    if (use->definition)
        use->instance = use->definition->create_instance(this);
    modifier_uses.push_back(std::move(use));
    return *modifier_uses.back();
}

// FORCE is active whatever the use count; ALLOW needs a count above 0; any other mode is inactive.
bool StateMachineInstance::modifier_active(const ModifierUse &use) const
{
    return use.mode == ModifierUse::FORCE || (use.mode == ModifierUse::ALLOW && use.use_count > 0);
}

// The time applies to the next pass over the modifiers, whether or not this one changes then. Of
// several calls before that pass, the last counts.
void StateMachineInstance::set_modifier_blend(vko::idstring name, float seconds)
{
    ModifierUse &use = modifier_use(name);
    use.one_shot_given = 1;
    use.one_shot_blend = seconds;
}

// Lists what is active by mode and count at this moment, in order of first use, including changes
// the blender has not been given yet.
std::vector<vko::idstring> StateMachineInstance::enabled_modifiers() const
{
    std::vector<vko::idstring> names;
    for (const std::unique_ptr<ModifierUse> &use : modifier_uses)
        if (modifier_active(*use))
            names.push_back(use->name);
    return names;
}

// ---- unblock exemptions

void StateMachineInstance::unblock(vko::idstring state, std::vector<vko::idstring> group_path)
{
    _unblocks[state].push_back(std::move(group_path));
}

bool StateMachineInstance::is_unblocked(vko::idstring state, const std::vector<vko::idstring> &group_path) const
{
    const auto found = _unblocks.find(state);
    if (found == _unblocks.end())
        return false;
    // The recorded path is the prefix here: with (a) recorded, (a, b) is unblocked, but (a, b)
    // recorded does not unblock (a). An empty recorded path unblocks every group.
    for (const std::vector<vko::idstring> &recorded : found->second)
        if (path_begins(group_path, recorded))
            return true;
    return false;
}

void StateMachineInstance::clear_unblocks(vko::idstring state)
{
    _unblocks.erase(state);
}

// ---- flags and the rest

bool StateMachineInstance::root_blending() const
{
    return blender->root_blending();
}

void StateMachineInstance::set_root_blending(bool on)
{
    blender->set_root_blending(on);
}

// A name that matches no bone reads as false here, and the setter ignores it.
bool StateMachineInstance::instant_blending(vko::idstring object) const
{
    const int32_t bone = animatable_set->find_bone_index(object);
    return bone >= 0 && blender->instant(bone);
}

void StateMachineInstance::set_instant_blending(vko::idstring object, bool on)
{
    const int32_t bone = animatable_set->find_bone_index(object);
    if (bone >= 0)
        blender->set_instant(bone, on);
}

std::string StateMachineInstance::unit_name() const
{
    return unit ? unit->name().s() : std::string();
}

} // namespace animation
