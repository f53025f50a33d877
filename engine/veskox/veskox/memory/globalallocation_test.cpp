/*
 * Checks through the default heap's own counters that operator new, the engine's entry points and
 * the compression hooks all take from it and give back to it. The counter tests compare with a
 * value read at their start, since the program holds other live blocks. They rely on nothing else
 * allocating between the readings.
 */
#include "veskox/memory/globalallocation.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace vko;

TEST(GlobalAllocation, OperatorNewServesFromTheDefaultHeap)
{
    DefaultHeap *heap = default_heap();
    EXPECT_STREQ(heap->name(), "DefaultHeap");
    EXPECT_EQ(heap->passes_through(), BUILD_HEAP_BACKING == HeapBacking::SYSTEM);
    size_t count = heap->live_count();
    size_t made = heap->allocation_count();
    auto *values = new std::vector<int>(1000, 7);
    // Two blocks: the vector object and its buffer of 1000 ints.
    EXPECT_EQ(heap->live_count(), count + 2);
    EXPECT_EQ(heap->allocation_count(), made + 2);
    EXPECT_GE(allocation_size_main(values->data()), 1000 * sizeof(int));
    delete values;
    // Only the live count returns to its start; allocation_count does not go down on a free.
    EXPECT_EQ(heap->live_count(), count);
}

TEST(GlobalAllocation, ZeroBytesGiveDistinctBlocksAndNullIsNotFreed)
{
    void *a = ::operator new(0);
    void *b = ::operator new(0);
    ASSERT_NE(a, nullptr);
    // Both blocks are live here, so equal pointers would mean that one block was handed out twice.
    EXPECT_NE(a, b);
    ::operator delete(a);
    ::operator delete(b);
    ::operator delete(nullptr);
    ::operator delete[](nullptr);
    EXPECT_EQ(allocation_size_main(nullptr), 0u);
}

TEST(GlobalAllocation, OverAlignedTypesAreAligned)
{
    // 256 is above the default alignment of new, so the compiler picks the align_val_t forms. The
    // 300 bytes are padded to 512, which keeps each array element aligned.
    struct alignas(256) Wide {
        char bytes[300];
    };
    auto one = std::make_unique<Wide>();
    auto many = std::make_unique<Wide[]>(3);
    EXPECT_EQ(reinterpret_cast<size_t>(one.get()) % 256, 0u);
    EXPECT_EQ(reinterpret_cast<size_t>(many.get()) % 256, 0u);
    // Size 0 becomes 1 here and still has to honour the page-sized alignment.
    void *p = allocate_aligned(4096, 0);
    EXPECT_EQ(reinterpret_cast<size_t>(p) % 4096, 0u);
    ::operator delete(p, std::align_val_t(4096));
}

TEST(GlobalAllocation, ExhaustionRaisesUnlessNothrowWasAsked)
{
    size_t huge = size_t(1) << 60;
    try {
        (void)::operator new(huge);
        FAIL() << "an exabyte";
    } catch (const OOMException &e) {
        // The heap's own text, not the "Out of main memory" of allocate_main: the heap raises
        // before allocate_main could see a null.
        EXPECT_STREQ(e.what(), "Out of memory in heap DefaultHeap");
    }
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge, std::align_val_t(64), std::nothrow), nullptr);
    EXPECT_THROW(allocate_main(huge), OOMException);
}

TEST(GlobalAllocation, ReallocateMainCopiesTheSmallerSize)
{
    char *p = static_cast<char *>(allocate_main(100));
    for (int i = 0; i < 100; ++i)
        p[i] = static_cast<char>(i);
    // Each call consumes its argument, so from here on q, and later r, stands for the block.
    char *q = static_cast<char *>(reallocate_main(p, 10));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(q[i], static_cast<char>(i));
    char *r = static_cast<char *>(reallocate_main(q, 1000));
    // Only the first 10 bytes are known after the shrink; the rest of the 1000 has no defined
    // content.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(r[i], static_cast<char>(i));
    EXPECT_EQ(reallocate_main(r, 0), nullptr);
    void *fresh = reallocate_main(nullptr, 16);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(reallocate_main(fresh, 0), nullptr);
}

TEST(GlobalAllocation, CompressionHooksUseTheDefaultHeap)
{
    size_t count = default_heap()->live_count();
    void *p = compression_allocate(nullptr, 4, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(allocation_size_main(p), 4000u);
    std::memset(p, 0, 4000);
    // Zero items are raised to one byte, so this is a real second block and the live count grows
    // by 2.
    void *empty = compression_allocate(nullptr, 0, 10);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(default_heap()->live_count(), count + 2);
    compression_free(nullptr, p);
    compression_free(nullptr, empty);
    // Null is accepted and must leave the count alone.
    compression_free(nullptr, nullptr);
    EXPECT_EQ(default_heap()->live_count(), count);
}

} // namespace
