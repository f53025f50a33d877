// The run time of states: how a playing state advances in its segment,
// when and how it may be left, and what each kind plays in the blender.

#include "animation/animation.h"
#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/random.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>

namespace animation {

namespace {

// The line the wanted-transition check reports, as the data tools expect.
constexpr int WANTS_TRANSITION_LINE = 955;

// trunc(state x count x 2^-32) of one generator step, in whole numbers.
size_t random_index(size_t count)
{
    // The 64-bit product keeps the full range and the shift keeps its whole part: a state of half
    // the 32-bit range with a count of 3 gives 1.5, so index 1. The result stays below the count,
    // except that a count of 0 gives 0.
    return static_cast<size_t>((uint64_t{vko::random_next_state()} * count) >> 32);
}

} // namespace

// An address with all bits set, distinct from null and from any real state. It may only be
// compared, so code that takes a source state must test for it before reading through the pointer.
const State *exit_marker()
{
    return reinterpret_cast<const State *>(~uintptr_t{0});
}

// The records are compared by address, not by content: a record of its own that equals the default
// still counts. A null target has none.
bool State::has_own_transition_to(const State *target) const
{
    // The root of the group tree stands for the default record.
    const Transition *found = target ? &transition_to(target) : nullptr;
    return found && found != &transitions.default_transition && found != &transitions.to_groups.root_data();
}

// The order decides: a block on the target's group wins over everything, then a record for the
// target's name, then the default. A named record that does not block therefore lifts a default
// block, but not a group's.
bool State::is_blocked_for(const State *target) const
{
    if (target == nullptr)
        return transitions.default_transition.block != 0;
    if (transitions.to_groups.find(target->_group).block)
        return true;
    if (const Transition *named = transitions.transition(target->name))
        return named->block != 0;
    return transitions.default_transition.block != 0;
}

float State::blend_in_from(const State *source) const
{
    if (source == nullptr)
        return transitions.default_blend;
    // Must come before the last line, which reads the source state.
    if (source == exit_marker())
        return 0;
    return transitions.blend_from(*source);
}

// When both states share their first segment, the incoming state's blend-in is used, so that one
// fades out as the other fades in. On different segments this state's own transition decides. Both
// states need at least one segment.
float State::blend_toward(const State *next) const
{
    if (next == nullptr)
        return blend_out();
    if (next->segments.front() == segments.front())
        return next->blend_in_from(this);
    return transition_to(next).blend_out;
}

std::vector<vko::idstring> State::transition_names() const
{
    std::vector<vko::idstring> names;
    transitions.collect_targets(names);
    return names;
}

// The first flag is set when a scheduled switch falls due, the second when a state that does not
// loop nears its end and has a next state.
bool State::wants_transition(const StateInstance &si)
{
    return si.switch_ready || si.start_next;
}

State *State::transition_target(const StateInstance &si)
{
    VKO_ASSERT_AT(STATE_MACHINE_SOURCE, WANTS_TRANSITION_LINE, wants_transition(si), "");
    // A scheduled switch takes precedence over the exit chosen at the start when both flags are
    // set.
    return si.switch_ready ? si.pending_target : si.next_state;
}

// The delay is in seconds from now, while the stored time uses the machine's unit, as switch_clock
// does. At 1 s into a 3 s animation, a delay of 0.5 is stored as 1.5, or as 0.5 of the length on a
// relative machine.
void State::schedule_at(StateInstance &si, State *target, float delay, float extra) const
{
    si.pending_target = target;
    si.pending_settled = 0;
    si.switch_time = si.real_time + delay;
    if (machine->relative_time() && si.length > 0)
        si.switch_time /= si.length;
    si.transition_argument = extra;
}

// Without a trigger name or an accessor the value comes back unscaled. Otherwise the event's time
// is a fraction of the length: an event at 0.25 of a 2 s animation gives 0.25 on a relative
// machine and 0.5 s on any other.
float State::event_time(const StateInstance &si, vko::idstring trigger, float value) const
{
    const AnimationTriggerAccessor *accessor = trigger_accessor(si);
    if (trigger == vko::idstring() || accessor == nullptr)
        return value;
    float found = value; // an event it lacks: the attribute's value, scaled as the event's would be
    float at = 0;
    if (accessor->find(trigger, 0, FLT_MAX, at))
        found = at;
    return machine->relative_time() ? found : found * si.length;
}

bool State::is_ready(const StateInstance &si, const State *target) const
{
    const Transition &r = transition_to(target);
    float ready = event_time(si, r.ready_trigger, r.ready);
    float ready_end = event_time(si, r.ready_end_trigger, r.ready_end);
    // The comparison below is in seconds, so fractions are scaled first: 0.25 and 0.75 of 2 s open
    // the window from 0.5 s up to, but not including, 1.5 s.
    if (machine->relative_time()) {
        ready *= si.length;
        ready_end *= si.length;
    }
    // An end of zero or less means that the window does not close.
    return ready <= si.real_time && (ready_end <= 0 || si.real_time < ready_end);
}

bool State::is_held(const StateInstance &si, const State *target) const
{
    const Transition &r = transition_to(target);
    // Held until the animation has run through once. A state without length is not held, which
    // also avoids the division by zero.
    if (r.wait_for_end) {
        const bool held = si.length > 0 && si.real_time / si.length < 1;
        if (held)
            vko::INF << "At exit: delayed because of runtime / animation length < 1" << si.real_time << si.length
                     << std::endl;
        return held;
    }
    float block = r.time;
    // The event replaces the fixed time only if this kind of state has an accessor; otherwise the
    // record's time stands.
    if (r.time_trigger != vko::idstring()) {
        vko::INF << "time_trigger not empty";
        if (trigger_accessor(si)) {
            vko::INF << "finding time trigger";
            block = event_time(si, r.time_trigger, r.time);
        }
    }
    if (machine->relative_time()) {
        // Being exactly at the time is no longer held. With a block of 0.5 and a length of 2, the
        // hold ends at 1 s.
        const bool held = si.real_time < si.length * block;
        if (held)
            vko::INF << "delayed because of block_time * animation length > run time" << block << si.length
                     << si.real_time << std::endl;
        return held;
    }
    const bool held = block > si.real_time;
    if (held)
        vko::INF << "delayed because of block_time > run time" << block << si.real_time << std::endl;
    return held;
}

// Stores when the switch falls due; update compares it with switch_clock. Waiting for the end
// means leaving early enough for the blend to finish with the animation. That point is a fraction,
// so it is multiplied by the length where the clock runs in seconds.
void State::schedule_transition(StateInstance &si, State *target) const
{
    const Transition &r = transition_to(target);
    si.pending_target = target;
    si.pending_settled = 0;
    if (r.wait_for_end) {
        const float blend = si.next_state ? blend_toward(si.next_state) : blend_out();
        si.switch_time = end_fraction(si, blend);
        if (!machine->relative_time())
            si.switch_time *= si.length;
    } else {
        si.switch_time = event_time(si, r.time_trigger, r.time);
    }
    si.transition_argument = 0;
}

// Throws instead of returning null, so callers may use the result at once. The text is appended
// directly to the name and must bring its own leading space.
AnimationBase *State::find_animation(StateMachineInstance &owner, vko::idstring name, const char *missing_text)
{
    AnimationBase *found = owner.animation_set->animation(name);
    if (found == nullptr)
        throw vko::ErrorWithCStack("[AnimationStateMachine] Animation " + name.s() + missing_text);
    return found;
}

// The variables belong to the machine and are shared by its instances, so these values hold only
// until another instance writes its own. The number goes into all three components, whichever one
// an expression reads.
void State::write_parameters(const StateInstance &si) const
{
    for (const auto &[variable, value] : si.parameters)
        machine->expression().value(variable) = vko::Vector3(value, value, value);
}

float State::speed_value() const
{
    return machine->expression().evaluate_float(speed);
}

// The fraction at which a blend of the given seconds must start in order to finish at the end. For
// 0.5 s of a 2 s animation this is 0.75 at speed 1 and 0.5 at speed 2. Without a length it is 0,
// so the state is at its end on the first update.
float State::end_fraction(const StateInstance &si, float seconds) const
{
    return si.length > 0 ? 1 - seconds / si.length * si.speed : 0;
}

float State::switch_clock(const StateInstance &si) const
{
    if (!machine->relative_time())
        return si.real_time;
    // Real time is not reduced when a loop wraps, so this fraction grows past 1 and a switch can
    // be set for a later round.
    return si.length > 0 ? si.real_time / si.length : si.relative_time;
}

Trigger &State::sink(const StateInstance &si) const
{
    return *si.machine_instance->trigger_sink;
}

void State::init_instance(StateInstance &si) const
{
    // Replaces the whole instance except its owner, so derived kinds must call this first and set
    // length and custom data afterwards.
    si = StateInstance(si.machine_instance);
    si.start_frame = current_frame();
    si.parameters = parameters;
    si.speed = si.speed_multiplier * speed_value();
    if (exits.empty())
        return;
    // With a single unit no random number is drawn, which leaves the generator's sequence
    // untouched.
    const vko::idstring exit = exit_units() == 1 ? exits.front().name : exit_at(random_index(exit_units()));
    si.next_state = machine->state(exit);
    // An unknown exit is only logged. The next state stays null, so the state ends as one without
    // exits does.
    if (si.next_state == nullptr)
        vko::ERR << "[AnimationStateMachine] Exit " << exit.s() << " in " << name.s() << " not found." << std::endl;
}

// Needs the length from init_instance, since the offset in seconds becomes a fraction of it. The
// fraction is wrapped: an offset of 5 s into a 2 s animation at speed 1 gives 2.5 and so 0.5,
// while the real time keeps the full 5.
void State::enter(StateInstance &si, const State *, float start_offset) const
{
    StateMachineInstance &owner = *si.machine_instance;
    // Read before this state mutes any segments itself, so its own muting does not count here.
    si.muted = owner.mute_counts[size_t(segments.front())] > 0;
    if (!si.muted)
        trigger_keys.fire_enter(sink(si), true);
    float r = si.length > 0 ? si.speed / si.length * start_offset : 0;
    if (r >= 1)
        r -= std::floor(r);
    si.relative_time = r;
    si.real_time = start_offset;
    // Starting the window at the entry point keeps keys that lie before it from firing.
    si.previous_trigger_time = r;
    for (const int32_t segment : muted_segments)
        owner.mute_segment(segment);
    // A muted state leaves the modifier counts alone; unmute adds them later. That keeps the
    // counts balanced with leave.
    if (!si.muted)
        use_modifiers(owner, 1, BlendRule::BLEND_IN);
    si.transition_argument = 0;
}

void State::update(StateInstance &si, float dt) const
{
    // A state entered in this frame must not also advance in it.
    if (current_frame() == si.start_frame)
        dt = 0;
    if (!si.speed_fixed)
        si.speed = si.speed_multiplier * speed_value();
    // A one-key animation has no length to divide by: it is at its end.
    const float r = si.length > 0 ? dt / si.length * si.speed + si.relative_time : 1;
    // The window runs from the last fired point to the new time, so the old point has to be used
    // before it is overwritten below.
    if (!si.muted)
        trigger_keys.fire_window(si.previous_trigger_time, r, si.length, sink(si), true, trigger_accessor(si));
    si.relative_time = r;
    si.previous_trigger_time = r;
    si.real_time += si.speed * dt;
    // A due switch comes before looping and ending, and the return keeps this update from wrapping
    // the clock as well.
    if (si.pending_target && switch_clock(si) > si.switch_time) {
        si.switch_ready = 1;
        return;
    }
    if (loop) {
        if (r > 1 || si.length <= 0)
            loop_wrap(si); // once per update: a long frame catches up over the next ones
    } else if (si.next_state) {
        // Asks for the next state early by its blend time, so that the fade is over when the
        // animation ends.
        if (r > end_fraction(si, blend_toward(si.next_state)))
            si.start_next = 1;
    } else if (r > end_fraction(si, blend_out())) {
        si.exit = 1;
    }
}

// Subtracting 1 keeps the overshoot: 1.2 becomes 0.2, and a state without length goes from 1 to 0.
// The key window restarts at 0, so keys in the first 0.2 fire with the next update.
void State::loop_wrap(StateInstance &si) const
{
    si.previous_trigger_time = 0;
    si.relative_time -= 1;
    if (!si.muted)
        trigger_keys.fire_loop(sink(si), true);
}

void State::leave(StateInstance &si, const State *next) const
{
    StateMachineInstance &owner = *si.machine_instance;
    if (!owner.disable_exit_keys && !si.muted) {
        // The next state starts before the animation's end, so keys in the remaining stretch would
        // be lost; they are fired now, ahead of the exit keys.
        if (si.start_next)
            trigger_keys.fire_window(si.previous_trigger_time, 1, si.length, sink(si), true, trigger_accessor(si));
        trigger_keys.fire_exit(sink(si), true);
    }
    owner.blender->fade_out_layer(segments.front(), blend_toward(next));
    // Undoes, segment by segment, what enter muted; the counts rely on enter and leave being
    // paired.
    for (const int32_t segment : muted_segments)
        owner.unmute_segment(segment);
    if (!si.muted)
        use_modifiers(owner, -1, BlendRule::BLEND_OUT);
}

// Takes the modifiers back without a blend of their own. Neither this nor unmute tests the flag,
// so calls must alternate or the counts drift.
void State::mute(StateInstance &si) const
{
    use_modifiers(*si.machine_instance, -1, BlendRule::NONE);
    si.muted = 1;
}

void State::unmute(StateInstance &si) const
{
    use_modifiers(*si.machine_instance, 1, BlendRule::NONE);
    si.muted = 0;
}

// Entering with one modifier and one removed modifier adds 1 to the first count and takes 1 from
// the second; leaving does the reverse. A one-shot blend is stored only when the entry gives one
// for that direction, and plain muting stores none.
void State::use_modifiers(StateMachineInstance &owner, int32_t sign, BlendRule rule) const
{
    auto apply = [&](const ModifierEntry &entry, int32_t change) {
        StateMachineInstance::ModifierUse &use = owner.modifier_use(entry.name);
        use.use_count += change;
        const bool given = rule == BlendRule::BLEND_IN ? entry.blend_given : rule == BlendRule::BLEND_OUT && entry.blend_out_given;
        if (given) {
            use.one_shot_given = 1;
            use.one_shot_blend = rule == BlendRule::BLEND_IN ? entry.blend : entry.blend_out;
        }
    };
    for (const ModifierEntry &entry : modifiers)
        apply(entry, sign);
    for (const ModifierEntry &entry : remove_modifiers)
        apply(entry, -sign);
}

// Fixing the speed stops update from evaluating the speed expression again. The multiplier is
// applied once, here.
void State::set_speed(StateInstance &si, float value) const
{
    si.speed = si.speed_multiplier * value;
    si.speed_fixed = 1;
}

bool State::time_to_beat(const StateInstance &, vko::idstring, float &) const
{
    return false;
}

// Kinds without trigger events keep this null, which makes event_time fall back to the record's
// plain values.
const AnimationTriggerAccessor *State::trigger_accessor(const StateInstance &) const
{
    return nullptr;
}

std::vector<KeyEvent> beats_of(const AnimationBase &animation)
{
    std::vector<KeyEvent> events;
    const auto *file = dynamic_cast<const Animation *>(&animation);
    const EventList *beats = animation.beats();
    // Only animations read from a file have the blob that event names point into; other kinds, or
    // files without beats, give an empty list.
    if (file == nullptr || beats == nullptr)
        return events;
    const vko::InplaceBlob &blob = file->blob();
    for (const AnimationBlob::Event &event : beats->span(blob)) {
        const char *text = event.name.c_str(blob);
        events.push_back({event.time, vko::idstring(text ? text : "")});
    }
    return events;
}

// Gives the seconds to the next event of that name. Events must be in rising time order, because
// the first match at or after the current point is taken. At 0.25, an event at 0.75 of a 2 s
// animation at speed 1 is 1 s away.
bool time_to_key(const std::vector<KeyEvent> &events, vko::idstring name, float relative_time, float speed,
                 float length, bool looping, float &out)
{
    const KeyEvent *passed = nullptr;
    for (const KeyEvent &event : events) {
        if (event.name != name)
            continue;
        if (event.time >= relative_time) {
            out = (event.time - relative_time) / speed * length;
            return true;
        }
        if (passed == nullptr)
            passed = &event;
    }
    // The first event already passed is the next one after the wrap: from 0.8 to an event at 0.1
    // is 0.3 of the length, or 0.6 s for 2 s.
    if (looping && passed) {
        out = (1 - relative_time + passed->time) / speed * length;
        return true;
    }
    // On failure the output is not a wait: it is the passed event's fraction, or FLT_MAX if there
    // is no such event.
    out = passed && !looping ? passed->time : FLT_MAX;
    return false;
}

// Single animations.

AnimationBase *SingleState::pick_animation(StateMachineInstance &owner, const char *missing_text) const
{
    // Leaves before back() is called on an empty list; a failed lookup raises as for any other
    // name.
    if (animations.empty())
        return find_animation(owner, vko::idstring(), missing_text);
    float total = 0;
    for (const auto &entry : animations)
        total += entry.second;
    // A weighted draw: with weights 2 and 1, a draw of 1.5 takes the first animation and 2.5 the
    // second. The strict comparison below passes over a leading entry of weight 0 even when the
    // draw is 0.
    const float drawn = total * vko::random_float();
    // Stands if no running sum exceeds the draw, as when all weights are 0.
    vko::idstring chosen = animations.back().first;
    float sum = 0;
    for (const auto &[animation, weight] : animations) {
        sum += weight;
        if (sum > drawn) {
            chosen = animation;
            break;
        }
    }
    return find_animation(owner, chosen, missing_text);
}

void SingleState::init_instance(StateInstance &si) const
{
    // First, because it replaces the instance and would discard the length and custom data set
    // below.
    State::init_instance(si);
    auto custom = std::make_unique<SingleStateInstance>();
    custom->animation = AnimationReference(pick_animation(*si.machine_instance, " not found!"));
    // Copied, so that each playing instance has an accessor of its own.
    if (const SingleTriggerAccessor *events = custom->animation->trigger_accessor())
        custom->accessor = *events;
    si.length = custom->animation->length();
    si.set_custom(std::move(custom));
}

void SingleState::enter(StateInstance &si, const State *previous, float start_offset) const
{
    // Sets the relative time, which is turned back into seconds as the start position: 0.5 of a 2
    // s animation starts at 1 s.
    State::enter(si, previous, start_offset);
    auto &custom = *si.custom_as<SingleStateInstance>();
    AnimationBlender &blender = *si.machine_instance->blender;
    custom.blender_key = blender.play(segments.front(), *custom.animation.get(), blend_in_from(previous), 1,
                                      si.length * si.relative_time);
    AnimationInstance *played = blender.find_instance(custom.blender_key, custom.played);
    if (played == nullptr)
        return;
    if (si.speed != 1)
        played->set_speed(si.speed);
    // A muted state still plays in the blender, so that unmute can bring it back at the right
    // place.
    if (si.muted)
        played->mute(blend_out());
}

void SingleState::update(StateInstance &si, float dt) const
{
    State::update(si, dt);
    auto &custom = *si.custom_as<SingleStateInstance>();
    // Looked up on each update, because the blender may no longer have the instance; the state's
    // own clock runs on without it.
    AnimationInstance *played = si.played(custom.blender_key, custom.played);
    if (played == nullptr)
        return;
    played->set_speed(si.speed);
    // The flag makes the key fire once per entry, on the first update that sees full weight.
    if (!custom.full_blend_fired && played->fade().weight == 1.0f) {
        custom.full_blend_fired = 1;
        trigger_keys.fire_full_blend(sink(si), true);
    }
}

// The state's clock and the blender's instance each keep a time, so both must wrap together or
// they would drift apart.
void SingleState::loop_wrap(StateInstance &si) const
{
    State::loop_wrap(si);
    auto *custom = si.custom_as<SingleStateInstance>();
    if (AnimationInstance *played = si.played(custom->blender_key, custom->played))
        played->wrap();
}

void SingleState::mute(StateInstance &si) const
{
    State::mute(si);
    auto *custom = si.custom_as<SingleStateInstance>();
    if (AnimationInstance *played = si.played(custom->blender_key, custom->played))
        played->mute(blend_out());
}

void SingleState::unmute(StateInstance &si) const
{
    State::unmute(si);
    auto *custom = si.custom_as<SingleStateInstance>();
    if (AnimationInstance *played = si.played(custom->blender_key, custom->played))
        played->unmute(blend_in());
}

// Needs an instance set up by init_instance, as the custom data is used without a test. The beats
// are read again on each call.
bool SingleState::time_to_beat(const StateInstance &si, vko::idstring beat, float &out) const
{
    const auto *custom = si.custom_as<SingleStateInstance>();
    return time_to_key(beats_of(*custom->animation.get()), beat, si.relative_time, si.speed, si.length, loop != 0,
                       out);
}

const AnimationTriggerAccessor *SingleState::trigger_accessor(const StateInstance &si) const
{
    const auto *custom = si.custom_as<SingleStateInstance>();
    // Null until init_instance has attached the custom data.
    return custom ? &custom->accessor : nullptr;
}

void EmptyState::init_instance(StateInstance &si) const
{
    State::init_instance(si);
    // There is no animation to take a length from, so the state's own is used; at 0 the state
    // would be at its end on the first update.
    si.length = length;
}

} // namespace animation
