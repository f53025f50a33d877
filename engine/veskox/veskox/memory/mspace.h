#pragma once

// The allocator under every heap: an independent dlmalloc-style instance
// (boundary-tagged chunks, exact small bins, bitwise-trie tree bins, a
// designated victim, a top chunk, segments, trimming) that lives at the start
// of the region its heap gives it and asks the heap for more memory through a
// callback. Not thread-safe: the owning heap serialises calls.

#include <cstddef>
#include <cstdint>

namespace vko {

struct MSpaceState;
using mspace = MSpaceState *;

// callback(increment, user data): 0 answers the current end of the memory
// obtained so far; a positive increment asks for that many more bytes
// contiguous with the end and answers the previous end; a negative one gives
// bytes back from the end. Failure answers mspace_morecore_failure() (all
// ones) and must change nothing.
using MSpaceMoreCore = void *(*)(ptrdiff_t increment, void *user_data);
inline void *mspace_morecore_failure() { return reinterpret_cast<void *>(~uintptr_t(0)); }

// Kinds reported by mspace_walk.
enum MSpaceChunkKind : int {
    MSPACE_CHUNK_FREE = 1,
    MSPACE_CHUNK_IN_USE = 2,
    MSPACE_CHUNK_TOP = 4,
};

// Mode bits of mspace_walk.
enum MSpaceWalkMode : unsigned {
    MSPACE_WALK_FREE = 1,      // free chunks (alone: the free lists)
    MSPACE_WALK_IN_USE = 2,    // chunks in address order
    MSPACE_WALK_TOP = 4,       // the top chunk last
};

// callback(address, size, kind, argument): the user pointer and chunk size of
// free and in-use chunks, the chunk itself and its size for the top. Answers
// non-zero to go on.
using MSpaceWalkCallback = int (*)(void *address, size_t size, int kind, void *argument);

// Per-chunk overhead: the head word.
constexpr size_t MSPACE_CHUNK_OVERHEAD = sizeof(size_t);

// With debug fill, free memory is kept at this byte and checked on reuse.
constexpr unsigned char MSPACE_FREE_FILL = 0xFE;

// Null when the capacity is too small or too large for an mspace.
mspace mspace_create(void *base, size_t capacity, size_t alignment, bool debug_fill, MSpaceMoreCore morecore,
                     void *user_data);

void *mspace_allocate(mspace ms, size_t n);

// Aligned to the larger of the alignment and the mspace's own.
void *mspace_allocate_aligned(mspace ms, size_t alignment, size_t n);

// A null pointer allocates; the block may move; null when it cannot grow.
void *mspace_reallocate(mspace ms, void *p, size_t n);

void mspace_free(mspace ms, void *p);

// Chunk size for a chunk in use; 0 otherwise. The head word sits just
// before the user pointer: the size, bit 1 set while the chunk is in use.
// Safe without the heap's lock for a block the caller holds: the word is
// read atomically, as the mspace writes it.
inline size_t mspace_chunk_size(const void *p)
{
    if (!p)
        return 0;
    size_t head = __atomic_load_n(static_cast<const size_t *>(p) - 1, __ATOMIC_RELAXED);
    return (head & 2) ? head & ~size_t(3) : 0;
}

// Chunk size minus the head word for a chunk in use; 0 for null or free.
inline size_t mspace_usable_size(const void *p)
{
    size_t chunk = mspace_chunk_size(p);
    return chunk ? chunk - MSPACE_CHUNK_OVERHEAD : 0;
}

// What mspace_free does with a pointer that fails its checks: reports it
// and ends the process.
[[noreturn]] void mspace_invalid_pointer(mspace ms, const void *p);

// The number of chunks reported, the one that stopped the walk included.
size_t mspace_walk(mspace ms, unsigned mode, MSpaceWalkCallback callback, void *argument);

// Inspection for the heaps' statistics and tests.
size_t mspace_footprint(mspace ms);
size_t mspace_max_footprint(mspace ms);
size_t mspace_alignment(mspace ms);
size_t mspace_minimum_chunk_size(mspace ms);
size_t mspace_top_foot_size(mspace ms);

} // namespace vko
