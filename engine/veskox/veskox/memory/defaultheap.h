#pragma once

// The default heap: a dynamic release heap behind every global allocation
// of the process. It is created by the first allocation and never
// destroyed, so that frees during static destruction still find it.

#include "veskox/utility/criticalsection.h"
#include "veskox/memory/dynamicheap.h"

namespace vko {

// Constructed before the heap part, which takes it as its lock.
class DefaultHeapLock {
protected:
    CriticalSection _own_lock;
};

class DefaultHeap : private DefaultHeapLock, public DynamicHeap<0> {
public:
    // Its address space is sized from physical memory, or from what an
    // address-space limit leaves, and reserved, not committed; the
    // sanitizer build passes every block to the system.
    DefaultHeap();
};

DefaultHeap *default_heap();

// Bytes of address space the default heap reserves: physical memory (4 GB
// when the system cannot tell); under an address-space limit (0: none) at
// most half of what the process, with `mapped` bytes mapped, may still map,
// but never less than 256 MB.
size_t default_heap_reservation(uint64_t physical, uint64_t limit, uint64_t mapped);

// Once the log runs: one WRN line when a limit made the reservation smaller.
void report_default_heap_reservation();

} // namespace vko
