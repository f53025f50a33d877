#pragma once

// Global allocation: operator new and delete in all their forms, and these
// entry points, take their memory from the default heap.

#include <cstddef>

namespace vko {

// Raise vko::OOMException "Out of main memory" when the heap has nothing.
void *allocate_main(size_t size);
void *allocate_main_aligned(size_t size, size_t alignment);

// Size 0 becomes 1.
void *allocate_aligned(size_t alignment, size_t size);

// Size 0 frees p and answers null; p null allocates; otherwise a new block
// receives the smaller of the old and new sizes.
void *reallocate_main(void *p, size_t size);

// 0 for null.
size_t allocation_size_main(const void *p);

// The block compressor's allocation hooks (zlib's alloc_func and free_func).
void *compression_allocate(void *opaque, unsigned items, unsigned size);
void compression_free(void *opaque, void *p);

} // namespace vko
