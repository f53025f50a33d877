/*
 * Both queries pass a lambda through one wrapper that decides whether the thread is moved around
 * the read. With the switch off the wrapper only calls the lambda, so no affinity call is made.
 */
#include "veskox/clock/timesource.h"

#include "veskox/utility/configfile.h"
#include "veskox/crash/processorinfo.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace vko {

namespace {

// Read once, during static initialisation, like every switch that decides
// how the process measures time.
const bool pin_reads = ConfigFile::get_string("qpc_set_affinity") == "true";

template <class Query> bool pinned(Query query)
{
    if (!pin_reads)
        return query();
    const platform::CpuMask timer_core = ProcessorInfo::instance().timer_affinity_mask();
    // The setter returns the mask it replaced, which is what goes back after the read; the result
    // waits in a local meanwhile.
    const platform::CpuMask previous = platform::set_current_thread_affinity(timer_core);
    const bool ok = query();
    platform::set_current_thread_affinity(previous);
    return ok;
}

} // namespace

bool query_performance_frequency(int64_t &out)
{
    return pinned([&] {
        out = platform::MONOTONIC_FREQUENCY;
        return true;
    });
}

bool query_performance_counter(int64_t &out)
{
    return pinned([&] {
        out = platform::monotonic_nanoseconds();
        return true;
    });
}

bool performance_counter_pinning()
{
    return pin_reads;
}

} // namespace vko
