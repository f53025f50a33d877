/*
 * Each frame's measured delta passes through step, which filters it in estimate, lets a forced
 * step replace the result, and then either advances the clocks by it or banks it in an accumulator
 * that pays out fixed steps. State carries over between frames: drift, the smoothed step, the last
 * cap sleep and the accumulator each correct the next frame. The setters check their values first,
 * so step can rely on the ranges.
 */
#include "framepacer.h"

#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"

#include "platform/signals.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace vko {

void FramePacer::sleep_milliseconds(int32_t milliseconds) { platform::sleep_unless_quit(milliseconds); }

// The comparisons of within refuse NaN as well.
static void check_step(bool within, const char *what, const char *lowest, float step)
{
    if (within)
        return;
    std::ostringstream text;
    text << "[FramePacer] A " << what << " of " << step << " s is refused: it must be " << lowest << " and at most "
         << FramePacer::MAX_STEP << " s";
    throw ArgumentError(text.str());
}

void FramePacer::set_fixed_timestep(float step)
{
    check_step(step > 0.0f && step <= MAX_STEP, "fixed timestep", "above 0", step);
    _fixed_timestep = step;
}

void FramePacer::set_forced_step(float step)
{
    check_step(step >= 0.0f && step <= MAX_STEP, "forced timestep", "0 (measured steps) or more", step);
    _forced_step = step;
}

void FramePacer::set_frame_cap(float frames_per_second)
{
    // Negative numbers and NaN pass this test and are stored; step only caps when the value is
    // above 0.
    if (frames_per_second > 0.0f && frames_per_second < 1.0f / MAX_STEP) {
        std::ostringstream text;
        text << "[FramePacer] A frame cap of " << frames_per_second << " frames per second is refused: it must be at least "
             << 1.0f / MAX_STEP << ", or 0 for none";
        throw ArgumentError(text.str());
    }
    _frame_cap = frames_per_second;
}

float FramePacer::estimate(float dt)
{
    _history.push_back(dt);
    while (static_cast<int32_t>(_history.size()) > _history_size)
        _history.pop_front();

    float mean = dt;
    // Until the history is full the raw delta stands in. With 11 entries the two lowest and two
    // highest drop out and the middle 7 are averaged.
    if (static_cast<int32_t>(_history.size()) == _history_size) {
        std::vector<float> sorted(_history.begin(), _history.end());
        std::sort(sorted.begin(), sorted.end());
        float sum = 0.0f;
        for (size_t i = 2; i + 2 < sorted.size(); ++i)
            sum += sorted[i];
        mean = sum / static_cast<float>(sorted.size() - 4);
    }

    float e = mean + _drift * OVERLONG_FRAME;
    if (_smoothed_step != 0.0f)
        e = 0.1f * e + 0.9f * _smoothed_step;
    if (e < MIN_STEP)
        e = MIN_STEP;
    // Time the step left out is owed to later frames, so the steps' sum follows the measured time.
    // From a steady 16 ms, one 50 ms frame still gives 16 and leaves 34 ms of drift, which lifts
    // the next step to about 16.1 ms.
    _drift += dt - e;
    _smoothed_step = e;
    return e;
}

void FramePacer::advance(float s)
{
    TimerManager &timers = _timers != nullptr ? *_timers : *TimerManager::instance();
    timers.main().advance(s);
    timers.animation_root().advance(s);
}

void FramePacer::sleep(float seconds) { _sleep(static_cast<int32_t>(seconds * 1000.0f)); }

void FramePacer::step(float dt)
{
    if (dt > _max_delta)
        dt = OVERLONG_FRAME;
    // Runs under a forced step too, keeping history and drift current.
    const float e = estimate(dt);
    const float s = _forced_step != 0.0f ? _forced_step : e;

    if (_fixed_mode == 0) {
        _update = true;
        _render = true;
        advance(s);
        if (_frame_cap > 0.0f) {
            // The period minus what this frame worked besides the last sleep.
            _cap_sleep = 1.0f / _frame_cap - (dt - _cap_sleep);
            // At a cap of 50, a 20 ms frame that included 12 ms of sleep worked 8 ms, so it sleeps
            // 12 again.
            if (_cap_sleep > 0.0f)
                sleep(_cap_sleep);
            else
                _cap_sleep = 0.0f;
        }
        return;
    }

    _accumulator += s;
    // Below zero only after a capped frame took a step before it was due; the sleep shows up in
    // the next delta, which repays it.
    if (_accumulator < 0.0f)
        sleep(-_accumulator);
    // A backlog of more than max_steps is dropped but one step: the game
    // falls behind instead of catching up without end.
    if (_accumulator > _fixed_timestep * static_cast<float>(_max_steps))
        _accumulator = _fixed_timestep;
    if (_accumulator >= 2.0f * _fixed_timestep) {
        advance(_fixed_timestep);
        _render = !_last_render;
        _update = true;
        _accumulator -= _fixed_timestep;
    } else if (_accumulator >= _fixed_timestep || _frame_cap > 0.0f) {
        advance(_fixed_timestep);
        _render = true;
        _update = true;
        _accumulator -= _fixed_timestep;
    } else {
        _update = false;
        _render = true;
    }
    _last_render = _render;
}

} // namespace vko
