#pragma once

// The particle effects' own random state, apart from the engine's common
// generator. Effects draw from several threads at once; each draw steps the
// state atomically, so no two draws share a step.

#include <cstdint>

namespace vko {

// Steps the state (state × 1664525 + 1013904223) and answers lo + (new state
// × 2^-32) × (hi - lo).
float effects_random(float lo, float hi);
// Steps the state the same way and answers the new state itself.
uint32_t effects_random_step();

uint32_t effects_random_state();
void set_effects_random_state(uint32_t state);

} // namespace vko
