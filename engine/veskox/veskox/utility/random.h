#pragma once

// The engine's common pseudo-random generator: one process-wide 32-bit linear
// congruential state, 0 at program start, shared by every user (expression
// evaluators, directory sorts, script helpers), so each draw moves the
// sequence for all of them.

#include <cstdint>

namespace vko {

// Steps the state (state × 1664525 + 1013904223) and answers the new state.
uint32_t random_next_state();

// Steps the state and answers it scaled into [0, 1).
float random_float();

// ⌊draw × (b − a + 1) + a⌋, an integer in [a, b] for a <= b.
int32_t random_int(int32_t a, int32_t b);

// The raw state, for reproducible runs and tests.
uint32_t random_state();
void set_random_state(uint32_t state);

} // namespace vko
