/*
 * Checks the fixed-size heap through its public calls: rounding and refusal to grow with both
 * backings, the exact error text for bad arguments and for an impossible size, and the reserve
 * block that the debug policy keeps. Apart from the reserve test, the heaps use the release
 * policy.
 */
#include "veskox/memory/staticheap.h"

#include "veskox/utility/error.h"
#include "tests/support/errortext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vko;

constexpr size_t MB = 0x100000;

TEST(StaticHeap, TakesWholeMegabytesAndCannotGrow)
{
    for (HeapBacking backing : {HeapBacking::OWN, HeapBacking::SYSTEM}) {
        StaticHeap<0> heap("Fixed", 10 * MB + MB / 2, 16, nullptr, backing);
        EXPECT_EQ(heap.size(), 10 * MB);
        void *p = heap.allocate(ALLOCATION_MALLOC, nullptr, 8 * MB, 1, 0, 0, 0);
        ASSERT_NE(p, nullptr);
        // With 8 of 10 MB in use, 4 MB cannot fit. The small allocation that follows shows that
        // the heap still works after a failure, and the loop holds both backings to the same
        // limit.
        EXPECT_THROW(heap.allocate(ALLOCATION_MALLOC, nullptr, 4 * MB, 1, 0, 0, 0), OOMException);
        void *small = heap.allocate(ALLOCATION_MALLOC, nullptr, 1000, 1, 0, 0, 0);
        EXPECT_NE(small, nullptr);
        heap.deallocate(DEALLOCATION_FREE, small);
        heap.deallocate(DEALLOCATION_FREE, p);
        EXPECT_EQ(heap.morecore(4096), mspace_morecore_failure());
    }
}

TEST(StaticHeap, ConstructionChecksItsArguments)
{
    struct Case {
        const char *name;
        size_t size;
        size_t alignment;
        const char *message;
    };
    // The first three rows each break one argument. In the last, half a megabyte passes the check
    // for zero but rounds down to 0, so it ends in the same message as a size of 0.
    for (Case c : {Case{nullptr, MB, 16, "engine/veskox/veskox/utility/staticheap:28 heap_name != NULL invalid name"},
                   Case{"H", 0, 16, "engine/veskox/veskox/utility/staticheap:29 heap_size > 0 invalid size"},
                   Case{"H", MB, 0, "engine/veskox/veskox/utility/staticheap:30 default_alignment > 0 invalid alignment"},
                   Case{"H", MB / 2, 16, "engine/veskox/veskox/utility/staticheap:29 heap_size > 0 invalid size"}}) {
        EXPECT_EQ(vko::testing::message_of<ErrorWithCStack>(
                      [&] { StaticHeap<0> heap(c.name, c.size, c.alignment, nullptr); }),
                  c.message);
    }
}

TEST(StaticHeap, LargerThanTheLargestFreeRegionCannotBeHad)
{
    // 2^50 bytes are 1073741824 MB. The largest free region differs between runs, so only the
    // start and the unit at the end of the text are compared.
    std::string text =
        vko::testing::message_of<ErrorWithCStack>([] { StaticHeap<0> heap("Huge", size_t(1) << 50, 16, nullptr); });
    EXPECT_THAT(text, ::testing::StartsWith("engine/veskox/veskox/utility/staticheap:59 heap_size <= largest_free "
                                            "Cannot allocate 1073741824    MB for Huge largest block available is "));
    EXPECT_THAT(text, ::testing::EndsWith("    MB"));
}

TEST(StaticHeap, DebugPolicyKeepsItsReserveInTheBlock)
{
    StaticHeap<1> heap("FixedDebug", 2 * MB, 16, nullptr);
    ASSERT_NE(heap.reserve(), nullptr);
    // Nothing has been allocated by the test, so the single live block is the reserve, and the
    // live bytes must cover at least its size.
    EXPECT_GE(heap.live_bytes(), Heap<1>::RESERVE_SIZE);
    EXPECT_EQ(heap.live_count(), 1u);
}

} // namespace
