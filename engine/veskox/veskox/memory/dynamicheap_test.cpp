/*
 * Exercises the dynamic heap from construction to trimming: argument checks and their exact texts,
 * growth up to the limit or the reservation, and the return of memory when blocks at the top are
 * freed. The limit tests share limit_is_enforced, which runs once for each backing and answers an
 * empty string on success or a description of what went wrong. They run in fresh processes because
 * the limit line is logged once per process.
 */
#include "veskox/memory/dynamicheap.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "tests/support/errortext.h"
#include "platform/virtualmemory.h"
#include "tests/support/channelcapture.h"
#include "tests/support/heaptesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace vko;
using vko::testing::ChannelCapture;
using vko::testing::count_of;
using vko::testing::LimitsRead;

// Equal to DynamicHeap's BLOCK_SIZE, so sizes in MB are also block counts.
constexpr size_t MB = 0x100000;

// Each case breaks one argument and leaves the others valid, so the text shows which check raised.
// The numbers after the colon are the fixed ones the constructor reports.
TEST(DynamicHeap, ConstructionChecksItsArguments)
{
    struct Case {
        const char *name;
        size_t size;
        size_t alignment;
        const char *message;
    };
    for (Case c : {Case{nullptr, MB, 16, "engine/veskox/veskox/utility/dynamicheap:49 heap_name != NULL invalid name"},
                   Case{"H", 0, 16, "engine/veskox/veskox/utility/dynamicheap:50 heap_size_max > 0 invalid size"},
                   Case{"H", MB, 0,
                        "engine/veskox/veskox/utility/dynamicheap:51 default_alignment > 0 invalid alignment"}}) {
        EXPECT_EQ(vko::testing::message_of<ErrorWithCStack>(
                      [&] { DynamicHeap<0> heap(c.name, c.size, c.alignment, nullptr); }),
                  c.message);
    }
}

TEST(DynamicHeap, ReservationFailureNamesTheSize)
{
    // 2^62 bytes is already a whole number of blocks, so rounding leaves it alone, and it is far
    // more than a process can address.
    size_t absurd = size_t(1) << 62;
    EXPECT_EQ(vko::testing::message_of<ErrorWithCStack>([&] { DynamicHeap<0> heap("Absurd", absurd, 16, nullptr); }),
              "engine/veskox/veskox/utility/dynamicheap:85 sys_addr != NULL "
              "failed to allocate virtual memory space for size: " +
                  std::to_string(absurd));
}

TEST(DynamicHeap, StartsWithOneBlockCommitted)
{
    DynamicHeap<0> heap("Small", 3 * MB, 16, nullptr);
    EXPECT_TRUE(heap.initialized());
    EXPECT_STREQ(heap.name(), "Small");
    EXPECT_EQ(heap.committed_blocks(), 1u);
    EXPECT_EQ(heap.size(), MB);
    EXPECT_EQ(heap.address(), heap.reserved_base());
    EXPECT_EQ(heap.heap_size_max(), 3 * MB);
}

// The name buffer keeps 15 characters and a terminator, which cuts the 23 characters given here
// after "HeapNa".
TEST(DynamicHeap, LongNamesAreCutAndMissingNamesBecomeUnnamed)
{
    DynamicHeap<0> longer("AVeryLongHeapNameIndeed", MB, 16, nullptr);
    EXPECT_STREQ(longer.name(), "AVeryLongHeapNa");
    DynamicHeap<0> empty("", MB, 16, nullptr);
    EXPECT_STREQ(empty.name(), "Unnamed");
}

// Past its limit the heap refuses to grow; the first refusal of the process
// is logged once; what fits is still served.
std::string limit_is_enforced(HeapBacking backing)
{
    DynamicHeap<0> heap("Small", 3 * MB, 16, nullptr, backing);
    ChannelCapture err(ERR);
    // The limit line is noted only while the limits count as read.
    LimitsRead limits;
    void *fits = heap.allocate(ALLOCATION_MALLOC, nullptr, MB, 1, 0, 0, 0);
    if (!fits)
        return "1 MB did not fit";
    // Both attempts must raise the same exception, while the log line may appear for the first one
    // only.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            heap.allocate(ALLOCATION_MALLOC, nullptr, 3 * MB, 1, 0, 0, 0);
            return "grew past its limit";
        } catch (const OOMException &e) {
            if (std::string(e.what()) != "Out of memory in heap Small")
                return std::string("wrong text: ") + e.what();
        }
    }
    std::string text = err.text();
    // 3145728 is 3 * MB, the limit in bytes.
    if (count_of(text, "[DynamicHeap] heap Small memory limit 3145728 exceeded\n") != 1)
        return "expected the limit line once, got: " + text;
    // A refusal must leave the heap usable: 100 bytes still fit into what is committed.
    void *small = heap.allocate(ALLOCATION_MALLOC, nullptr, 100, 1, 0, 0, 0);
    if (!small)
        return "a small request failed after the refusal";
    heap.deallocate(DEALLOCATION_FREE, small);
    heap.deallocate(DEALLOCATION_FREE, fits);
    return {};
}

TEST(DynamicHeapDeathTest, RefusesGrowthPastItsLimitAndLogsItOnce)
{
    // In a shared process an earlier refusal by another heap would already have used up the one
    // log line.
    VKO_EXPECT_IN_FRESH_PROCESS([] { return limit_is_enforced(HeapBacking::OWN); });
}

TEST(DynamicHeapDeathTest, PassThroughKeepsTheLimit)
{
    VKO_EXPECT_IN_FRESH_PROCESS([] { return limit_is_enforced(HeapBacking::SYSTEM); });
}

TEST(DynamicHeap, WithoutReadLimitsItGrowsToItsReservation)
{
    DynamicHeap<0> heap("Unlimited", 8 * MB, 16, nullptr);
    void *p = heap.allocate(ALLOCATION_MALLOC, nullptr, 6 * MB, 1, 0, 0, 0);
    EXPECT_NE(p, nullptr);
    // The 6 MB block and its chunk head do not fit into six blocks, so a seventh is committed.
    EXPECT_EQ(heap.size(), 7 * MB);
    heap.deallocate(DEALLOCATION_FREE, p);
}

// Freeing enough at the top returns whole blocks to the system.
TEST(DynamicHeap, FreeingAtTheTopReturnsMemoryToTheSystem)
{
    DynamicHeap<0> heap("Trimmed", 512 * MB, 16, nullptr);
    std::vector<void *> blocks;
    for (int i = 0; i < 96; ++i) {
        void *p = heap.allocate(ALLOCATION_MALLOC, nullptr, MB, 1, 0, 0, 0);
        ASSERT_NE(p, nullptr);
        // Writing every byte makes the pages resident; otherwise the drop measured below could be
        // missing.
        std::memset(p, 0x5A, MB);
        blocks.push_back(p);
    }
    EXPECT_GE(heap.committed_blocks(), 96u);
    uint64_t resident_before = platform::memory_status().process_resident;
    for (void *p : blocks)
        heap.deallocate(DEALLOCATION_FREE, p);
    uint64_t resident_after = platform::memory_status().process_resident;
    EXPECT_EQ(heap.live_count(), 0u);
    // Trimming may keep some free memory at the top, so up to two blocks are accepted rather than
    // an exact count.
    EXPECT_LE(heap.committed_blocks(), 2u);
    EXPECT_EQ(heap.size(), heap.committed_blocks() * MB);
    // 96 MB were freed. Asking for a drop of more than 64 MB leaves room for what the heap keeps
    // and for other changes in the process.
    EXPECT_GT(resident_before, resident_after + 64 * MB)
        << "resident " << resident_before << " before, " << resident_after << " after";
}

TEST(DynamicHeap, DebugPolicyWorksOnReservedMemoryToo)
{
    DynamicHeap<1> heap("DebugDynamic", 16 * MB, 16, nullptr);
    EXPECT_NE(heap.reserve(), nullptr);
    void *p = heap.allocate(ALLOCATION_MALLOC, nullptr, 3 * MB, 1, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    // The 3 MB request with its overhead needs more than three blocks, and the reserve takes room
    // as well.
    EXPECT_GE(heap.committed_blocks(), 4u);
    heap.deallocate(DEALLOCATION_FREE, p);
    EXPECT_EQ(heap.check_corruption(0), 2u) << "the reserve and the top";
}

} // namespace
