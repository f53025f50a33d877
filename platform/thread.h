#pragma once

// Threads as the engine uses them: created with a stack size, named, pinned
// to processors, given a scheduling priority, joined with a time limit.
// Thread ids are the kernel's (current_thread_id), the numbers /proc and the
// debugger show.

#include "platform/cpuinfo.h"
#include "platform/signals.h" // current_thread_id

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace vko::platform {

using NativeThread = pthread_t;
using ThreadRoutine = void *(*)(void *argument);

NativeThread current_native_thread();

// Starts a joinable thread; stack_size 0 takes the system's default, others
// are rounded up to whole pages and at least the system's minimum.
bool start_thread(NativeThread &thread, size_t stack_size, ThreadRoutine routine, void *argument);
// Waits at most the given seconds for the thread to end and reaps it then;
// false when it still runs.
bool join_thread(NativeThread thread, double timeout_seconds);
// The thread's resources go back by themselves when it ends.
void detach_thread(NativeThread thread);

// The kernel keeps 15 characters of a thread name; longer names are cut.
static constexpr size_t KERNEL_THREAD_NAME_LENGTH = 15;
void set_current_thread_name(const char *name);

enum class AffinityResult { DONE, NO_THREAD, REFUSED };
AffinityResult set_thread_affinity(NativeThread thread, const CpuMask &mask);
// Empty when it cannot be read.
CpuMask current_thread_affinity();
// Returns the mask the thread had before.
CpuMask set_current_thread_affinity(const CpuMask &mask);

// Scheduling priority as a nice value (-20 highest to 19 lowest); on Linux
// each thread has its own.
int thread_nice(uint32_t thread_id);
// False when the system refused, as it does for a raise without the right.
bool set_thread_nice(uint32_t thread_id, int nice);

// Gives up the rest of the time slice.
void yield_thread();

// An asymmetric memory barrier: process_memory_barrier() makes every thread
// of the process that runs at that moment pass a full barrier, so that code
// on a hot path pairs with it through a compiler barrier alone. False from
// enable_process_memory_barrier() when the system offers none (the hot path
// then needs a fence of its own); enabling again is harmless.
bool enable_process_memory_barrier();
void process_memory_barrier();

// Thread-local storage slots.
bool allocate_tls_slot(uint32_t &slot);
void free_tls_slot(uint32_t slot);

} // namespace vko::platform
