#include "platform/physx/allocated.h"

#include "platform/physx/nxuserallocator.h"

#include <LinearMath/btAlignedAllocator.h>

#include <cstdlib>
#include <new>

namespace vko::px {

namespace {

NxUserAllocator *g_allocator = nullptr;

// The block header keeps the giver and keeps the object 16-byte aligned.
struct alignas(16) BlockHeader {
    NxUserAllocator *allocator;
};

void *bullet_allocate(size_t size) { return ::operator new(size); }

void bullet_free(void *block) { ::operator delete(block); }

// Before main, so that no block Bullet took from the C heap comes back here;
// Bullet's aligned allocation sits on top of these.
[[maybe_unused]] const bool bullet_allocates_here = (btAlignedAllocSetCustom(&bullet_allocate, &bullet_free), true);

} // namespace

void set_block_allocator(NxUserAllocator *allocator) { g_allocator = allocator; }

void *SdkAllocated::operator new(std::size_t size)
{
    NxUserAllocator *allocator = g_allocator;
    std::size_t total = size + sizeof(BlockHeader);
    void *block = allocator ? allocator->malloc(total, NX_MEMORY_PERSISTENT) : std::malloc(total);
    if (!block)
        throw std::bad_alloc();
    auto *header = static_cast<BlockHeader *>(block);
    header->allocator = allocator;
    return header + 1;
}

void SdkAllocated::operator delete(void *object)
{
    if (!object)
        return;
    auto *header = static_cast<BlockHeader *>(object) - 1;
    if (header->allocator)
        header->allocator->free(header);
    else
        std::free(header);
}

} // namespace vko::px
