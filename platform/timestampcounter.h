#pragma once

// The processor's time-stamp counter: the cheapest time reading there is,
// used where only the order and spacing of readings matter.

#include <cstdint>

namespace vko::platform {

uint64_t read_time_stamp_counter();

} // namespace vko::platform
