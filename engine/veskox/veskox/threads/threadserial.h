#pragma once

// A number for the calling thread that no other thread of the process ever
// had or will have. The system hands a thread id out again once its thread
// ended; records keyed by these serials cannot be taken over that way.

#include <cstdint>

namespace vko {

// Drawn by the thread's first call.
uint64_t current_thread_serial();

} // namespace vko
