/*
 * Runs a weight from its start to its target over a duration, where a duration of zero marks a
 * fade at rest.
 */
#include "animation/fade.h"

namespace animation {

void Fade::restart_toward(float value, float t)
{
    // Starting from the weight now keeps a fade that is cut short from jumping.
    start = weight;
    target = value;
    duration = t;
    elapsed = 0.0f;
    if (t == 0.0f)
        weight = start = value;
}

void Fade::start_toward(float value, float t)
{
    // With 0.3 left of a running fade, a request for 0.5 is ignored, while one for 0.2 or 0
    // restarts it.
    if (target == value && duration != 0.0f && duration - elapsed < t)
        return;
    restart_toward(value, t);
}

void Fade::advance(float dt)
{
    if (duration == 0.0f)
        return;
    elapsed += dt;
    if (!(elapsed < duration)) { // a fade of no real length (NaN) ends at once
        weight = start = target;
        duration = elapsed = 0.0f;
        return;
    }
    float s = elapsed / duration;
    // Fixed at 0, 0.5 and 1; a quarter of the time gives about 0.156.
    if (curve == SMOOTHSTEP)
        s = (3.0f - 2.0f * s) * s * s;
    weight = (1.0f - s) * start + s * target;
}

} // namespace animation
