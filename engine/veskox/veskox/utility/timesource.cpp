#include "veskox/utility/timesource.h"

#include "veskox/utility/configfile.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace vko {

namespace {

// Read once, during static initialisation, like every switch that decides
// how the process measures time.
const bool pin_reads = ConfigFile::get_string("qpc_set_affinity") == "true";

// The processor whose counter every pinned read uses. The processor
// information will choose and claim it for the process; until it does, the
// lowest processor the first reader may run on stands in.
uint64_t timer_core_mask()
{
    static const uint64_t mask = [] {
        const uint64_t allowed = platform::current_thread_affinity();
        return allowed & (~allowed + 1);
    }();
    return mask;
}

template <class Query> bool pinned(Query query)
{
    if (!pin_reads)
        return query();
    const uint64_t previous = platform::set_current_thread_affinity(timer_core_mask());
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
