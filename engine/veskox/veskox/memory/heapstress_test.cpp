// A randomised stress driver: threads mixing malloc, memalign, realloc and
// free of 1 byte to 1 MB on one locked heap, checking every block's size
// and contents, and the heap's live counters back at zero at the end.

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/memory/dynamicheap.h"
#include "tests/support/channelcapture.h"
#include "tests/support/heaptesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vko;

constexpr size_t MB = 0x100000;
constexpr size_t THREADS = 4;
constexpr size_t LIVE_PER_THREAD = 64;
constexpr size_t STAMP = 16;  // bytes checked at each end of a block

// Divided among the threads: a full run gives each of the four 250000 steps.
constexpr size_t OPERATIONS = 1000000;

// size is what was asked for, not what the heap rounded it to, so the stamp at the end touches the
// last requested byte.
struct Block {
    unsigned char *p = nullptr;
    size_t size = 0;
    unsigned char tag = 0;
};

void stamp(const Block &b)
{
    // Blocks under 16 bytes are stamped whole. From 17 to 31 bytes the two ranges overlap, which
    // is harmless as both hold the same tag: 20 bytes get 0 to 15 and 4 to 19.
    size_t n = std::min(b.size, STAMP);
    std::memset(b.p, b.tag, n);
    std::memset(b.p + b.size - n, b.tag, n);
}

bool intact(const Block &b, size_t size)
{
    // size is how many of the stamped bytes should have survived. After a shrink from 100 to 40
    // the old tail is gone, so only bytes 0 to 15 are compared; after growth from 40 to 100 the
    // caller passes 40, and both old ends are.
    size_t n = std::min(size, STAMP);
    for (size_t i = 0; i < n; ++i)
        if (b.p[i] != b.tag || (size == b.size && b.p[size - n + i] != b.tag))
            return false;
    return true;
}

// One per thread, written by that thread alone and read after the join, so it needs no lock.
struct Outcome {
    size_t allocations = 0;
    std::string failure;
};

// Sizes spread evenly over powers of two: most requests are small, some
// reach a megabyte.
size_t random_size(std::mt19937 &rng, size_t max_size)
{
    // For 1 MB the exponent is uniform from 0 to 20, so about half the sizes are below 1024 bytes.
    double bits = std::uniform_real_distribution<double>(0.0, std::log2(static_cast<double>(max_size)))(rng);
    return std::max<size_t>(1, static_cast<size_t>(std::exp2(bits)));
}

void run_thread(HeapBase &heap, size_t operations, size_t max_size, uint32_t seed, Outcome &out)
{
    // A fixed seed repeats the thread's random draws from run to run, though how the threads
    // interleave still varies.
    std::mt19937 rng(seed);
    std::vector<Block> live;
    for (size_t i = 0; i < operations && out.failure.empty(); ++i) {
        unsigned op = rng() % 100;
        // Draws 0 to 44 allocate, 45 to 69 resize and 70 to 99 free. An empty list forces an
        // allocation, and a full one turns an allocating draw into a resize.
        if (live.empty() || (op < 45 && live.size() < LIVE_PER_THREAD)) {
            // Setting the low bit keeps the tag odd, so neither zeroed memory nor the 0xFE free
            // fill can pass for a stamp.
            Block b{nullptr, random_size(rng, max_size), static_cast<unsigned char>(rng() | 1)};
            if (op < 10) {
                // Alignments run from 16 << 0 = 16 to 16 << 8 = 4096.
                size_t alignment = size_t(16) << (rng() % 9);
                b.p = static_cast<unsigned char *>(
                    heap.allocate(ALLOCATION_MEMALIGN, nullptr, b.size, 1, alignment, 0, ALLOCATEFLAG_ALIGNMENT));
                if (b.p && reinterpret_cast<size_t>(b.p) % alignment != 0)
                    out.failure = "misaligned block";
            } else
                b.p = static_cast<unsigned char *>(heap.allocate(ALLOCATION_MALLOC, nullptr, b.size, 1, 0, 0, 0));
            if (!b.p) {
                out.failure = "allocation of " + std::to_string(b.size) + " failed";
                break;
            }
            ++out.allocations;
            if (heap.allocation_size(b.p) < b.size) {
                out.failure = "block smaller than asked";
                break;
            }
            stamp(b);
            live.push_back(b);
        } else if (op < 70) {
            Block &b = live[rng() % live.size()];
            size_t size = random_size(rng, max_size);
            if (!intact(b, b.size)) {
                out.failure = "block damaged before a resize";
                break;
            }
            void *q = heap.allocate(ALLOCATION_REALLOC, b.p, size, 1, 0, 0, 0);
            if (!q) {
                out.failure = "resize failed";
                break;
            }
            // The heap counts a resize as an allocation too; without this the totals compared in
            // stress would differ.
            ++out.allocations;
            // Stored before the checks below, so that the clean-up loop frees the new address even
            // when one of them fails.
            b.p = static_cast<unsigned char *>(q);
            if (heap.allocation_size(b.p) < size) {
                out.failure = "resized block smaller than asked";
                break;
            }
            // Must come before b.size changes, since intact needs the old size to know where the
            // old tail was.
            if (!intact(b, std::min(size, b.size))) {
                out.failure = "resize lost contents";
                break;
            }
            b.size = size;
            stamp(b);
        } else {
            size_t k = rng() % live.size();
            if (!intact(live[k], live[k].size)) {
                out.failure = "block damaged before its free";
                break;
            }
            heap.deallocate(DEALLOCATION_FREE, live[k].p);
            // The last block fills the gap, so removal moves nothing else; the order of the list
            // does not matter.
            live[k] = live.back();
            live.pop_back();
        }
    }
    // Runs after a failure as well, so blocks still listed do not show up as leaks in the
    // counters.
    for (const Block &b : live)
        heap.deallocate(DEALLOCATION_FREE, b.p);
}

void stress(HeapBase &heap, size_t operations, size_t max_size)
{
    // Compared as a difference, so allocations made before the threads start do not count.
    size_t allocations_before = heap.allocation_count();
    Outcome outcomes[THREADS];
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t)
        threads.emplace_back(run_thread, std::ref(heap), operations / THREADS, max_size,
                             static_cast<uint32_t>(1000 + t), std::ref(outcomes[t]));
    for (std::thread &t : threads)
        t.join();
    size_t allocations = 0;
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.failure, "");
        allocations += o.allocations;
    }
    EXPECT_EQ(heap.allocation_count() - allocations_before, allocations);
}

TEST(HeapStress, ReleaseHeapComesBackEmpty)
{
    CriticalSection lock;
    // The threads hold at most 4 * 64 blocks of 1 MB, 256 MB in requested bytes, well below this
    // limit.
    DynamicHeap<0> heap("Stress", 2048 * MB, 16, &lock);
    stress(heap, OPERATIONS, MB);
    EXPECT_EQ(heap.live_count(), 0u);
    EXPECT_EQ(heap.live_bytes(), 0u);
    EXPECT_EQ(heap.live_footprint(), 0u);
    // Guards the test itself: over 128 of the 256 possible blocks must have been live at once.
    EXPECT_GT(heap.peak_count(), THREADS * LIVE_PER_THREAD / 2);
    EXPECT_LE(heap.committed_blocks(), 3u) << "trimmed back once empty";
}

TEST(HeapStress, PassThroughHeapComesBackEmpty)
{
    CriticalSection lock;
    DynamicHeap<0> heap("StressSystem", 2048 * MB, 16, &lock, HeapBacking::SYSTEM);
    stress(heap, OPERATIONS / 20, MB);
    EXPECT_EQ(heap.live_count(), 0u);
    EXPECT_EQ(heap.live_bytes(), 0u);
    EXPECT_EQ(heap.live_footprint(), 0u);
}

TEST(HeapStress, DebugHeapFindsNothingWrong)
{
    // heap_printf writes to the channels only while logging is on; otherwise the captures would
    // miss its messages.
    vko::testing::HeapLogEnabled log;
    vko::testing::ChannelCapture wrn(WRN);
    vko::testing::ChannelCapture err(ERR);
    CriticalSection lock;
    DynamicHeap<1> heap("StressDebug", 1024 * MB, 16, &lock);
    stress(heap, OPERATIONS / 20, 64 * 1024);
    EXPECT_EQ(heap.live_count(), 1u) << "the reserve";
    EXPECT_EQ(heap.live_bytes(), Heap<1>::RESERVE_SIZE);
    // Has to run before the captured texts are read, so that anything it reports is in them.
    heap.check_corruption(0);
    EXPECT_EQ(wrn.text(), "");
    EXPECT_EQ(err.text(), "");
}

} // namespace
