#pragma once

// A heap in one fixed block taken from the process heap at creation; it
// cannot grow.

#include "veskox/memory/debugheap.h"
#include "veskox/memory/heap.h"

namespace vko {

template <int N> class StaticHeap : public Heap<N> {
public:
    // The size is rounded down to whole megabytes. The backing applies to
    // release heaps only.
    StaticHeap(const char *heap_name, size_t heap_size, size_t default_alignment, CriticalSection *lock,
               HeapBacking backing = HeapBacking::OWN);
    ~StaticHeap() override;

private:
    void *_heap_address = nullptr;
};

extern template class StaticHeap<0>;
extern template class StaticHeap<1>;

} // namespace vko
