#pragma once

// The layer's own objects (scenes, actors, shapes, materials, cloths and
// their state) come from the allocator of the live SDK. Each block
// remembers the allocator that gave it, so it goes back to that one even
// when freed after another SDK took over. Without an SDK, the C heap.
// Bullet's own blocks come from operator new, process-wide: the engine's
// default heap, which raises its out-of-memory error where the C heap would
// hand Bullet a null to write through, and which outlives every SDK, as
// some of Bullet's blocks do.

#include <cstddef>

class NxUserAllocator;

namespace vko::px {

struct SdkAllocated {
    static void *operator new(std::size_t size);
    static void operator delete(void *block);
};

// The SDK sets itself as the source of new blocks while it lives.
void set_block_allocator(NxUserAllocator *allocator);

} // namespace vko::px
