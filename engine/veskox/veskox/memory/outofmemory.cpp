/*
 * Turns a failed heap allocation into an exception and a later printed report. A heap's handler
 * ends in handle, which gives back the heap's reserve block, stores heap and size as the latest
 * failure of its policy, and throws through raise_out_of_memory. The report functions read that
 * record afterwards and query the heap itself, so a heap must be passed to
 * heap_out_of_memory_forget before it is destroyed. Where both locks of a policy are needed, the
 * report lock is taken before the record lock.
 */
#include "veskox/memory/outofmemory.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/error.h"
#include "veskox/memory/heap.h"
#include "veskox/memory/heaplog.h"

#include <cstdio>
#include <new>

namespace vko {

namespace {

enum Policy { RELEASE_POLICY = 0, DEBUG_POLICY = 1 };

// The most recent failure of one policy, guarded by its record lock.
struct Failure {
    HeapBase *heap = nullptr;
    size_t size = 0;
};

// A report holds its policy's report lock throughout, so that the heap it
// describes cannot be forgotten (and destroyed) under it; it allocates and
// takes heap locks meanwhile. A failing heap, which holds its own lock,
// takes only the record lock, which guards nothing but the record: were it
// the report lock, a report and a failure could wait for each other.
struct PolicyLocks {
    CriticalSection report;
    CriticalSection record;
};

// Kept to the very end of the process: heaps may go away during static
// destruction and still look here.
PolicyLocks &locks(Policy policy)
{
    alignas(PolicyLocks) static unsigned char storage[2][sizeof(PolicyLocks)];
    // The initializer of a function static runs once, even when several threads arrive together.
    // Placement new into raw bytes registers no destructor, so the locks stay usable during static
    // destruction.
    static PolicyLocks *all = [] {
        new (storage[0]) PolicyLocks();
        new (storage[1]) PolicyLocks();
        return reinterpret_cast<PolicyLocks *>(storage);
    }();
    return all[policy];
}

Failure &failure(Policy policy)
{
    // The caller must hold the policy's record lock. Before the first failure the heap pointer is
    // null, which report reads as nothing to print.
    static Failure failures[2];
    return failures[policy];
}

// Set while this thread builds an OOMException. Being per thread, it does not turn another
// thread's ordinary failure into std::bad_alloc.
thread_local bool raising = false;

class RaisingScope {
public:
    RaisingScope() { raising = true; }
    ~RaisingScope() { raising = false; }
    RaisingScope(const RaisingScope &) = delete;
    RaisingScope &operator=(const RaisingScope &) = delete;
};

OOMException make_exception(const char *message, size_t size)
{
    // If building the exception allocates and fails, raise_out_of_memory sees the flag and throws
    // std::bad_alloc through this function; the destructor then clears the flag for the next
    // failure.
    RaisingScope scope;
    // Clamped, not cut: the low 32 bits of 1 << 40 are zero, so a plain cast would report a
    // request of 0 bytes.
    uint32_t requested = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    return OOMException(message, requested);
}

[[noreturn]] void handle(Policy policy, HeapBase *heap, size_t size)
{
    // The pointer is copied before forget_reserve, so that the block can still be handed to
    // deallocate. Freeing it leaves the heap some room for building the exception. A null heap has
    // no reserve and skips this.
    if (heap && heap->reserve()) {
        void *reserve = heap->reserve();
        heap->forget_reserve();
        heap->deallocate(DEALLOCATION_DEALLOCATE, reserve);
    }
    {
        // The inner scope releases the record lock before the exception is built, since that may
        // allocate and fail again.
        ScopedCriticalSection lock(locks(policy).record);
        failure(policy) = Failure{heap, size};
    }
    // Nothing is registered with the crash handler here, under the heap's
    // lock: it holds the reports from its installation on.
    char message[64];
    // The text is built on the stack, so it needs no heap memory. The fixed part takes 22
    // characters, so snprintf keeps at most 41 characters of the name and cuts the rest.
    if (heap)
        std::snprintf(message, sizeof(message), "Out of memory in heap %s", heap->name());
    else
        std::snprintf(message, sizeof(message), "Out of memory in heap allocator");
    raise_out_of_memory(message, size);
}

void print_histogram(const char *kind, const size_t *blocks, const size_t *bytes)
{
    for (size_t i = 0; i < HEAP_HISTOGRAM_SIZE; ++i) {
        if (blocks[i] == 0 && bytes[i] == 0)
            continue;
        // Bucket i is labelled with the upper bound 2^i, so bucket 7 prints as <128. From i = 64
        // on the shift would be undefined, and the largest size_t stands in.
        size_t limit = i < 64 ? size_t(1) << i : ~size_t(0);
        heap_printf(HeapChannel::ERR, "[Heap] %s <%10zu : %10zu bytes in %7zu blocks\n", kind, limit, bytes[i],
                    blocks[i]);
    }
}

size_t percent(size_t part, size_t whole)
{
    // The product needs 128 bits: part * 100 overflows 64 bits once part passes about 1.8e17. The
    // result is rounded down, so 1008 of 1048576 gives 0, and a zero whole gives 0 instead of
    // dividing.
    return whole == 0 ? 0 : static_cast<size_t>(static_cast<unsigned __int128>(part) * 100 / whole);
}

void report(Policy policy)
{
    ScopedCriticalSection lock(locks(policy).report);
    Failure last;
    {
        // Only the copy is made under the record lock. Keeping it during the heap calls below
        // could deadlock with a failing heap that holds its own lock and waits for this one.
        ScopedCriticalSection record(locks(policy).record);
        last = failure(policy);
    }
    HeapBase *h = last.heap;
    // Also the end for a failure that was recorded without a heap, and for one whose heap has been
    // forgotten.
    if (!h)
        return;
    size_t s = last.size;
    heap_printf(HeapChannel::ERR, "[Heap] out of memory in heap '%s' (0x%016zX)\n", h->name(),
                reinterpret_cast<size_t>(h->address()));
    heap_printf(HeapChannel::ERR, "[Heap] requested bytes  : %10zu bytes\n", s);
    heap_printf(HeapChannel::ERR, "[Heap] heap size        : %10zu bytes\n", h->size());

    HeapAnalysis a;
    h->analyze(a);
    heap_printf(HeapChannel::ERR, "[Heap] used total       : %10zu bytes in %7zu blocks\n", a.used_bytes,
                a.used_blocks);
    heap_printf(HeapChannel::ERR, "[Heap] used largest     : %10zu bytes\n", a.used_largest);
    heap_printf(HeapChannel::ERR, "[Heap] used smallest    : %10zu bytes\n", a.used_smallest);
    print_histogram("used", a.used_histogram_blocks, a.used_histogram_bytes);
    heap_printf(HeapChannel::ERR, "[Heap] free total       : %10zu bytes in %7zu blocks\n", a.free_bytes,
                a.free_blocks);
    heap_printf(HeapChannel::ERR, "[Heap] free largest     : %10zu bytes\n", a.free_largest);
    heap_printf(HeapChannel::ERR, "[Heap] free smallest    : %10zu bytes\n", a.free_smallest);
    heap_printf(HeapChannel::ERR, "[Heap] top size         : %10zu bytes\n", a.top_size);
    print_histogram("free", a.free_histogram_blocks, a.free_histogram_bytes);

    HeapFragmentation f = heap_fragmentation(a, h->size());
    heap_printf(HeapChannel::ERR, "[Heap] frag total       : %10zu bytes in %7zu blocks\n", f.total, f.blocks);
    heap_printf(HeapChannel::ERR, "[Heap] frag average     : %10zu bytes average free block size\n", f.average);
    heap_printf(HeapChannel::ERR, "[Heap] frag free pct    : %10zu percent of free memory in fragments\n",
                f.free_percent);
    heap_printf(HeapChannel::ERR, "[Heap] frag total pct   : %10zu percent of total memory in fragments\n",
                f.total_percent);

    if (policy == DEBUG_POLICY) {
        HeapDumpConfig config;
        h->dump_memory(&config);
    }
}

} // namespace

bool heap_out_of_memory(HeapBase *heap, size_t size, uintptr_t)
{
    handle(RELEASE_POLICY, heap, size);
}

bool heap_out_of_memory_debug(HeapBase *heap, size_t size, uintptr_t)
{
    handle(DEBUG_POLICY, heap, size);
}

void raise_out_of_memory(const char *message, size_t size)
{
    // The flag is set only inside make_exception, so reaching this with it set means that an
    // allocation made for the exception has failed in turn.
    if (raising)
        throw std::bad_alloc();
    throw make_exception(message, size);
}

void heap_out_of_memory_report()
{
    report(RELEASE_POLICY);
}

void heap_out_of_memory_report_debug()
{
    report(DEBUG_POLICY);
}

void heap_out_of_memory_forget(const HeapBase *heap)
{
    // A heap may be the latest failure of either policy, so both are checked. Taking the report
    // lock waits for a running report to finish with the heap. The caller must not hold the heap's
    // lock here, because a report takes heap locks while it holds the report lock.
    for (Policy policy : {RELEASE_POLICY, DEBUG_POLICY}) {
        ScopedCriticalSection lock(locks(policy).report);
        ScopedCriticalSection record(locks(policy).record);
        if (failure(policy).heap == heap)
            failure(policy) = Failure{};
    }
}

HeapFragmentation heap_fragmentation(const HeapAnalysis &a, size_t heap_size)
{
    // The top counts as one free block, hence the minus one. With 500 MB free in 5 blocks, a top
    // of 100 MB and a heap of 1000 MB, 400 MB lie in 4 blocks: 100 MB on average, 80 percent of
    // the free memory and 40 percent of the heap. The comparisons keep the unsigned subtractions
    // from wrapping below zero.
    HeapFragmentation f;
    f.total = a.free_bytes > a.top_size ? a.free_bytes - a.top_size : 0;
    f.blocks = a.free_blocks > 0 ? a.free_blocks - 1 : 0;
    f.average = f.blocks == 0 ? 0 : f.total / f.blocks;
    f.free_percent = percent(f.total, a.free_bytes);
    f.total_percent = percent(f.total, heap_size);
    return f;
}

} // namespace vko
