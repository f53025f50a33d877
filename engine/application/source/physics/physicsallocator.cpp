/*
 * Serves allocation calls from one heap looked up at construction, and falls back to the global
 * new, delete and reallocate_main when that lookup gives null. The debug and typed forms drop
 * their extra arguments and end in malloc(size). The lookup is not repeated, so the heap has to
 * exist before an allocator that is to use it.
 */
#include "physics/physicsallocator.h"

#include "veskox/memory/globalallocation.h"
#include "veskox/memory/heap.h"
#include "veskox/memory/heapmanager.h"

#include <cstring>
#include <new>

namespace vko {

PhysicsAllocator::PhysicsAllocator() : _heap(HeapManager::find_heap("PhysicsHeap")) {}

void *PhysicsAllocator::mallocDEBUG(size_t size, const char *, int) { return malloc(size); }

void *PhysicsAllocator::mallocDEBUG(size_t size, const char *, int, const char *, NxMemoryType) { return malloc(size); }

void *PhysicsAllocator::malloc(size_t size, NxMemoryType) { return malloc(size); }

void *PhysicsAllocator::malloc(size_t size)
{
    if (_heap == nullptr)
        return ::operator new(size);
    return _heap->allocate(ALLOCATION_MALLOC, nullptr, size, 1, ALIGNMENT, 0, ALLOCATEFLAG_ALIGNMENT);
}

void *PhysicsAllocator::realloc(void *memory, size_t size)
{
    if (_heap == nullptr)
        return reallocate_main(memory, size);
    if (size == 0) {
        free(memory);
        return nullptr;
    }
    if (memory == nullptr)
        return malloc(size);
    // A heap default of 16 or more lets the heap's own reallocation keep the boundary; a default
    // of 8 takes the copy below.
    if (_heap->default_alignment() >= ALIGNMENT)
        return _heap->allocate(ALLOCATION_REALLOC, memory, size, 1, 0, 0, 0);
    // The heap would move the block to any of its own, smaller boundaries.
    void *moved = malloc(size);
    if (moved == nullptr)
        return nullptr;  // the old block stays the caller's
    const size_t old_size = _heap->allocation_size(memory);
    // Growing 16 bytes to 5000 copies 16; shrinking them to 8 copies 8.
    std::memcpy(moved, memory, old_size < size ? old_size : size);
    free(memory);
    return moved;
}

void PhysicsAllocator::free(void *memory)
{
    if (_heap == nullptr)
        ::operator delete(memory);
    else
        _heap->deallocate(DEALLOCATION_FREE, memory);
}

} // namespace vko
