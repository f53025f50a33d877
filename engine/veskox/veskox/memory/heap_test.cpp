/*
 * Checks what callers of the release heap may rely on: alignment, fill, counting, out-of-memory
 * handling, state tags, dumps and analysis. The parameterised tests run once over the heap's own
 * region and once passed through to the system allocator, each on a fresh 64 MB heap, so counts
 * start at zero. A test that exhausts memory hands the heap a handler and a log, whose address
 * travels through the handler's data word. The analysis test stands apart with its own heap
 * without a lock, because it asserts exact chunk sizes.
 */
#include "veskox/memory/heap.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/memory/dynamicheap.h"
#include "veskox/utility/error.h"
#include "tests/support/heaptesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace vko;

constexpr size_t MB = 0x100000;

// Also true for n = 0, so a caller that needs real coverage must pass a range that is not empty.
bool all_bytes(const void *p, size_t n, unsigned char value)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [&](unsigned char c) { return c == value; });
}

// The release policy, over its own memory and passed through to the system.
class ReleaseHeap : public ::testing::TestWithParam<HeapBacking> {
protected:
    // Declared before the heap, which keeps its address: members are destroyed in reverse order,
    // so the lock outlives the heap.
    CriticalSection lock;
    DynamicHeap<0> heap{"Release", 64 * MB, 16, &lock, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Backings, ReleaseHeap, ::testing::Values(HeapBacking::OWN, HeapBacking::SYSTEM),
                         [](const ::testing::TestParamInfo<HeapBacking> &info) {
                             return info.param == HeapBacking::OWN ? "Own" : "System";
                         });

TEST_P(ReleaseHeap, HonoursTheLargerAlignmentOnlyWhenAsked)
{
    struct Case {
        size_t alignment;
        uint32_t flags;
        size_t expected;
    };
    // An alignment of 8 is below the heap's default and still gives 16; 4096 without the flag is
    // ignored, so only 16 is expected.
    for (Case c : {Case{64, ALLOCATEFLAG_ALIGNMENT, 64}, Case{8, ALLOCATEFLAG_ALIGNMENT, 16}, Case{4096, 0, 16},
                   Case{4096, ALLOCATEFLAG_ALIGNMENT, 4096}}) {
        void *p = heap.allocate(ALLOCATION_MEMALIGN, nullptr, 100, 1, c.alignment, 0, c.flags);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<size_t>(p) % c.expected, 0u) << c.alignment;
        heap.deallocate(DEALLOCATION_FREE, p);
    }
}

TEST_P(ReleaseHeap, RequestsSizeTimesCountAndFillsNewBytes)
{
    unsigned char *p = static_cast<unsigned char *>(heap.allocate(ALLOCATION_CALLOC, nullptr, 10, 3, 0, 0,
                                                                  ALLOCATEFLAG_FILL));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(heap.allocation_size(p), 30u);
    EXPECT_TRUE(all_bytes(p, 30, 0));
    // The block may hold more than the 30 bytes asked for. The whole usable size is painted, since
    // a resize keeps all of it and fills only what lies beyond.
    size_t old_usable = heap.allocation_size(p);
    std::memset(p, 0x55, old_usable);
    p = static_cast<unsigned char *>(heap.allocate(ALLOCATION_REALLOC, p, 60, 1, 0, 0x1AB, ALLOCATEFLAG_FILL));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_bytes(p, old_usable, 0x55));
    // The subtraction is unsigned, so this needs an old usable size of at most 60.
    EXPECT_TRUE(all_bytes(p + old_usable, 60 - old_usable, 0xAB)) << "only the low byte of fill is used";
    heap.deallocate(DEALLOCATION_FREE, p);
}

TEST_P(ReleaseHeap, CountsLiveBlocksAndPeaks)
{
    EXPECT_EQ(heap.live_count(), 0u);
    void *a = heap.allocate(ALLOCATION_MALLOC, nullptr, 100, 1, 0, 0, 0);
    void *b = heap.allocate(ALLOCATION_MALLOC, nullptr, 1000, 1, 0, 0, 0);
    EXPECT_EQ(heap.live_count(), 2u);
    EXPECT_EQ(heap.allocation_count(), 2u);
    EXPECT_EQ(heap.live_bytes(), heap.allocation_size(a) + heap.allocation_size(b));
    EXPECT_GE(heap.live_footprint(), heap.live_bytes());
    // Both blocks are at their largest here; the resize below only shrinks b, so this must still
    // be the peak at the end.
    size_t peak_bytes = heap.live_bytes();
    b = heap.allocate(ALLOCATION_REALLOC, b, 10, 1, 0, 0, 0);
    EXPECT_EQ(heap.live_count(), 2u);
    // A resize counts as one more allocation but leaves the number of live blocks alone.
    EXPECT_EQ(heap.allocation_count(), 3u);
    EXPECT_EQ(heap.live_bytes(), heap.allocation_size(a) + heap.allocation_size(b));
    heap.deallocate(DEALLOCATION_FREE, a);
    heap.deallocate(DEALLOCATION_FREE, b);
    EXPECT_EQ(heap.live_count(), 0u);
    EXPECT_EQ(heap.live_bytes(), 0u);
    EXPECT_EQ(heap.live_footprint(), 0u);
    EXPECT_EQ(heap.peak_count(), 2u);
    EXPECT_EQ(heap.peak_bytes(), peak_bytes);
}

TEST_P(ReleaseHeap, NullIsNothing)
{
    heap.deallocate(DEALLOCATION_FREE, nullptr);
    EXPECT_EQ(heap.allocation_size(nullptr), 0u);
    EXPECT_EQ(heap.live_count(), 0u);
}

TEST_P(ReleaseHeap, AnOverflowingCountTakesTheOutOfMemoryPath)
{
    try {
        // The product is 2 to the power 80, which wraps to 0 in 64 bits; unchecked, it would pass
        // for an empty request. With no handler set, the failure arrives as an exception.
        heap.allocate(ALLOCATION_CALLOC, nullptr, size_t(1) << 40, size_t(1) << 40, 0, 0, 0);
        FAIL() << "no exception";
    } catch (const OOMException &e) {
        EXPECT_STREQ(e.what(), "Out of memory in heap Release");
    }
    EXPECT_EQ(heap.live_count(), 0u);
}

struct HandlerLog {
    int calls = 0;
    HeapBase *heap = nullptr;
    size_t bytes = 0;
    void *release = nullptr;  // freed by the handler before it asks for a retry
    bool answer = false;
};

bool logging_handler(HeapBase *heap, size_t bytes, uintptr_t data)
{
    HandlerLog &log = *reinterpret_cast<HandlerLog *>(data);
    ++log.calls;
    log.heap = heap;
    log.bytes = bytes;
    // The heap calls the handler with its lock held, so this free runs on a thread that already
    // owns the lock.
    if (log.release) {
        heap->deallocate(DEALLOCATION_FREE, log.release);
        // Cleared so that a later call does not free the same block again.
        log.release = nullptr;
    }
    return log.answer;
}

TEST_P(ReleaseHeap, TheHandlerSlotGetsOneRetry)
{
    HandlerLog log;
    heap.set_out_of_memory_handler(logging_handler, reinterpret_cast<uintptr_t>(&log));

    // Declined: null, nothing counted.
    EXPECT_EQ(heap.reallocate(nullptr, 100 * MB), nullptr);
    // One call only: a handler that answers false gets no retry.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.heap, &heap);
    EXPECT_EQ(log.bytes, 100 * MB);
    EXPECT_EQ(heap.live_count(), 0u);

    // The handler makes room and asks again: the retry succeeds.
    void *big = heap.reallocate(nullptr, 40 * MB);
    ASSERT_NE(big, nullptr);
    // Two blocks of 40 MB do not fit in 64 MB, so the second request succeeds only once the
    // handler has freed the first.
    log.release = big;
    log.answer = true;
    void *again = heap.reallocate(nullptr, 40 * MB);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(heap.live_count(), 1u);

    // A retry that fails again answers null.
    log.answer = true;
    EXPECT_EQ(heap.reallocate(nullptr, 40 * MB), nullptr);
    // The block in again still fills the heap and the handler has nothing left to free. The count
    // is 3, not 4, because the handler is not asked again after a failed retry.
    EXPECT_EQ(log.calls, 3);
    heap.free(again);
}

TEST_P(ReleaseHeap, StateTagsCountUpAndWrap)
{
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(heap.obtain_state_tag(), i);
    // The tag is 8 bits wide, so 255 is followed by 0.
    EXPECT_EQ(heap.obtain_state_tag(), 0);
    EXPECT_EQ(heap.obtain_state_tag(), 1);
}

TEST_P(ReleaseHeap, DumpCountsTheBlocksInUse)
{
    HeapDumpConfig config;
    heap.dump_memory(&config);
    EXPECT_EQ(config.block_count, 0u);
    void *a = heap.allocate(ALLOCATION_MALLOC, nullptr, 100, 1, 0, 0, 0);
    void *b = heap.allocate(ALLOCATION_MALLOC, nullptr, 5000, 1, 0, 0, 0);
    heap.dump_memory(&config);
    // With per-thread caches the first small request brings a whole batch of blocks from the
    // mspace; those waiting in a bin must not be reported as in use.
    EXPECT_EQ(config.block_count, 2u);
    EXPECT_EQ(config.byte_total, heap.live_footprint());
    EXPECT_EQ(heap.check_corruption(0), 0u);
    heap.free(a);
    heap.free(b);
}

TEST(ReleaseHeapAnalysis, ReportsChunksByKindAndBitLength)
{
    // Without a lock the heap has no per-thread caches, so no refill adds chunks and a freed block
    // goes straight back to the mspace.
    DynamicHeap<0> heap("Analysed", 64 * MB, 16, nullptr);
    HeapAnalysis fresh;
    fresh.free_only = 1;
    heap.analyze(fresh);
    EXPECT_EQ(fresh.free_only, 1);
    EXPECT_EQ(fresh.used_blocks, 0u);
    // The minimum starts at the largest value and stays there when no used chunk is seen.
    EXPECT_EQ(fresh.used_smallest, ~size_t(0));
    EXPECT_EQ(fresh.free_blocks, 1u);
    EXPECT_GT(fresh.top_size, 0u);
    EXPECT_EQ(fresh.free_bytes, fresh.top_size);

    void *a = heap.allocate(ALLOCATION_MALLOC, nullptr, 100, 1, 0, 0, 0);     // chunk 112
    void *b = heap.allocate(ALLOCATION_MALLOC, nullptr, 1000, 1, 0, 0, 0);    // chunk 1008
    // Keeps b away from the top: once freed, b has used neighbours on both sides and stays a chunk
    // of its own.
    void *c = heap.allocate(ALLOCATION_MALLOC, nullptr, 100, 1, 0, 0, 0);
    heap.free(b);
    HeapAnalysis all;
    heap.analyze(all);
    EXPECT_EQ(all.used_blocks, 2u);
    EXPECT_EQ(all.used_bytes, 224u);
    EXPECT_EQ(all.used_largest, 112u);
    EXPECT_EQ(all.used_smallest, 112u);
    EXPECT_EQ(all.used_histogram_blocks[7], 2u);  // 64 <= 112 < 128
    EXPECT_EQ(all.used_histogram_bytes[7], 224u);
    EXPECT_EQ(all.free_blocks, 2u);  // b and the top
    EXPECT_EQ(all.free_smallest, 1008u);
    // 512 <= 1008 < 1024 gives bit length 10; the far larger top is counted in a higher entry.
    EXPECT_EQ(all.free_histogram_blocks[10], 1u);
    EXPECT_EQ(all.free_bytes, 1008u + all.top_size);
    heap.free(a);
    heap.free(c);
}

} // namespace
