#pragma once

// Per-thread caches in front of a locked release heap. Every thread that
// uses such a heap keeps, per size class up to 16 KB, a short list of the
// heap's own blocks; most allocations and frees touch only that list, and
// the heap's lock is taken in batches, to refill a class or to give half of
// a full one back. Debug heaps, heaps without a lock and heaps that pass
// their blocks through to the system allocator have no caches.
//
// Contract:
// - A cached block is an mspace chunk of at least its class's size that
//   stays in use in the mspace while it waits; it is handed out as it is, so
//   block layout, alignment and usable sizes are the mspace's.
// - The statistics of a cached heap are kept here. Each thread counts what
//   it allocates and frees (a block freed into a cache counts as freed) and
//   gives its counts to the heap whenever it takes the heap's lock; reads
//   sum the heap's counts and every thread's.
// - What the caches keep goes back to the mspace when the heap drains them
//   (before its out-of-memory path decides, before walks) and when a thread
//   ends, whatever made the thread.
// - Locks, outermost first: the process's table of cached heaps, the heap's
//   lock, the heap's list of thread caches, one thread cache.

#include "veskox/memory/mspace.h"

#include <cstddef>

namespace vko {

class CriticalSection;

struct HeapCacheState;
using heap_cache = HeapCacheState *;

enum class HeapStatistic {
    LIVE_COUNT,
    LIVE_BYTES,
    LIVE_FOOTPRINT,
    ALLOCATION_COUNT,
    PEAK_COUNT,
    PEAK_BYTES,
    PEAK_FOOTPRINT,
};

// Larger requests go to the mspace under the heap's lock.
constexpr size_t HEAP_CACHE_LARGEST_REQUEST = 16384;

// Null when the process already has as many cached heaps as it can track;
// that heap then works without caches.
heap_cache heap_cache_create(mspace ms, CriticalSection &lock);
// Forgets every thread's cache; their blocks go away with the heap's region.
void heap_cache_destroy(heap_cache cache);

// A counted block of at least n bytes from the calling thread's cache, or
// null: the request is not cached, or the mspace had too little (a limit
// may have refused growth), and the heap's own path must decide.
void *heap_cache_allocate(heap_cache cache, size_t n);
// True when the block went into the calling thread's cache, counted as
// freed; false leaves it to the heap's own path, which also reports an
// invalid pointer.
bool heap_cache_deallocate(heap_cache cache, void *p);
// A block waiting in a cache handed back to the heap (freed twice, resized
// after its free) ends the process like any invalid pointer.
void heap_cache_check_not_cached(heap_cache cache, const void *p);

// Counts a block the heap's own path allocated or freed. The heap's lock is
// held.
void heap_cache_count(heap_cache cache, size_t bytes, size_t footprint, bool allocated);
// Every cached block back to the mspace. The heap's lock is held. True when
// there was anything.
bool heap_cache_drain(heap_cache cache);

size_t heap_cache_statistic(heap_cache cache, HeapStatistic which);

} // namespace vko
