#include "veskox/memory/defaultheap.h"

#include "veskox/memory/heaplog.h"
#include "platform/virtualmemory.h"

#include <new>
#include <thread>

namespace vko {

namespace {

constexpr size_t MEGABYTE = 0x100000;

// When the system cannot tell its memory size.
constexpr size_t FALLBACK_SIZE = size_t(4) << 30;

size_t default_heap_size()
{
    size_t size = static_cast<size_t>(platform::memory_status().total_physical) / MEGABYTE * MEGABYTE;
    if (size == 0)
        size = FALLBACK_SIZE;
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
    if (creating_here)
        heap_fatal("[DefaultHeap] allocation while the default heap is being created\n");
    DefaultHeap *heap;
    while (!(heap = instance.load(std::memory_order_acquire)))
        std::this_thread::yield();
    return heap;
}

} // namespace

DefaultHeap::DefaultHeap()
    : DynamicHeap<0>("DefaultHeap", default_heap_size(), 16, &_own_lock, BUILD_HEAP_BACKING)
{
}

DefaultHeap *default_heap()
{
    DefaultHeap *heap = instance.load(std::memory_order_acquire);
    return heap ? heap : create();
}

} // namespace vko
