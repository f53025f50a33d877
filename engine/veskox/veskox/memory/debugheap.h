#pragma once

// The debug policy: every block carries a header and guard bytes that are
// checked on each resize and free, kinds of allocation and release must
// match, fresh bytes read 0x99, free memory is kept at 0xFE by the mspace,
// and the heap can check all its blocks and dump the live ones to a file.
//
// A block inside its allocator block, offsets from the start:
//   0  magic 0xC1C2C3C4 (4)       4  log2 of the alignment (1)
//   5  allocation type (1)        6  state tag (1)
//   7  recorded return addresses (1, at most 60)
//   8  requested size (4)         12 header size H (4)
//   16 return addresses, 8 bytes each, then filler 0xB4
//   H - 4: H again;  H: user data;  H + size: post guard 0xAF up to a
//   multiple of 16, 5 to 20 bytes.

#include "veskox/memory/heap.h"

namespace vko {

template <> class Heap<1> : public HeapBase {
public:
    // Debug heaps always keep their own memory: their checks need it.
    explicit Heap(HeapBacking backing = HeapBacking::OWN);
    ~Heap() override;

    void *allocate(uint32_t type, void *p, size_t size, size_t count, size_t alignment, int fill,
                   uint32_t flags) override;
    void deallocate(uint32_t type, void *p) override;
    size_t allocation_size(const void *p) override;
    uint8_t obtain_state_tag() override;
    void dump_memory(HeapDumpConfig *dump_config) override;
    size_t check_corruption(uint8_t min_state_tag) override;
    void analyze(HeapAnalysis &record) override;

    virtual void *morecore(ptrdiff_t increment);

    bool initialize(const char *name, void *address, size_t size);

    static constexpr size_t RESERVE_SIZE = 0x20000;

protected:
    void shutdown();
};

template <int N> struct HeapUtils;

template <> struct HeapUtils<1> {
    static constexpr uint32_t MAGIC = 0xC1C2C3C4;
    static constexpr unsigned MAX_DEPTH = 60;
    static constexpr size_t MIN_HEADER_SIZE = 16;
    static constexpr unsigned char HEADER_FILL = 0xB4;
    static constexpr unsigned char GUARD_FILL = 0xAF;
    static constexpr unsigned char FRESH_FILL = 0x99;

    static size_t header_size(size_t alignment) { return alignment > MIN_HEADER_SIZE ? alignment : MIN_HEADER_SIZE; }
    // Pads header + size to a multiple of 16 with at least 5 guard bytes.
    static size_t post_guard_size(size_t size, size_t header) { return 20 - ((size + header + 4) % 16); }

    static void set_debug_info(void *block, size_t header_size, size_t requested_size, size_t post_guard_size,
                               size_t alignment, uint32_t allocation_type, uint8_t state_tag, unsigned depth);
    // Reports damage and breaks; false when the block is damaged.
    static bool verify_debug_info(const void *p);
    static void check_deallocation_type(const void *p, uint32_t deallocation_type);

    // Readers of a block's header, from the user pointer.
    static size_t requested_size(const void *p);
    static size_t header_size_of(const void *p);
    static size_t alignment_of(const void *p);
    static uint32_t allocation_type_of(const void *p);
    static uint8_t state_tag_of(const void *p);
};

} // namespace vko
