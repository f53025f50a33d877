/*
 * Creates the process-wide heap on first use and decides how much address space it reserves.
 * default_heap() returns the published instance or goes through create(), where one thread builds
 * the heap in static storage while others wait for the pointer. Sizing happens during that
 * construction and only records a reduction; report_default_heap_reservation() prints it later.
 */
#include "veskox/memory/defaultheap.h"

#include "veskox/memory/heaplog.h"
#include "platform/virtualmemory.h"

#include <algorithm>
#include <new>
#include <thread>

namespace vko {

namespace {

constexpr size_t MEGABYTE = 0x100000;

// When the system cannot tell its memory size.
constexpr size_t FALLBACK_SIZE = size_t(4) << 30;

// What the reservation stays at under a limit, however little is left.
constexpr size_t MINIMUM_SIZE = size_t(256) << 20;

// What the reservation was cut from, for the one WRN line once the log runs.
struct Reduction {
    uint64_t limit = 0;
    size_t wanted = 0;
    size_t reserved = 0;
};
// Constant initialization matters: an allocation during static initialization may already have
// recorded a reduction, which a later dynamic initializer would overwrite.
constinit Reduction reduction;
std::atomic<bool> reduction_reported{false};

size_t default_heap_size()
{
    const platform::MemoryStatus memory = platform::memory_status();
    const uint64_t limit = platform::address_space_limit();
    const size_t size = default_heap_reservation(memory.total_physical, limit, memory.process_virtual);
    const size_t wanted = default_heap_reservation(memory.total_physical, 0, 0);
    if (size < wanted)
        reduction = Reduction{limit, wanted, size};
    heap_debugger_output_printf("[DefaultHeap] Default heap size = %zu MB\n", size / MEGABYTE);
    return size;
}

alignas(DefaultHeap) unsigned char storage[sizeof(DefaultHeap)];
std::atomic<DefaultHeap *> instance{nullptr};
std::atomic<bool> creating{false};
thread_local bool creating_here = false;

DefaultHeap *create()
{
    bool expected = false;
    if (creating.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        creating_here = true;
        DefaultHeap *heap = new (storage) DefaultHeap();
        creating_here = false;
        instance.store(heap, std::memory_order_release);
        return heap;
    }
    // The flag is per thread, so it singles out an allocation made by the constructor itself.
    // Without this check that thread would wait forever for a pointer only it can publish.
    if (creating_here)
        heap_fatal("[DefaultHeap] allocation while the default heap is being created\n");
    DefaultHeap *heap;
    while (!(heap = instance.load(std::memory_order_acquire)))
        std::this_thread::yield();
    return heap;
}

} // namespace

size_t default_heap_reservation(uint64_t physical, uint64_t limit, uint64_t mapped)
{
    size_t size = static_cast<size_t>(physical) / MEGABYTE * MEGABYTE;
    if (size == 0)
        size = FALLBACK_SIZE;
    if (limit == 0)
        return size;
    // Half of the room is left to what else the process maps: thread stacks,
    // the system allocator's arenas, named heaps, libraries.
    const uint64_t room = limit > mapped ? limit - mapped : 0;
    // With 16384 MB of memory, a limit of 8192 MB and 192 MB mapped, the room is 8000 MB and the
    // reservation 4000 MB. A limit already used up gives a share of 0, and the minimum applies.
    const size_t share = static_cast<size_t>(room / 2) / MEGABYTE * MEGABYTE;
    return std::min(size, std::max(share, MINIMUM_SIZE));
}

void report_default_heap_reservation()
{
    // The flag is only set once there is something to report, so an early call does not use up the
    // single warning.
    if (reduction.reserved == 0 || reduction_reported.exchange(true))
        return;
    heap_channel_printf(HeapChannel::WRN,
                        "[DefaultHeap] Address space limited to %llu MB: the default heap reserves %zu MB instead "
                        "of %zu MB\n",
                        static_cast<unsigned long long>(reduction.limit / MEGABYTE), reduction.reserved / MEGABYTE,
                        reduction.wanted / MEGABYTE);
}

DefaultHeap::DefaultHeap()
    : DynamicHeap<0>("DefaultHeap", default_heap_size(), 16, &_own_lock, BUILD_HEAP_BACKING)
{
}

DefaultHeap *default_heap()
{
    // Acquire pairs with the release store in create(), so a non-null pointer always leads to a
    // fully constructed heap.
    DefaultHeap *heap = instance.load(std::memory_order_acquire);
    return heap ? heap : create();
}

} // namespace vko
