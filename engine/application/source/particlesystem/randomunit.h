#pragma once

// The particle operators' random numbers: one state for the whole program,
// stepped by compare-exchange from any thread (utility/effectsrandom), so
// that concurrent draws each take a step of their own. The order in which
// threads draw is not defined.

#include <cstdint>

namespace effects_tng {

// new state / 2^32 rounded to a float: in [0, 1), but for the few
// states closest to 2^32, which round to 1.
float random_unit();
// int(u x count) with u = new state / 2^32 kept at double precision, so
// the index is always below count; 0 for a count of 0.
int32_t random_index(int32_t count);

} // namespace effects_tng
