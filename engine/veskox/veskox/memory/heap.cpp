/*
 * Implements the state shared by all heaps and the release heap on top of it. An allocation first
 * tries the per-thread cache, then the mspace under the heap's lock through retry_call, which
 * empties the caches and asks the out-of-memory handler before giving up. A pass-through heap
 * takes its blocks from the system allocator instead, but counts them and checks its size limit in
 * the same way. Statistics are written under the lock, or kept by the cache where there is one,
 * and can be read without it. The lock and default alignment have to be set before initialize.
 */
#include "veskox/memory/heap.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/memory/heapcache.h"
#include "veskox/memory/heaplog.h"
#include "veskox/memory/outofmemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <utility>

namespace vko {

namespace {

// Indexed by the numeric allocation type, so the order has to match those values.
const char *const ALLOCATION_TYPE_NAMES[] = {"allocate", "malloc", "memalign", "realloc", "calloc", "new", "newArray"};
const char *const DEALLOCATION_TYPE_NAMES[] = {"deallocate", "free", "delete", "deleteArray"};

// The blocks of the system allocator are 16-byte aligned on x86_64.
constexpr size_t SYSTEM_ALIGNMENT = 16;

// Larger requests are refused before they reach the system allocator, like
// the mspace refuses them.
constexpr size_t MAX_SYSTEM_REQUEST = ~size_t(0) >> 1;

// What a system block of this usable size costs, counted like an mspace
// chunk: a head word, rounded to the alignment.
size_t system_footprint(size_t usable)
{
    // With a head word of 8 bytes, 24 usable bytes count as 32 and 40 count as 48.
    return (usable + MSPACE_CHUNK_OVERHEAD + SYSTEM_ALIGNMENT - 1) & ~(SYSTEM_ALIGNMENT - 1);
}

unsigned bit_length(size_t s)
{
    // Zero is handled apart because __builtin_clzl is undefined for it. 1 gives 1, 255 gives 8 and
    // 256 gives 9.
    return s == 0 ? 0 : static_cast<unsigned>(sizeof(size_t) * 8 - __builtin_clzl(s));
}

// Adds one chunk to the used or the free side of an analysis.
void tally(size_t size, size_t &blocks, size_t &bytes, size_t &largest, size_t &smallest, size_t *histogram_blocks,
           size_t *histogram_bytes)
{
    // Histogram slots are bit lengths: sizes from 4096 to 8191 all land in slot 13.
    unsigned bits = bit_length(size);
    ++blocks;
    bytes += size;
    largest = std::max(largest, size);
    smallest = std::min(smallest, size);
    ++histogram_blocks[bits];
    histogram_bytes[bits] += size;
}

int analyze_chunk(void *, size_t size, int kind, void *argument)
{
    HeapAnalysis &r = *static_cast<HeapAnalysis *>(argument);
    switch (kind) {
    case MSPACE_CHUNK_IN_USE:
        tally(size, r.used_blocks, r.used_bytes, r.used_largest, r.used_smallest, r.used_histogram_blocks,
              r.used_histogram_bytes);
        break;
    case MSPACE_CHUNK_TOP:
        // The top chunk is recorded on its own and then also counted as free, so the free totals
        // include it.
        r.top_size = size;
        [[fallthrough]];
    case MSPACE_CHUNK_FREE:
        tally(size, r.free_blocks, r.free_bytes, r.free_largest, r.free_smallest, r.free_histogram_blocks,
              r.free_histogram_bytes);
        break;
    default:
        heap_report_unexpected_block(kind);
        break;
    }
    return 1;
}

int count_used_chunk(void *, size_t size, int kind, void *argument)
{
    if (kind == MSPACE_CHUNK_IN_USE) {
        HeapDumpConfig *config = static_cast<HeapDumpConfig *>(argument);
        ++config->block_count;
        config->byte_total += size;
    }
    return 1;
}

// New memory handed to a release heap's mspace starts as free fill.
void *release_morecore(ptrdiff_t increment, void *user_data)
{
    void *previous = static_cast<Heap<0> *>(user_data)->morecore(increment);
    // For growth the old end is where the new memory starts. After a shrink the memory beyond the
    // end may be gone, and the failure value is no address to write to.
    if (increment > 0 && previous != mspace_morecore_failure())
        std::memset(previous, MSPACE_FREE_FILL, static_cast<size_t>(increment));
    return previous;
}

} // namespace

const char *allocation_type_name(uint32_t type)
{
    // A type outside the table yields "Unknown" instead of reading past its end.
    return type < std::size(ALLOCATION_TYPE_NAMES) ? ALLOCATION_TYPE_NAMES[type] : "Unknown";
}

const char *deallocation_type_name(uint32_t type)
{
    return type < std::size(DEALLOCATION_TYPE_NAMES) ? DEALLOCATION_TYPE_NAMES[type] : "Unknown";
}

// ---- HeapBase ------------------------------------------------------------------

namespace {

// A counter that other threads may read while its heap's lock guards the
// writes.
class HeapCounter {
public:
    // Relaxed order is enough because no other data is published through these counters; a reader
    // may just see a slightly old number.
    size_t get() const { return _value.load(std::memory_order_relaxed); }
    void set(size_t v) { _value.store(v, std::memory_order_relaxed); }
    // A load followed by a store, not one atomic step. Two writers without the lock would lose
    // updates.
    void add(size_t v) { set(get() + v); }
    void sub(size_t v) { set(get() - v); }
    void raise_to(size_t v)
    {
        if (v > get())
            set(v);
    }

private:
    std::atomic<size_t> _value{0};
};

} // namespace

struct HeapBase::Statistics {
    // Bytes the heap holds from the system, or would hold when it passes through; in the base
    // pass_through_admits it is also the limit.
    HeapCounter size;
    // Without per-thread caches these are the heap's statistics; with them
    // the caches keep their own (heapcache.h).
    HeapCounter live_count;
    HeapCounter live_bytes;
    HeapCounter live_footprint;
    HeapCounter allocation_count;
    // Each peak is raised on its own, so the three may stem from different moments.
    HeapCounter peak_count;
    HeapCounter peak_bytes;
    HeapCounter peak_footprint;
    std::atomic<float> seconds[4] = {};  // by Timing
    // A growth refused by a limit, to be reported once the lock is given back.
    bool limit_report_pending = false;
};

// From the system allocator: a heap cannot take its own state from itself,
// and the default heap is made by the first allocation.
HeapBase::HeapBase() : _statistics(static_cast<Statistics *>(std::malloc(sizeof(Statistics))))
{
    if (!_statistics)
        throw std::bad_alloc();
    // Built in place in malloc memory, since a new expression would go through the global operator
    // new and so back into the default heap.
    new (_statistics) Statistics();
}

HeapBase::~HeapBase()
{
    // The out-of-memory code is told to forget this heap while its state still exists.
    heap_out_of_memory_forget(this);
    // Mirrors the constructor: destroy by hand, then free. A delete expression would hand this
    // malloc block to the default heap.
    _statistics->~Statistics();
    std::free(_statistics);
}

size_t HeapBase::size() const { return _statistics->size.get(); }
void HeapBase::set_size(size_t size) { _statistics->size.set(size); }

std::atomic<float> &HeapBase::timing(Timing which) { return _statistics->seconds[static_cast<int>(which)]; }

float HeapBase::allocate_seconds() const { return _statistics->seconds[int(Timing::ALLOCATE)].load(std::memory_order_relaxed); }
float HeapBase::deallocate_seconds() const { return _statistics->seconds[int(Timing::DEALLOCATE)].load(std::memory_order_relaxed); }
float HeapBase::allocator_allocate_seconds() const { return _statistics->seconds[int(Timing::ALLOCATOR_ALLOCATE)].load(std::memory_order_relaxed); }
float HeapBase::allocator_free_seconds() const { return _statistics->seconds[int(Timing::ALLOCATOR_FREE)].load(std::memory_order_relaxed); }

// A plain bool is enough: it is set during a call that holds the lock, and retry_call collects it
// under the same lock.
void HeapBase::note_limit_refused() { _statistics->limit_report_pending = true; }

// Runs call at most four times in two passes. The first pass calls, and on failure empties the
// caches and calls again. If that fails too, the lock is given back for a moment and the second
// pass asks the handler, which either declines, giving null, or has the whole attempt repeated
// once. A handler may also raise, and Guard then gives the lock back.
void *HeapBase::retry_call(size_t bytes, void *(*call)(void *context), void *context)
{
    for (bool retried = false;; retried = true) {
        void *q;
        bool report;
        {
            Guard guard(_lock);
            if (retried && (!_out_of_memory_handler || !_out_of_memory_handler(this, bytes, _handler_data)))
                return nullptr;
            q = call(context);
            // Without a cache reclaim_cached answers false, so such a heap makes one call per
            // pass.
            if (!q && reclaim_cached())
                q = call(context);
            // Taken and cleared under the lock, so that one refusal leads to one report.
            report = std::exchange(_statistics->limit_report_pending, false);
        }
        // The guard's scope has ended, so logging cannot hold up other threads that wait for this
        // heap.
        if (report)
            report_limit_exceeded();
        if (q || retried)
            return q;
    }
}

// A null lock means no locking at all; such a heap relies on its callers not to use it from two
// threads at once.
HeapBase::Guard::Guard(CriticalSection *lock) : _lock(lock)
{
    if (_lock)
        _lock->enter();
}

HeapBase::Guard::~Guard()
{
    if (_lock)
        _lock->leave();
}

size_t HeapBase::statistic(HeapStatistic which) const
{
    // With a cache the counters in Statistics are not kept up, so they must not be read here.
    if (_cache)
        return heap_cache_statistic(_cache, which);
    const Statistics &s = *_statistics;
    switch (which) {
    case HeapStatistic::LIVE_COUNT: return s.live_count.get();
    case HeapStatistic::LIVE_BYTES: return s.live_bytes.get();
    case HeapStatistic::LIVE_FOOTPRINT: return s.live_footprint.get();
    case HeapStatistic::ALLOCATION_COUNT: return s.allocation_count.get();
    case HeapStatistic::PEAK_COUNT: return s.peak_count.get();
    case HeapStatistic::PEAK_BYTES: return s.peak_bytes.get();
    case HeapStatistic::PEAK_FOOTPRINT: return s.peak_footprint.get();
    }
    return 0;
}

size_t HeapBase::live_count() const { return statistic(HeapStatistic::LIVE_COUNT); }
size_t HeapBase::live_bytes() const { return statistic(HeapStatistic::LIVE_BYTES); }
size_t HeapBase::live_footprint() const { return statistic(HeapStatistic::LIVE_FOOTPRINT); }
size_t HeapBase::allocation_count() const { return statistic(HeapStatistic::ALLOCATION_COUNT); }
size_t HeapBase::peak_count() const { return statistic(HeapStatistic::PEAK_COUNT); }
size_t HeapBase::peak_bytes() const { return statistic(HeapStatistic::PEAK_BYTES); }
size_t HeapBase::peak_footprint() const { return statistic(HeapStatistic::PEAK_FOOTPRINT); }

// Counts a block just handed out. The caller holds the lock, and the peaks are raised last because
// they read the live values updated just before.
void HeapBase::count_block(size_t bytes, size_t footprint)
{
    if (_cache) {
        heap_cache_count(_cache, bytes, footprint, true);
        return;
    }
    Statistics &s = *_statistics;
    s.live_bytes.add(bytes);
    s.live_footprint.add(footprint);
    s.live_count.add(1);
    s.allocation_count.add(1);
    s.peak_count.raise_to(s.live_count.get());
    s.peak_bytes.raise_to(s.live_bytes.get());
    s.peak_footprint.raise_to(s.live_footprint.get());
}

// The arguments must be the same figures the block was counted with; otherwise the unsigned live
// totals drift or wrap. Peaks and the allocation count stay.
void HeapBase::uncount_block(size_t bytes, size_t footprint)
{
    if (_cache) {
        heap_cache_count(_cache, bytes, footprint, false);
        return;
    }
    Statistics &s = *_statistics;
    s.live_bytes.sub(bytes);
    s.live_footprint.sub(footprint);
    s.live_count.sub(1);
}

// Gives blocks waiting in per-thread caches back to the mspace. The callers here hold the lock.
bool HeapBase::reclaim_cached()
{
    return _cache && heap_cache_drain(_cache);
}

void HeapBase::set_name(const char *name)
{
    if (!name || !*name)
        name = "Unnamed";
    std::strncpy(_name, name, NAME_SIZE - 1);
    // strncpy writes no terminator when the name fills the buffer, so the last byte is set by
    // hand.
    _name[NAME_SIZE - 1] = '\0';
}

void HeapBase::report_created(const char *name, const void *address, size_t size, const char *policy)
{
    // The caller's raw name is printed, before set_name has replaced a null one, hence the test.
    heap_printf(HeapChannel::INF, "[Heap] Heap '%s' created, address 0x%016zX, size %zu, %s\n", name ? name : "",
                reinterpret_cast<size_t>(address), size, policy);
}

void HeapBase::close()
{
    if (!_initialized)
        return;
    if (_reserve) {
        void *reserve = _reserve;
        // Cleared first so that the reserve cannot be freed twice. It is freed before _initialized
        // drops, because deallocate ignores blocks once the heap is closed.
        _reserve = nullptr;
        deallocate(DEALLOCATION_DEALLOCATE, reserve);
    }
    _initialized = false;
}

void HeapBase::analyze_chunks(HeapAnalysis &record)
{
    // free_only is the caller's input inside an output record, so it has to survive the reset.
    uint8_t free_only = record.free_only;
    record = HeapAnalysis();
    record.free_only = free_only;
    // Starting at the largest value lets the first chunk set the minimum. If no chunk of that kind
    // turns up, the value stays there.
    record.used_smallest = ~size_t(0);
    record.free_smallest = ~size_t(0);
    if (!_initialized)
        return;
    Guard guard(_lock);
    if (_pass_through) {
        // No chunks to walk: what is known is what is live.
        record.used_blocks = live_count();
        record.used_bytes = live_footprint();
        return;
    }
    reclaim_cached();  // blocks waiting in caches are free to the program
    unsigned mode = free_only ? MSPACE_WALK_FREE | MSPACE_WALK_TOP
                              : MSPACE_WALK_FREE | MSPACE_WALK_IN_USE | MSPACE_WALK_TOP;
    mspace_walk(_mspace, mode, analyze_chunk, &record);
}

// ---- Heap<0> -----------------------------------------------------------------------

Heap<0>::Heap(HeapBacking backing)
{
    _pass_through = backing == HeapBacking::SYSTEM;
}

Heap<0>::~Heap()
{
    // Does nothing if a derived destructor has already shut the heap down, as DynamicHeap does
    // before it releases its region.
    shutdown();
}

void Heap<0>::shutdown()
{
    // The cache was built on the mspace and the lock, so it goes before the heap is closed.
    // Clearing the pointer makes a second call harmless.
    if (_cache) {
        heap_cache_destroy(_cache);
        _cache = nullptr;
    }
    close();
}

// Answers false for a size of 0, a second call, or an mspace that cannot be made. A pass-through
// heap needs no address, and size is then just its first counted size.
bool Heap<0>::initialize(const char *name, void *address, size_t size)
{
    report_created(name, address, size, "no-debug");
    if (_initialized || size == 0)
        return false;
    if (!_pass_through) {
        if (!address)
            return false;
        _mspace = mspace_create(address, size, _default_alignment < 8 ? 8 : _default_alignment, false,
                                 release_morecore, this);
        if (!_mspace)
            return false;
        // Caches are built only for a heap with a lock, which they need to refill from and drain
        // to the shared mspace.
        if (_lock)
            _cache = heap_cache_create(_mspace, *_lock);
    }
    set_name(name);
    set_size(size);
    _address = address;
    set_out_of_memory_handler(heap_out_of_memory, 0);
    // Set last, so after a failure above the heap still counts as closed and ignores frees and
    // size queries.
    _initialized = true;
    return true;
}

void *Heap<0>::allocator_call(void *p, size_t request, size_t alignment)
{
    return p ? mspace_reallocate(_mspace, p, request) : mspace_allocate_aligned(_mspace, alignment, request);
}

void *Heap<0>::allocate(uint32_t, void *p, size_t size, size_t count, size_t alignment, int fill, uint32_t flags)
{
    size_t align = _default_alignment;
    // The heap's default is the floor: with a default of 16, a request for 8 stays at 16 and one
    // for 64 becomes 64.
    if ((flags & ALLOCATEFLAG_ALIGNMENT) && alignment > align)
        align = alignment;
    size_t request;
    if (__builtin_mul_overflow(size, count, &request))
        request = ~size_t(0);  // fails in the allocator and takes the out-of-memory path
    if (_pass_through)
        return pass_through_allocate(p, request, align, fill, flags);
    // The cache serves new blocks of default alignment. Reallocations, larger alignments and
    // requests it cannot meet go on to the locked path.
    if (!p && _cache && align == _default_alignment) {
        if (void *q = heap_cache_allocate(_cache, request)) {
            if (flags & ALLOCATEFLAG_FILL)
                std::memset(q, fill & 0xFF, request);
            return q;
        }
    }
    return locked_allocate(p, request, align, fill, flags);
}

// Out of line, so that the cached path above saves no registers for it.
__attribute__((noinline)) void *Heap<0>::locked_allocate(void *p, size_t request, size_t align, int fill,
                                                           uint32_t flags)
{
    // The head of p is read under the lock: freeing its neighbour rewrites it.
    size_t old_chunk = 0;
    // The body may run several times. A failed attempt leaves p and its counts untouched, so each
    // run can start again from the same block.
    void *q = call_with_retry(request, [&]() -> void * {
        // A block waiting in a cache is already free to the program and must not be reallocated.
        if (p && _cache)
            heap_cache_check_not_cached(_cache, p);
        old_chunk = mspace_chunk_size(p);
        void *block = allocator_call(p, request, align);
        if (block) {
            // The old block is uncounted before the new one is counted, so a reallocation does not
            // lift the peaks by both at once.
            if (p)
                uncount_block(old_chunk - MSPACE_CHUNK_OVERHEAD, old_chunk);
            size_t chunk = mspace_chunk_size(block);
            count_block(chunk - MSPACE_CHUNK_OVERHEAD, chunk);
        }
        return block;
    });
    if (!q)
        return nullptr;

    size_t old_usable = p ? old_chunk - MSPACE_CHUNK_OVERHEAD : 0;
    // Only the part beyond the old usable size is filled: from 104 usable bytes to a request of
    // 200, bytes 104 to 199. A new block is filled from its start, and a shrunk one not at all.
    if ((flags & ALLOCATEFLAG_FILL) && request > old_usable)
        std::memset(static_cast<char *>(q) + old_usable, fill & 0xFF, request - old_usable);
    return q;
}

void Heap<0>::deallocate(uint32_t, void *p)
{
    // Frees that arrive after shutdown are ignored, as the memory behind p may be gone by then.
    if (!p || !_initialized)
        return;
    if (_pass_through) {
        pass_through_deallocate(p);
        return;
    }
    // The cache answers whether it took the block; if not, the block goes back under the lock.
    if (_cache && heap_cache_deallocate(_cache, p))
        return;
    locked_deallocate(p);
}

__attribute__((noinline)) void Heap<0>::locked_deallocate(void *p)
{
    Guard guard(_lock);
    if (_cache)
        heap_cache_check_not_cached(_cache, p);
    // Read before the free, after which the chunk may be merged with a neighbour and its head no
    // longer holds this size.
    size_t chunk = mspace_chunk_size(p);
    mspace_free(_mspace, p);
    uncount_block(chunk - MSPACE_CHUNK_OVERHEAD, chunk);
}

size_t Heap<0>::allocation_size(const void *p)
{
    // The answer is the usable size, which can be larger than the request.
    if (!_initialized || !p)
        return 0;
    return _pass_through ? ::malloc_usable_size(const_cast<void *>(p)) : mspace_usable_size(p);
}

uint8_t Heap<0>::obtain_state_tag()
{
    return ++_state_tag;
}

void Heap<0>::dump_memory(HeapDumpConfig *dump_config)
{
    // A closed heap leaves the caller's record as it was, while an open but empty one sets both
    // totals to zero.
    if (!_initialized || !dump_config)
        return;
    dump_config->block_count = 0;
    dump_config->byte_total = 0;
    Guard guard(_lock);
    if (live_count() == 0)
        return;
    if (_pass_through) {
        dump_config->block_count = live_count();
        dump_config->byte_total = live_footprint();
        return;
    }
    // The mspace still has cached blocks marked as in use, so without this the walk would count
    // them as the program's.
    reclaim_cached();
    mspace_walk(_mspace, MSPACE_WALK_IN_USE, count_used_chunk, dump_config);
}

// The release heap does no checking, so 0 here does not show that the heap is intact.
size_t Heap<0>::check_corruption(uint8_t)
{
    return 0;
}

void Heap<0>::analyze(HeapAnalysis &record)
{
    analyze_chunks(record);
}

void *Heap<0>::morecore(ptrdiff_t)
{
    // A plain heap has a fixed region and cannot grow; a full one goes straight to the
    // out-of-memory path. DynamicHeap overrides this.
    return mspace_morecore_failure();
}

bool HeapBase::pass_through_admits(size_t footprint, bool growing)
{
    // The size given to initialize serves as the limit: a footprint equal to it still fits, and
    // frees are always admitted.
    return !growing || footprint <= size();
}

// The system allocator serves the block; the heap keeps its statistics,
// its limit and its out-of-memory path.
void *Heap<0>::pass_through_allocate(void *p, size_t request, size_t alignment, int fill, uint32_t flags)
{
    size_t old_usable = p ? ::malloc_usable_size(p) : 0;
    size_t old_footprint = p ? system_footprint(old_usable) : 0;
    void *q = call_with_retry(request, [&]() -> void * {
        // The size test has to come first, since rounding up a request near the top of size_t
        // would wrap to a tiny footprint. The old block is taken off before the new one is added:
        // 1000 live bytes with 112 replaced by 208 are checked as 1096.
        if (request > MAX_SYSTEM_REQUEST ||
            !pass_through_admits(live_footprint() - old_footprint + system_footprint(request), true))
            return nullptr;
        // realloc with 0 bytes may free p and answer null, which would look like a failure here.
        size_t bytes = request ? request : 1;
        void *block = nullptr;
        if (p)
            block = std::realloc(p, bytes);
        else if (alignment > SYSTEM_ALIGNMENT) {
            // posix_memalign reports failure by its return value and need not leave block null, so
            // that is done by hand.
            if (::posix_memalign(&block, alignment, bytes) != 0)
                block = nullptr;
        } else
            block = std::malloc(bytes);
        if (block) {
            if (p)
                uncount_block(old_usable, old_footprint);
            // Counted by what the system really gave, which can be more than the request that was
            // admitted above.
            size_t usable = ::malloc_usable_size(block);
            count_block(usable, system_footprint(usable));
        }
        return block;
    });
    if (!q)
        return nullptr;
    if ((flags & ALLOCATEFLAG_FILL) && request > old_usable)
        std::memset(static_cast<char *>(q) + old_usable, fill & 0xFF, request - old_usable);
    return q;
}

void Heap<0>::pass_through_deallocate(void *p)
{
    // The lock is there for the counters and the size, since the system allocator does its own
    // locking.
    Guard guard(_lock);
    // The size must be asked for before free, as p may not be looked at afterwards.
    size_t usable = ::malloc_usable_size(p);
    std::free(p);
    uncount_block(usable, system_footprint(usable));
    // Called for its effect, not its answer: DynamicHeap lowers its counted size here, much as a
    // real region would be trimmed.
    pass_through_admits(live_footprint(), false);
}

} // namespace vko
