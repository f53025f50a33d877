#pragma once

// A weight moving from a start to a target over a duration, as animation
// instances, layers and modifier instances fade in and out.

#include <cstdint>

namespace animation {

// Curve 1 eases in and out (smoothstep), any other is linear.
struct Fade {
    static constexpr int32_t SMOOTHSTEP = 1;

    int32_t curve = SMOOTHSTEP;
    float duration = 0.0f; // 0: no fade runs
    float elapsed = 0.0f;
    float weight = 0.0f;
    float start = 0.0f;
    float target = 0.0f;

    // Starts toward the value over t from the weight now, whatever runs;
    // t = 0 is at once.
    void restart_toward(float value, float t);
    // The same, unless a fade toward the value already runs with less than
    // t left.
    void start_toward(float value, float t);
    void advance(float dt);
};

} // namespace animation
