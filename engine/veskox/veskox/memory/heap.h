#pragma once

// Named heaps: a region managed by an mspace, with statistics, an optional
// lock and an out-of-memory handler. Heap<0> hands out the allocator's blocks
// as they are; Heap<1> (debugheap.h) wraps and checks every block. The
// backing store comes from DynamicHeap, StaticHeap or DefaultHeap.

#include "veskox/memory/mspace.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vko {

class CriticalSection;
class HeapBase;
struct HeapCacheState;
enum class HeapStatistic;

// First argument of allocate; the debug heap records it and prints its name.
enum AllocationType : uint32_t {
    ALLOCATION_ALLOCATE = 0,
    ALLOCATION_MALLOC = 1,
    ALLOCATION_MEMALIGN = 2,
    ALLOCATION_REALLOC = 3,
    ALLOCATION_CALLOC = 4,
    ALLOCATION_NEW = 5,
    ALLOCATION_NEW_ARRAY = 6,
};

// First argument of deallocate.
enum DeallocationType : uint32_t {
    DEALLOCATION_DEALLOCATE = 0,
    DEALLOCATION_FREE = 1,
    DEALLOCATION_DELETE = 2,
    DEALLOCATION_DELETE_ARRAY = 3,
};

// "Unknown" for values out of range.
const char *allocation_type_name(uint32_t type);
const char *deallocation_type_name(uint32_t type);

enum AllocateFlags : uint32_t {
    ALLOCATEFLAG_ALIGNMENT = 1,  // the alignment argument is meant
    ALLOCATEFLAG_FILL = 2,       // new bytes are set to the fill argument
};

// Entry i of a histogram holds chunks whose size has bit length i, that is
// chunks below 2 to the power i.
constexpr size_t HEAP_HISTOGRAM_SIZE = 65;

struct HeapAnalysis {
    uint8_t free_only = 0;  // input: walk only the free lists and the top
    size_t used_blocks = 0;
    size_t used_bytes = 0;
    size_t used_largest = 0;
    size_t used_smallest = 0;
    size_t used_histogram_blocks[HEAP_HISTOGRAM_SIZE] = {};
    size_t used_histogram_bytes[HEAP_HISTOGRAM_SIZE] = {};
    size_t free_blocks = 0;
    size_t free_bytes = 0;
    size_t free_largest = 0;
    size_t free_smallest = 0;
    size_t free_histogram_blocks[HEAP_HISTOGRAM_SIZE] = {};
    size_t free_histogram_bytes[HEAP_HISTOGRAM_SIZE] = {};
    size_t top_size = 0;
};

struct HeapDumpConfig {
    uint8_t min_state_tag = 0;
    std::FILE *file = nullptr;  // none: the heap picks a new "mem_dump_%03d.txt"
    size_t block_count = 0;     // output
    size_t byte_total = 0;      // output
};

// Called by a heap whose allocator failed, with the heap's lock held. True
// asks the heap to try once more.
using OutOfMemoryHandler = bool (*)(HeapBase *heap, size_t bytes, uintptr_t data);

// Where a release heap takes its blocks from: its own region, or the system
// allocator (the sanitizer builds, so that every block is instrumented).
enum class HeapBacking { OWN, SYSTEM };

#if (defined(VKO_SANITIZE) && VKO_SANITIZE) || (defined(VKO_TSAN) && VKO_TSAN)
constexpr HeapBacking BUILD_HEAP_BACKING = HeapBacking::SYSTEM;
#else
constexpr HeapBacking BUILD_HEAP_BACKING = HeapBacking::OWN;
#endif

class HeapBase {
public:
    static constexpr size_t NAME_SIZE = 16;

    HeapBase();
    HeapBase(const HeapBase &) = delete;
    HeapBase &operator=(const HeapBase &) = delete;
    virtual ~HeapBase();

    // The request is size x count bytes; with p given the block is resized
    // (the alignment is then not honoured). Null when the memory cannot be
    // had and the handler did not raise.
    virtual void *allocate(uint32_t type, void *p, size_t size, size_t count, size_t alignment, int fill,
                           uint32_t flags) = 0;
    virtual void deallocate(uint32_t type, void *p) = 0;
    virtual size_t allocation_size(const void *p) = 0;
    virtual uint8_t obtain_state_tag() = 0;
    virtual void dump_memory(HeapDumpConfig *dump_config) = 0;
    virtual size_t check_corruption(uint8_t min_state_tag) = 0;
    virtual void analyze(HeapAnalysis &record) = 0;

    // The script host's view: realloc and free semantics of one block.
    void *reallocate(void *p, size_t size) { return allocate(ALLOCATION_REALLOC, p, size, 1, 0, 0, 0); }
    void free(void *p) { deallocate(DEALLOCATION_FREE, p); }

    const char *name() const { return _name; }
    void *address() const { return _address; }
    size_t size() const;
    // With per-thread caches these are sums over the threads, exact while
    // no thread is in the middle of a call. Peaks are exact for one thread,
    // and for threads taking turns where each ends before the next begins;
    // with threads at work together they are estimates.
    size_t live_count() const;
    size_t live_bytes() const;
    size_t live_footprint() const;
    size_t allocation_count() const;
    size_t peak_count() const;
    size_t peak_bytes() const;
    size_t peak_footprint() const;
    // Time spent in the heap's calls, and inside them in the allocator's.
    float allocate_seconds() const;
    float deallocate_seconds() const;
    float allocator_allocate_seconds() const;
    float allocator_free_seconds() const;

    OutOfMemoryHandler out_of_memory_handler() const { return _out_of_memory_handler; }
    uintptr_t handler_data() const { return _handler_data; }
    void set_out_of_memory_handler(OutOfMemoryHandler handler, uintptr_t data)
    {
        _out_of_memory_handler = handler;
        _handler_data = data;
    }

    bool initialized() const { return _initialized; }
    size_t default_alignment() const { return _default_alignment; }
    CriticalSection *lock() const { return _lock; }
    mspace allocator() const { return _mspace; }
    bool passes_through() const { return _pass_through; }

    // The block the out-of-memory path frees first (debug heaps only).
    void *reserve() const { return _reserve; }
    void forget_reserve() { _reserve = nullptr; }

protected:
    // Takes the heap's lock, when it has one, for a scope.
    class Guard {
    public:
        explicit Guard(CriticalSection *lock);
        ~Guard();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        CriticalSection *_lock;
    };

    void set_name(const char *name);
    void set_size(size_t size);

    // The totals a heap adds its timed calls to.
    enum class Timing { ALLOCATE, DEALLOCATE, ALLOCATOR_ALLOCATE, ALLOCATOR_FREE };
    std::atomic<float> &timing(Timing which);

    // "[Heap] Heap '...' created ..." with the policy's word.
    static void report_created(const char *name, const void *address, size_t size, const char *policy);

    // Ends the initialised state, giving the reserve back first.
    void close();

    // Under the heap's lock.
    void count_block(size_t bytes, size_t footprint);
    void uncount_block(size_t bytes, size_t footprint);

    // A growth refused by a memory limit is reported after the heap's lock
    // is released: the report may allocate, and the allocator must not be
    // entered again while it is inside its own growth.
    void note_limit_refused();
    virtual void report_limit_exceeded() {}

    // Runs an allocator call (which also counts what it got) under the
    // lock; when it fails, once more after the threads' caches gave their
    // blocks back, then the out-of-memory handler with the lock held and,
    // if it asks, one more try. A refused growth is reported in between,
    // outside the lock.
    template <class Call> void *call_with_retry(size_t bytes, Call call)
    {
        return retry_call(bytes, [](void *c) -> void * { return (*static_cast<Call *>(c))(); }, &call);
    }

    // Every block the threads' caches keep goes back to the mspace; true
    // when there was any. Under the heap's lock.
    bool reclaim_cached();

    // Analysis shared by both policies.
    void analyze_chunks(HeapAnalysis &record);

    // Pass-through heaps keep their limits by accounting: may the live
    // footprint grow to this? Also told, without growing, after it shrank.
    // By default the heap's size is its capacity.
    virtual bool pass_through_admits(size_t footprint, bool growing);

    char _name[NAME_SIZE] = "Unnamed";
    void *_address = nullptr;
    OutOfMemoryHandler _out_of_memory_handler = nullptr;
    uintptr_t _handler_data = 0;
    bool _initialized = false;
    size_t _default_alignment = 16;
    CriticalSection *_lock = nullptr;
    mspace _mspace = nullptr;
    uint8_t _state_tag = 0;
    void *_reserve = nullptr;
    bool _pass_through = false;
    // Per-thread caches (heapcache.h): release heaps with a lock and a
    // region of their own.
    HeapCacheState *_cache = nullptr;

private:
    // The size, the counters and the timings (heap.cpp).
    struct Statistics;

    void *retry_call(size_t bytes, void *(*call)(void *context), void *context);
    size_t statistic(HeapStatistic which) const;

    Statistics *_statistics;
};

template <int N> class Heap;

// The release policy.
template <> class Heap<0> : public HeapBase {
public:
    explicit Heap(HeapBacking backing = HeapBacking::OWN);
    ~Heap() override;

    void *allocate(uint32_t type, void *p, size_t size, size_t count, size_t alignment, int fill,
                   uint32_t flags) override;
    void deallocate(uint32_t type, void *p) override;
    size_t allocation_size(const void *p) override;
    uint8_t obtain_state_tag() override;
    void dump_memory(HeapDumpConfig *dump_config) override;
    size_t check_corruption(uint8_t min_state_tag) override;
    void analyze(HeapAnalysis &record) override;

    // Previous break, or mspace_morecore_failure(); 0 answers the break.
    virtual void *morecore(ptrdiff_t increment);

    // Puts an mspace on the region (for a pass-through heap: only names it).
    bool initialize(const char *name, void *address, size_t size);

protected:
    void shutdown();

private:
    void *pass_through_allocate(void *p, size_t request, size_t alignment, int fill, uint32_t flags);
    void pass_through_deallocate(void *p);
    void *allocator_call(void *p, size_t request, size_t alignment);
    // What the thread's cache does not serve: the mspace under the lock.
    void *locked_allocate(void *p, size_t request, size_t align, int fill, uint32_t flags);
    void locked_deallocate(void *p);
};

} // namespace vko
