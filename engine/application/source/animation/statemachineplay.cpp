// How a request to play a state is checked against the states already
// playing and turned into a switch now or a scheduled one, and how
// redirects pick their targets. The machine does this for every instance,
// which holds all that changes.

#include "animation/statemachine.h"

#include "animation/animationblender.h"
#include "animation/statemachineinstance.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cfloat>
#include <cmath>
#include <ostream>

namespace animation {

namespace {

// The invalid-sync check is known by its text and source only.
constexpr int INVALID_SYNC_LINE = 0;
constexpr char INVALID_SYNC_CHECK[] =
    "redirect_data.sync_type == RedirectData::SYNC_IGNORE_BEAT || redirect_data.sync_type == "
    "RedirectData::SYNC_SYNC_TARGET || redirect_data.sync_type == RedirectData::SYNC_WAIT_BEAT";
// A switch this close counts as now.
constexpr float NO_DELAY = 1e-4f;
// Redirects that lead back to themselves, or states whose entry plays one
// another, would otherwise recurse until the stack ends.
constexpr int32_t MAX_PLAY_DEPTH = 16;

const vko::idstring REFUSED = vko::idstring::keep("(empty)");

bool refuses(const RedirectData &entry)
{
    return entry.target == REFUSED ||
           (entry.sync_type != RedirectData::SYNC_IGNORE_BEAT && entry.beat_redirects.empty() &&
            entry.target == vko::idstring());
}

bool redirects(const RedirectData &entry)
{
    return entry.sync_type != RedirectData::SYNC_IGNORE_BEAT || entry.target != vko::idstring() ||
           !entry.beat_redirects.empty();
}

// Counts one level of nested plays for as long as it lives; false past the limit, logged.
class PlayLevel {
public:
    PlayLevel(StateMachineInstance &instance, vko::idstring name) : _depth(instance.play_depth())
    {
        _ok = ++_depth <= MAX_PLAY_DEPTH;
        if (!_ok)
            vko::ERR << "[AnimationStateMachine] Play chain too deep at " << name.s() << std::endl;
    }
    ~PlayLevel() { --_depth; }
    PlayLevel(const PlayLevel &) = delete;
    PlayLevel &operator=(const PlayLevel &) = delete;
    bool ok() const { return _ok; }

private:
    int32_t &_depth;
    bool _ok;
};

bool blocked(const StateMachineInstance &instance, const State &state)
{
    if (instance.blocking_disabled())
        return false;
    for (const State *playing : instance.current_states)
        if (playing && playing->is_blocked_for(&state) && !instance.is_unblocked(playing->name, state._group))
            return true;
    return false;
}

// The state playing in the segment or the nearest parent that has one.
int32_t previous_segment(const StateMachine &machine, const StateMachineInstance &instance, int32_t segment)
{
    const std::vector<int32_t> &parents = machine.segment_parents();
    for (int32_t s = segment; s >= 0 && size_t(s) < parents.size(); s = parents[size_t(s)])
        if (instance.current_states[size_t(s)])
            return s;
    return -1;
}

// The beat redirect a sync picks: the pair whose key comes first in the
// previous state and is also a key of the target, else the nearest miss.
struct BeatPick {
    const std::pair<vko::idstring, vko::idstring> *candidate = nullptr;
    float wait = 0;        // to the key in the previous state
    float time_to_key = 0; // to the key in the target
    const std::pair<vko::idstring, vko::idstring> *nearest = nullptr;
};

BeatPick pick_beat(const StateMachine &machine, const State &previous, StateMachineInstance &instance,
                                               const StateInstance &record, const RedirectData &entry)
{
    BeatPick pick;
    float nearest_gap = FLT_MAX;
    for (const auto &pair : entry.beat_redirects) {
        const State *target = machine.state(pair.second);
        float t = 0;
        if (target == nullptr || !previous.time_to_beat(record, pair.first, t))
            continue;
        StateInstance probe(&instance);
        target->init_instance(probe);
        if (entry.sync_type == RedirectData::SYNC_SYNC_TARGET && probe.length > 0) {
            const float turns = t * probe.speed / probe.length;
            probe.relative_time = turns - std::trunc(turns);
        }
        float u = 0;
        if (target->time_to_beat(probe, pair.first, u)) {
            if (pick.candidate == nullptr || t < pick.wait)
                pick = {&pair, t, u, pick.nearest};
        } else if (u != FLT_MAX && std::abs(t - u) < nearest_gap) {
            nearest_gap = std::abs(t - u);
            pick.nearest = &pair;
        }
    }
    return pick;
}

} // namespace

// The steps of a play that decide; `previous` is the state it replaces, the
// exit marker at the instance's first play, none for an empty segment chain.
struct PlayRequest {
    StateMachine &machine;
    StateMachineInstance &instance;
    State &state;
    float delay;
    float start_offset;
    bool settled = false; // a due switch to the state its redirect chose for itself

    State *run();
    State *from_previous(const State &previous, int32_t segment);
    State *held(const RedirectData &entry) const;
    State *redirected(const State &previous, int32_t segment, const RedirectData &entry);
    State *switch_to(const State *previous, int32_t segment);
    float clear_blend(const State *previous) const;
};

State *PlayRequest::run()
{
    if (blocked(instance, state))
        return nullptr;
    const int32_t segment = previous_segment(machine, instance, state.segments.front());
    if (instance.first_play()) {
        instance.clear_first_play();
        return switch_to(exit_marker(), segment);
    }
    if (segment < 0)
        return switch_to(nullptr, segment);
    return from_previous(*instance.current_states[size_t(segment)], segment);
}

State *PlayRequest::from_previous(const State &previous, int32_t segment)
{
    if (segment != state.segments.front() && !previous.has_own_transition_to(&state))
        return switch_to(&previous, segment);
    StateInstance &record = instance.state_instances[size_t(segment)];
    if (!instance.blocking_disabled() && !previous.is_ready(record, &state))
        return nullptr;
    if (settled && !previous.is_held(record, &state)) // resolved at the beat already: asked again, it would wait anew
        return switch_to(&previous, segment);
    const RedirectData &entry = previous.pick_redirect(state.name);
    if (previous.is_held(record, &state)) {
        previous.schedule_transition(record, &state);
        return held(entry);
    }
    if (refuses(entry))
        return nullptr;
    if (!redirects(entry))
        return switch_to(&previous, segment);
    return redirected(previous, segment, entry);
}

// The switch waits for the previous state; the answer names the redirect's
// target as it stands now.
State *PlayRequest::held(const RedirectData &entry) const
{
    if (refuses(entry))
        return nullptr;
    if (!redirects(entry))
        return &state;
    if (entry.target == vko::idstring() && !entry.beat_redirects.empty())
        return machine.state(entry.beat_redirects.front().second);
    return machine.state(entry.target);
}

// A redirect that answers the requested state itself is this request's own
// switch, at the beat: played again, it would be redirected again.
State *PlayRequest::redirected(const State &previous, int32_t segment, const RedirectData &entry)
{
    StateInstance &record = instance.state_instances[size_t(segment)];
    const StateMachine::Redirect r = machine.resolve_redirect(previous, instance, record, entry);
    State *target = machine.state(r.target, instance.unit_name());
    if (target == nullptr)
        return nullptr;
    const bool itself = target == &state;
    if (r.wait > NO_DELAY) {
        previous.schedule_at(record, target, r.wait, r.time_to_key);
        record.pending_settled = itself ? 1 : 0;
        return target;
    }
    if (itself)
        return PlayRequest{machine, instance, state, 0, r.time_to_key}.switch_to(&previous, segment);
    return machine.play_state(instance, target, 0, r.time_to_key);
}

State *PlayRequest::switch_to(const State *previous, int32_t segment)
{
    const bool real_previous = previous && previous != exit_marker();
    if (real_previous && delay > NO_DELAY) {
        previous->schedule_at(instance.state_instances[size_t(segment)], &state, delay, start_offset);
        return &state;
    }
    for (const int32_t s : state.segments) {
        State *&playing = instance.current_states[size_t(s)];
        if (playing) {
            playing->leave(instance.state_instances[size_t(s)], &state);
            playing = nullptr;
        } else {
            instance.blender->fade_out_layer(s, clear_blend(previous));
        }
    }
    const size_t first = size_t(state.segments.front());
    instance.current_states[first] = &state;
    StateInstance &record = instance.state_instances[first];
    try {
        state.init_instance(record); // loads its animation: a damaged file raises here
        state.enter(record, previous, start_offset);
    } catch (...) {
        instance.current_states[first] = nullptr; // the segment plays nothing rather than half a state
        record = StateInstance(&instance);
        throw;
    }
    return &state;
}

float PlayRequest::clear_blend(const State *previous) const
{
    if (previous == nullptr)
        return state.blend_in();
    return state.blend_in_from(previous); // 0 from the exit marker
}

State *StateMachine::play_state(StateMachineInstance &instance, State *state, float delay, float start_offset)
{
    if (state == nullptr)
        return nullptr;
    StateMachineInstance::PendingPlay &pending = instance.pending_play();
    if (instance.in_play()) {
        pending = {state, start_offset, delay};
        return state;
    }
    PlayLevel level(instance, state->name);
    if (!level.ok())
        return nullptr;
    State *result = nullptr;
    {
        StateMachineInstance::InPlayScope in_play(instance);
        pending = {};
        result = PlayRequest{*this, instance, *state, delay, start_offset, instance.take_settled_redirect()}.run();
    }
    if (pending.state == nullptr)
        return result;
    const StateMachineInstance::PendingPlay next = pending;
    pending = {};
    return play_state(instance, next.state, next.delay, next.start_offset);
}

namespace {

// Redirect names chain until one names a state no playing state redirects
// further; the outermost name must be redirected somewhere.
State *follow_redirect(StateMachine &machine, StateMachineInstance &instance, vko::idstring redirect, float delay,
                       float start_offset, bool nested)
{
    if (redirect == REFUSED)
        return nullptr;
    PlayLevel level(instance, redirect);
    if (!level.ok())
        return nullptr;
    for (size_t s = instance.current_states.size(); s-- > 0;) {
        const State *playing = instance.current_states[s];
        if (playing == nullptr)
            continue;
        const RedirectData &entry = playing->pick_redirect(redirect);
        if (refuses(entry))
            return nullptr;
        if (!redirects(entry))
            continue;
        const StateInstance &record = instance.state_instances[s];
        const StateMachine::Redirect r = machine.resolve_redirect(*playing, instance, record, entry);
        return follow_redirect(machine, instance, r.target, r.wait, r.time_to_key, true);
    }
    State *state = nested ? machine.state(redirect) : nullptr;
    return state ? machine.play_state(instance, state, delay, start_offset) : nullptr;
}

} // namespace

State *StateMachine::redirect_state(StateMachineInstance &instance, vko::idstring redirect, float delay,
                                    float start_offset)
{
    return follow_redirect(*this, instance, redirect, delay, start_offset, false);
}

StateMachine::Redirect StateMachine::resolve_redirect(const State &previous, StateMachineInstance &instance,
                                                      const StateInstance &record, const RedirectData &entry)
{
    const int32_t sync = entry.sync_type;
    if (sync == RedirectData::SYNC_IGNORE_BEAT)
        return {entry.target, 0, 0};
    if (sync != RedirectData::SYNC_WAIT_BEAT && sync != RedirectData::SYNC_SYNC_TARGET)
        vko::raise_assertion(STATE_MACHINE_SOURCE, INVALID_SYNC_LINE, INVALID_SYNC_CHECK,
                             "[AnimationStateMachine] invalid sync type in redirect data");
    const BeatPick pick = pick_beat(*this, previous, instance, record, entry);
    if (pick.candidate)
        return {pick.candidate->second, sync == RedirectData::SYNC_WAIT_BEAT ? pick.wait : 0, pick.time_to_key};
    if (entry.target == vko::idstring() && !entry.beat_redirects.empty())
        return {pick.nearest ? pick.nearest->second : entry.beat_redirects.front().second, 0, 0};
    return {entry.target, 0, 0};
}

} // namespace animation
