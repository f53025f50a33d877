#pragma once

// A heap in reserved address space, committed 1 MB at a time as its mspace
// grows and given back as it trims. Once the memory limits have been read
// it refuses to grow past heap_size_max.

#include "veskox/memory/debugheap.h"
#include "veskox/memory/heap.h"

namespace vko {

template <int N> class DynamicHeap : public Heap<N> {
public:
    static constexpr size_t BLOCK_SIZE = 0x100000;

    // The backing applies to release heaps only.
    DynamicHeap(const char *heap_name, size_t heap_size_max, size_t default_alignment, CriticalSection *lock,
                HeapBacking backing = HeapBacking::OWN);
    ~DynamicHeap() override;

    void *morecore(ptrdiff_t increment) override;

    size_t heap_size_max() const { return _heap_size_max; }
    size_t committed_blocks() const { return _committed_blocks; }
    void *reserved_base() const { return _base; }

protected:
    void report_limit_exceeded() override;
    bool pass_through_admits(size_t footprint, bool growing) override;

private:
    // A growth that needs more than the limit: noted for the report.
    void refuse_for_limit();

    size_t _heap_size_max;
    char *_base = nullptr;
    size_t _reserved = 0;
    char *_break = nullptr;
    size_t _committed_blocks = 0;
};

extern template class DynamicHeap<0>;
extern template class DynamicHeap<1>;

} // namespace vko
