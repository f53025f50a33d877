#pragma once

// The allocator the physics SDK is given: every SDK block goes to the heap
// "PhysicsHeap" when the memory settings made one (a non-zero physics
// limit), to the default heap otherwise. Blocks are 16-byte aligned, as the
// simulation's vector code needs. Stateless per call and the heaps lock
// themselves, so any SDK thread may use it.

#include "platform/physx/nxuserallocator.h"
#include "veskox/utility/singleton.h"

#include <cstddef>

namespace vko {

class HeapBase;

class PhysicsAllocator : public NxUserAllocator, public AutoCreatedSingleton<PhysicsAllocator> {
public:
    static constexpr size_t ALIGNMENT = 16;

    // Bodies embed one each for their own arrays.
    PhysicsAllocator();

    void *mallocDEBUG(size_t size, const char *fileName, int line) override;
    void *mallocDEBUG(size_t size, const char *fileName, int line, const char *className, NxMemoryType type) override;
    void *malloc(size_t size) override;
    void *malloc(size_t size, NxMemoryType type) override;
    void *realloc(void *memory, size_t size) override;
    void free(void *memory) override;
    void check() override {}

    // Null when the SDK's blocks go to the default heap.
    HeapBase *heap() const { return _heap; }

private:
    HeapBase *_heap;
};

} // namespace vko
