/*
 * Wraps pthread and Linux scheduling calls behind plain results. The pthread functions take a
 * NativeThread handle while the nice functions take the kernel's thread id, so the two cannot be
 * swapped. A thread from start_thread is to be either joined or detached, and
 * process_memory_barrier needs a successful enable_process_memory_barrier first.
 */
#include "platform/thread.h"

#include <cerrno>
#include <ctime>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vko::platform {

NativeThread current_native_thread()
{
    return ::pthread_self();
}

bool start_thread(NativeThread &thread, size_t stack_size, ThreadRoutine routine, void *argument)
{
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    bool ok = true;
    if (stack_size != 0) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 100000 becomes 25 pages, 102400 bytes.
        size_t size = (stack_size + page - 1) / page * page;
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
            size = PTHREAD_STACK_MIN;
        ok = ::pthread_attr_setstacksize(&attributes, size) == 0;
    }
    ok = ok && ::pthread_create(&thread, &attributes, routine, argument) == 0;
    ::pthread_attr_destroy(&attributes);
    return ok;
}

bool join_thread(NativeThread thread, double timeout_seconds)
{
    // pthread_timedjoin_np takes a point in real time, not a duration, so the timeout is added to
    // the clock's present value.
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    const auto whole = static_cast<time_t>(timeout_seconds);
    long nanoseconds = deadline.tv_nsec + static_cast<long>((timeout_seconds - static_cast<double>(whole)) * 1e9);
    // Carries whole seconds out of the nanoseconds, which must stay below 1000000000: 1.5 s added
    // to a clock at .7 s gives 1200000000, so two seconds are added and 200000000 remain.
    deadline.tv_sec += whole + nanoseconds / 1000000000L;
    deadline.tv_nsec = nanoseconds % 1000000000L;
    return ::pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

void detach_thread(NativeThread thread)
{
    ::pthread_detach(thread);
}

void set_current_thread_name(const char *name)
{
    // Zero-filled and one byte longer than the limit, so the cut name stays terminated;
    // pthread_setname_np refuses a longer one outright.
    char cut[KERNEL_THREAD_NAME_LENGTH + 1] = {};
    for (size_t i = 0; i < KERNEL_THREAD_NAME_LENGTH && name[i]; ++i)
        cut[i] = name[i];
    ::pthread_setname_np(::pthread_self(), cut);
}

AffinityResult set_thread_affinity(NativeThread thread, const CpuMask &mask)
{
    const int result = ::pthread_setaffinity_np(thread, sizeof(cpu_set_t), &mask.native());
    if (result == 0)
        return AffinityResult::DONE;
    return result == ESRCH ? AffinityResult::NO_THREAD : AffinityResult::REFUSED;
}

CpuMask current_thread_affinity()
{
    CpuMask mask;
    if (::pthread_getaffinity_np(::pthread_self(), sizeof(cpu_set_t), &mask.native()) != 0)
        return CpuMask();
    return mask;
}

CpuMask set_current_thread_affinity(const CpuMask &mask)
{
    const CpuMask previous = current_thread_affinity();
    ::pthread_setaffinity_np(::pthread_self(), sizeof(cpu_set_t), &mask.native());
    return previous;
}

int thread_nice(uint32_t thread_id)
{
    // -1 is a valid nice value, so only errno, cleared beforehand, tells a failure, which then
    // reads as 0.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread_id));
    return errno == 0 ? nice : 0;
}

bool set_thread_nice(uint32_t thread_id, int nice)
{
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), nice) == 0;
}

void yield_thread()
{
    ::sched_yield();
}

bool enable_process_memory_barrier()
{
    // The expedited command interrupts only the processors running this
    // process's threads; it must be registered before its first use.
    static const bool enabled =
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return enabled;
}

void process_memory_barrier()
{
    ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

bool allocate_tls_slot(uint32_t &slot)
{
    // The key gets no destructor, so a value still in the slot when a thread ends is not freed by
    // it.
    pthread_key_t key;
    if (::pthread_key_create(&key, nullptr) != 0)
        return false;
    slot = static_cast<uint32_t>(key);
    return true;
}

void free_tls_slot(uint32_t slot)
{
    ::pthread_key_delete(static_cast<pthread_key_t>(slot));
}

} // namespace vko::platform
