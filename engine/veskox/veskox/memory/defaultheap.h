#pragma once

// The default heap: a dynamic release heap behind every global allocation
// of the process. It is created by the first allocation and never
// destroyed, so that frees during static destruction still find it.

#include "veskox/threads/criticalsection.h"
#include "veskox/memory/dynamicheap.h"

namespace vko {

// Constructed before the heap part, which takes it as its lock.
class DefaultHeapLock {
protected:
    CriticalSection _own_lock;
};

class DefaultHeap : private DefaultHeapLock, public DynamicHeap<0> {
public:
    // Its address space is sized from physical memory and reserved, not
    // committed; the sanitizer build passes every block to the system.
    DefaultHeap();
};

DefaultHeap *default_heap();

} // namespace vko
