#pragma once

// The allocator interface the physics SDK layer is given at creation: every
// block the SDK keeps comes from it. The debug and typed forms carry where
// and what for, which an allocator may drop.

#include <cstddef>

enum NxMemoryType {
    NX_MEMORY_PERSISTENT,
    NX_MEMORY_TEMP,
};

class NxUserAllocator {
public:
    virtual ~NxUserAllocator() = default;

    virtual void *mallocDEBUG(size_t size, const char *fileName, int line) = 0;
    virtual void *mallocDEBUG(size_t size, const char *fileName, int line, const char *className, NxMemoryType type) = 0;
    virtual void *malloc(size_t size) = 0;
    virtual void *malloc(size_t size, NxMemoryType type) = 0;
    // Size 0 frees the block and answers null; no block allocates.
    virtual void *realloc(void *memory, size_t size) = 0;
    virtual void free(void *memory) = 0;
    // A consistency check of the allocator's own, when it has one.
    virtual void check() = 0;
};
