/*
 * Exercises the allocator through its public functions on a real address range that can grow and
 * shrink. Region owns the memory and answers the mspace's requests for more, so a test can refuse
 * growth or inspect the requests afterwards. Most tests allocate, free or reallocate a few blocks,
 * then compare chunk sizes, contents or a heap walk collected by record into a Seen. Debug fill
 * reports are caught by DebuggerOutputCapture, and calls expected to end the process run as death
 * tests. A Region must outlive its mspace, whose state lies inside it.
 */
#include "veskox/memory/mspace.h"

#include "platform/debugoutput.h"
#include "platform/virtualmemory.h"

#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vko;

constexpr size_t MB = 0x100000;

// A growable region in reserved address space, handed to the mspace
// through its callback like a dynamic heap does.
class Region {
public:
    explicit Region(size_t reserve = 256 * MB) : _reserved(reserve)
    {
        _base = static_cast<char *>(platform::reserve_address_space(_reserved));
        _break = _base;
        // Commits and fills the first megabyte before any mspace exists. It must equal the
        // capacity passed in create, so that a zero increment answers the end of the space the
        // mspace already has.
        grow(static_cast<ptrdiff_t>(MB));
    }
    // Dropping the whole reservation also disposes of the mspace, which is why no test destroys
    // one separately.
    ~Region() { platform::release_address_space(_base, _reserved); }

    mspace create(size_t alignment, bool debug_fill = false)
    {
        return mspace_create(_base, MB, alignment, debug_fill, &Region::callback, this);
    }

    // While set, every non-zero request fails, giving memory back included; queries for the
    // current end still work.
    bool refuse = false;
    std::vector<ptrdiff_t> increments;  // every non-zero request, in order

private:
    static void *callback(ptrdiff_t increment, void *user_data)
    {
        Region *r = static_cast<Region *>(user_data);
        if (increment == 0)
            return r->_break;
        // Logged before the refusal check, so refused requests appear in the list too.
        r->increments.push_back(increment);
        if (r->refuse)
            return mspace_morecore_failure();
        return r->grow(increment);
    }

    void *grow(ptrdiff_t increment)
    {
        char *end = _break + increment;
        // Checked before anything is changed, because a failed request must leave the break and
        // the committed range as they were.
        if (end < _base || end > _base + _reserved)
            return mspace_morecore_failure();
        // Rounds the used length up to whole megabytes. With the break at 1 MB, an increment of 64
        // KB gives a need of 2 MB, so one more megabyte is committed; a further 64 KB leaves the
        // need at 2 MB and commits nothing.
        size_t need = (static_cast<size_t>(end - _base) + MB - 1) / MB * MB;
        if (need > _committed)
            platform::commit_memory(_base + _committed, need - _committed);
        else if (need < _committed)
            platform::decommit_memory(_base + need, _committed - need);
        _committed = need;
        char *previous = _break;
        _break = end;
        // New bytes arrive already holding the fill, because a debug-fill mspace checks free
        // memory on reuse. Bytes given back and obtained again may lie in a megabyte that stayed
        // committed and still hold old data.
        if (increment > 0)
            std::memset(previous, MSPACE_FREE_FILL, static_cast<size_t>(increment));
        return previous;
    }

    size_t _reserved;
    char *_base;
    char *_break;
    size_t _committed = 0;
};

// Result of one walk: the three vectors run in parallel, one entry per reported chunk. The default
// stop_after is never reached, so the walk runs to its end.
struct Seen {
    size_t count = 0;
    std::vector<int> kinds;
    std::vector<size_t> sizes;
    std::vector<void *> addresses;
    size_t stop_after = ~size_t(0);
};

int record(void *address, size_t size, int kind, void *argument)
{
    Seen &seen = *static_cast<Seen *>(argument);
    ++seen.count;
    seen.kinds.push_back(kind);
    seen.sizes.push_back(size);
    seen.addresses.push_back(address);
    // Zero stops the walk. With stop_after at 1 the first report makes the count 1, the comparison
    // fails and the walk ends there.
    return seen.count < seen.stop_after;
}

// What reached the debugger output while it lives: the mspace's debug fill
// reports go there only.
class DebuggerOutputCapture {
public:
    DebuggerOutputCapture()
    {
        texts().clear();
        platform::set_debugger_output_listener(&listen);
    }
    ~DebuggerOutputCapture() { platform::set_debugger_output_listener(nullptr); }
    // Static because the listener is a plain function with no user data to carry an object. The
    // list is shared by all captures and emptied when one is constructed, so only one should live
    // at a time.
    static std::vector<std::string> &texts()
    {
        static std::vector<std::string> seen;
        return seen;
    }

private:
    static void listen(const char *text) { texts().push_back(text); }
};

TEST(MSpace, AlignmentShapesChunksAndPointers)
{
    struct Case {
        size_t alignment;
        size_t min_chunk;
    };
    // The minimum chunk is 32 bytes until the alignment exceeds it; at 64 it has to be 64, since
    // chunk sizes are multiples of the alignment.
    for (Case c : {Case{8, 32}, Case{16, 32}, Case{64, 64}}) {
        SCOPED_TRACE(c.alignment);
        Region region;
        mspace ms = region.create(c.alignment);
        ASSERT_NE(ms, nullptr);
        EXPECT_EQ(mspace_minimum_chunk_size(ms), c.min_chunk);
        for (size_t n : {size_t(0), size_t(1), size_t(23), size_t(24), size_t(100), size_t(255), size_t(5000),
                         size_t(300000)}) {
            void *p = mspace_allocate(ms, n);
            ASSERT_NE(p, nullptr) << n;
            EXPECT_EQ(reinterpret_cast<size_t>(p) % c.alignment, 0u) << n;
            EXPECT_GE(mspace_usable_size(p), n);
            EXPECT_EQ(mspace_chunk_size(p) % c.alignment, 0u);
            EXPECT_EQ(mspace_usable_size(p), mspace_chunk_size(p) - MSPACE_CHUNK_OVERHEAD);
            // Requests of 0 and 1 byte both get a whole minimum chunk, so even an empty request
            // yields a distinct block that can be freed.
            if (n <= 1) {
                EXPECT_EQ(mspace_chunk_size(p), c.min_chunk);
            }
            mspace_free(ms, p);
        }
        for (size_t a : {size_t(32), size_t(128), size_t(4096), size_t(48)}) {
            void *p = mspace_allocate_aligned(ms, a, 77);
            ASSERT_NE(p, nullptr);
            // An alignment that is no power of two is raised to the next one, 48 to 64. One below
            // the mspace's own has no effect: asking for 32 from a 64-aligned mspace still gives
            // 64.
            size_t expected = a == 48 ? 64 : std::max(a, c.alignment);
            EXPECT_EQ(reinterpret_cast<size_t>(p) % expected, 0u) << a;
            mspace_free(ms, p);
        }
    }
}

TEST(MSpace, CreationRefusesRegionsTooSmallOrTooLarge)
{
    alignas(16) static char small[256];
    EXPECT_EQ(mspace_create(small, sizeof(small), 16, false, nullptr, nullptr), nullptr);
    // The claimed capacity is far larger than the array, so the refusal has to come from the
    // number alone, before memory near the supposed end is touched.
    EXPECT_EQ(mspace_create(small, ~size_t(0) - 100, 16, false, nullptr, nullptr), nullptr);
}

TEST(MSpace, ReallocateOfNullAllocatesAndOfZeroKeepsAMinimumBlock)
{
    Region region;
    mspace ms = region.create(16);
    void *p = mspace_reallocate(ms, nullptr, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(mspace_usable_size(p), 1000u);
    void *q = mspace_reallocate(ms, p, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(mspace_chunk_size(q), mspace_minimum_chunk_size(ms));
    mspace_free(ms, q);
    EXPECT_EQ(mspace_usable_size(nullptr), 0u);
    EXPECT_EQ(mspace_chunk_size(nullptr), 0u);
}

TEST(MSpace, ReallocateKeepsContentsWhetherItStaysGrowsOrMoves)
{
    Region region;
    mspace ms = region.create(16);
    unsigned char *p = static_cast<unsigned char *>(mspace_allocate(ms, 1000));
    // The pattern wraps every 256 bytes, so a copy displaced by a small offset shows up as a
    // mismatch.
    for (int i = 0; i < 1000; ++i)
        p[i] = static_cast<unsigned char>(i);
    void *blocker = mspace_allocate(ms, 100);  // p cannot grow in place now
    unsigned char *q = static_cast<unsigned char *>(mspace_reallocate(ms, p, 5000));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    unsigned char *r = static_cast<unsigned char *>(mspace_reallocate(ms, q, 20000));  // next to the top: in place
    EXPECT_EQ(r, q);
    unsigned char *s = static_cast<unsigned char *>(mspace_reallocate(ms, r, 300));  // shrinks in place
    EXPECT_EQ(s, r);
    // One check at the end covers the move, the growth in place and the shrink, since a byte lost
    // in any of them stays lost.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(s[i], static_cast<unsigned char>(i)) << i;
    mspace_free(ms, s);
    mspace_free(ms, blocker);
}

TEST(MSpace, RefusedGrowthFailsTheRequestAndLeavesTheSpaceUsable)
{
    Region region;
    mspace ms = region.create(16);
    region.refuse = true;
    // The first megabyte cannot hold 4 MB, so the mspace must ask for more and is refused. The 64
    // bytes requested next still fit in what it has.
    EXPECT_EQ(mspace_allocate(ms, 4 * MB), nullptr);
    void *small = mspace_allocate(ms, 64);
    EXPECT_NE(small, nullptr);
    region.refuse = false;
    void *big = mspace_allocate(ms, 4 * MB);
    ASSERT_NE(big, nullptr);
    // Writes every byte to show that the growth is backed by committed memory and not just
    // reserved addresses.
    std::memset(big, 1, 4 * MB);
    mspace_free(ms, big);
    mspace_free(ms, small);
}

TEST(MSpace, WalkReportsByMode)
{
    Region region;
    mspace ms = region.create(16);

    Seen top;
    EXPECT_EQ(mspace_walk(ms, MSPACE_WALK_TOP, record, &top), 1u);
    EXPECT_EQ(top.kinds, std::vector<int>{MSPACE_CHUNK_TOP});

    Seen fresh;  // no designated victim yet: only the top
    mspace_walk(ms, MSPACE_WALK_FREE | MSPACE_WALK_TOP, record, &fresh);
    EXPECT_EQ(fresh.kinds, std::vector<int>{MSPACE_CHUNK_TOP});
    EXPECT_EQ(std::count(fresh.sizes.begin(), fresh.sizes.end(), 0u), 0);

    void *a = mspace_allocate(ms, 100);
    void *b = mspace_allocate(ms, 1000);
    void *c = mspace_allocate(ms, 100);
    void *d = mspace_allocate(ms, 100);
    // b lies between a and c, both in use, so it cannot merge and remains a free chunk of its own.
    // That is what lets the walks below tell free lists, address order and top apart.
    mspace_free(ms, b);

    Seen used;
    EXPECT_EQ(mspace_walk(ms, MSPACE_WALK_IN_USE, record, &used), 3u);
    EXPECT_EQ(used.addresses, (std::vector<void *>{a, c, d}));
    EXPECT_EQ(used.sizes[0], mspace_chunk_size(a));

    Seen all;
    mspace_walk(ms, MSPACE_WALK_FREE | MSPACE_WALK_IN_USE | MSPACE_WALK_TOP, record, &all);
    EXPECT_EQ(all.kinds, (std::vector<int>{MSPACE_CHUNK_IN_USE, MSPACE_CHUNK_FREE, MSPACE_CHUNK_IN_USE,
                                           MSPACE_CHUNK_IN_USE, MSPACE_CHUNK_TOP}));
    EXPECT_EQ(all.addresses[1], b);

    Seen lists;
    mspace_walk(ms, MSPACE_WALK_FREE, record, &lists);
    EXPECT_EQ(lists.addresses, std::vector<void *>{b});

    Seen stopped;
    stopped.stop_after = 1;
    EXPECT_EQ(mspace_walk(ms, MSPACE_WALK_FREE | MSPACE_WALK_IN_USE | MSPACE_WALK_TOP, record, &stopped), 1u);

    for (void *p : {a, c, d})
        mspace_free(ms, p);
}

TEST(MSpace, FreeingPastTheTrimThresholdGivesWholeUnitsBack)
{
    Region region;
    mspace ms = region.create(16);
    std::vector<void *> blocks;
    for (int i = 0; i < 32; ++i)
        blocks.push_back(mspace_allocate(ms, 256 * 1024));
    size_t grown = mspace_footprint(ms);
    // The 32 blocks of 256 KB are 8 MB of payload alone; head words and the mspace's own state
    // push the footprint above that.
    EXPECT_GT(grown, 8 * MB);
    // Forgets the growth requests, so that what follows holds only those made while freeing, which
    // must all be negative.
    region.increments.clear();
    for (void *p : blocks)
        mspace_free(ms, p);

    ASSERT_FALSE(region.increments.empty());
    size_t released = 0;
    for (ptrdiff_t increment : region.increments) {
        ASSERT_LT(increment, 0);
        EXPECT_EQ(static_cast<size_t>(-increment) % platform::allocation_granularity(), 0u);
        released += static_cast<size_t>(-increment);
    }
    EXPECT_EQ(mspace_footprint(ms), grown - released);
    EXPECT_LT(mspace_footprint(ms), 2 * MB);
    // Trimming lowers the current footprint but not the recorded peak.
    EXPECT_EQ(mspace_max_footprint(ms), grown);
}

TEST(MSpace, DebugFillKeepsFreeMemoryFilled)
{
    Region region;
    mspace ms = region.create(16, true);
    auto all_fill = [](const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        return std::all_of(b, b + n, [](unsigned char c) { return c == MSPACE_FREE_FILL; });
    };
    std::vector<unsigned char *> blocks;
    for (size_t n : {size_t(24), size_t(200), size_t(3000), size_t(70000)}) {
        unsigned char *p = static_cast<unsigned char *>(mspace_allocate(ms, n));
        EXPECT_TRUE(all_fill(p, mspace_usable_size(p))) << n;
        std::memset(p, 0x11, n);
        blocks.push_back(p);
    }
    // Freed blocks return to the fill beyond their links; reusing them
    // hands out filled memory again.
    unsigned char *freed = blocks[2];
    size_t freed_usable = mspace_usable_size(freed);
    mspace_free(ms, freed);
    // Leaves out the first six words, where a free chunk may keep its links, and the last word,
    // which holds its boundary tag. For 3000 usable bytes and 8-byte words that compares 3000 - 48
    // - 8 = 2944 bytes.
    EXPECT_TRUE(all_fill(freed + 6 * sizeof(void *), freed_usable - 6 * sizeof(void *) - sizeof(size_t)));
    unsigned char *again = static_cast<unsigned char *>(mspace_allocate(ms, 3000));
    EXPECT_TRUE(all_fill(again, mspace_usable_size(again)));

    // A block shrunk in place leaves the fill behind its new size.
    unsigned char *shrunk = static_cast<unsigned char *>(mspace_reallocate(ms, blocks[3], 1000));
    ASSERT_EQ(shrunk, blocks[3]);
    EXPECT_TRUE(all_fill(shrunk + 1000, mspace_usable_size(shrunk) - 1000));

    mspace_free(ms, again);
    mspace_free(ms, shrunk);
    mspace_free(ms, blocks[0]);
    mspace_free(ms, blocks[1]);
    Seen top;
    mspace_walk(ms, MSPACE_WALK_TOP, record, &top);
    char *top_chunk = static_cast<char *>(top.addresses[0]);
    // With everything freed, the top covers all the blocks written above, so leftover user data or
    // stale links anywhere would show. Only the top's own two header words are skipped.
    EXPECT_TRUE(all_fill(top_chunk + 2 * sizeof(size_t), top.sizes[0] - 2 * sizeof(size_t)));
}

TEST(MSpace, RandomisedOperationsKeepBlocksIntactAndTheWalkInStep)
{
    for (size_t alignment : {size_t(8), size_t(16)}) {
        Region region;
        // Debug fill is on for alignment 8 and off for 16, so both modes go through the same kind
        // of workload.
        mspace ms = region.create(alignment, alignment == 8);
        // The fixed seed makes a failure repeatable, and the step number printed with it
        // identifies the operation.
        std::mt19937 rng(7);
        struct Block {
            unsigned char *p;
            size_t n;
            unsigned char tag;
        };
        std::vector<Block> live;
        auto intact = [](const Block &b) {
            return std::all_of(b.p, b.p + b.n, [&](unsigned char c) { return c == b.tag; });
        };
        for (int i = 0; i < 20000; ++i) {
            // About a quarter of the sizes reach up to 19999 and the rest stay below 300, mixing
            // small and large chunks. Zero can occur in both.
            size_t n = rng() % 4 == 0 ? rng() % 20000 : rng() % 300;
            unsigned op = rng() % 10;
            // Out of ten, four operations allocate, four free and two reallocate. An empty list
            // forces an allocation, which also keeps the remainders below from dividing by zero.
            if (op < 4 || live.empty()) {
                void *p = rng() % 5 == 0 ? mspace_allocate_aligned(ms, size_t(1) << (rng() % 9), n)
                                         : mspace_allocate(ms, n);
                ASSERT_NE(p, nullptr);
                Block b{static_cast<unsigned char *>(p), n, static_cast<unsigned char>(rng())};
                std::memset(b.p, b.tag, n);
                live.push_back(b);
            } else if (op < 8) {
                size_t k = rng() % live.size();
                ASSERT_TRUE(intact(live[k])) << i;
                mspace_free(ms, live[k].p);
                // Order does not matter, so the last entry fills the gap instead of shifting the
                // rest.
                live[k] = live.back();
                live.pop_back();
            } else {
                Block &b = live[rng() % live.size()];
                ASSERT_TRUE(intact(b)) << i;
                b.p = static_cast<unsigned char *>(mspace_reallocate(ms, b.p, n));
                ASSERT_NE(b.p, nullptr);
                // Only the smaller of the old and new sizes is guaranteed to survive. Growing from
                // 100 to 250 bytes checks 100; the tag is then written over all 250 for the next
                // check.
                b.n = std::min(b.n, n);
                ASSERT_TRUE(intact(b)) << i;
                b.n = n;
                std::memset(b.p, b.tag, n);
            }
        }
        Seen used;
        mspace_walk(ms, MSPACE_WALK_IN_USE, record, &used);
        // A remainder split off by an aligned allocation must not be left marked in use, or the
        // walk would count more chunks than there are live blocks.
        EXPECT_EQ(used.count, live.size());
        for (const Block &b : live) {
            EXPECT_TRUE(intact(b));
            mspace_free(ms, b.p);
        }
        Seen left;
        mspace_walk(ms, MSPACE_WALK_FREE | MSPACE_WALK_IN_USE | MSPACE_WALK_TOP, record, &left);
        EXPECT_EQ(left.kinds, std::vector<int>{MSPACE_CHUNK_TOP}) << "everything merged back into the top";
    }
}

TEST(MSpace, ReallocatingOntoTheWholeTopNeverLeavesAZeroSizeTop)
{
    Region region;
    mspace ms = region.create(16);
    unsigned char *p = static_cast<unsigned char *>(mspace_allocate(ms, 1000));  // next to the top
    std::memset(p, 0x5A, 1000);
    Seen top;
    mspace_walk(ms, MSPACE_WALK_TOP, record, &top);
    // The request whose padded size is the block and the whole top together.
    const size_t whole = mspace_chunk_size(p) + top.sizes[0];
    // A sum off the 16-byte grid would be rounded up and miss the exact fit under test.
    ASSERT_EQ(whole % 16, 0u);
    unsigned char *q = static_cast<unsigned char *>(mspace_reallocate(ms, p, whole - MSPACE_CHUNK_OVERHEAD));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(std::all_of(q, q + 1000, [](unsigned char c) { return c == 0x5A; }));
    Seen after;
    ASSERT_EQ(mspace_walk(ms, MSPACE_WALK_TOP, record, &after), 1u);
    // The top must still be a usable chunk of at least minimum size, however the request was met.
    EXPECT_GE(after.sizes[0], mspace_minimum_chunk_size(ms));
    void *next = mspace_allocate(ms, 100);
    ASSERT_NE(next, nullptr);
    mspace_free(ms, next);
    mspace_free(ms, q);
    Seen left;
    mspace_walk(ms, MSPACE_WALK_FREE | MSPACE_WALK_IN_USE | MSPACE_WALK_TOP, record, &left);
    EXPECT_EQ(left.kinds, std::vector<int>{MSPACE_CHUNK_TOP});
}

TEST(MSpace, DebugFillReportsEveryChangedByteOfAFreedBlockOnTheDebuggerOutput)
{
    struct Case {
        const char *name;
        // Zero stands for the first byte. A request of 100 takes a 112-byte chunk with 104 usable,
        // so 1 means offset 103 and 50 means offset 54.
        size_t from_end;  // the changed byte, counted back from the end of the usable area
    } cases[] = {{"last byte", 1}, {"middle", 50}, {"first byte", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Region region;
        mspace ms = region.create(16, true);
        unsigned char *p = static_cast<unsigned char *>(mspace_allocate(ms, 100));
        const size_t usable = mspace_usable_size(p);
        mspace_free(ms, p);  // merges into the top
        unsigned char *changed = c.from_end ? p + usable - c.from_end : p;
        *changed = 0x42;
        // Starts listening just before the reuse, so the list holds only what that allocation
        // reports.
        DebuggerOutputCapture output;
        void *again = mspace_allocate(ms, 100);
        ASSERT_EQ(again, p);
        char expected[96];
        std::snprintf(expected, sizeof expected, "memory corruption at 0x%016zX, expected 0xFE, found 0x42\n",
                      reinterpret_cast<size_t>(changed));
        // Exactly one report is expected, for the one changed byte.
        EXPECT_EQ(DebuggerOutputCapture::texts(), std::vector<std::string>{expected});
        mspace_free(ms, again);
    }
}

TEST(MSpaceDeathTest, FreeingAPointerNotInUseAborts)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    Region region;
    mspace ms = region.create(16);
    void *p = mspace_allocate(ms, 100);
    // Keeps p away from the top, so the freed p remains a separate free chunk with its in-use bit
    // clear.
    void *keep = mspace_allocate(ms, 100);
    mspace_free(ms, p);
    // The death check runs the call in a child process, so this process's mspace is unharmed and
    // keep can still be freed at the end.
    EXPECT_DEATH(mspace_free(ms, p), "invalid pointer");
    EXPECT_DEATH(mspace_reallocate(ms, p, 10), "invalid pointer");
    static size_t below_the_region[4];
    // The pointer is to the third word, so the head word read just before it lies inside the
    // array; the address does not belong to the region.
    EXPECT_DEATH(mspace_free(ms, &below_the_region[2]), "invalid pointer");
    mspace_free(ms, keep);
}

TEST(MSpaceDeathTest, FreeingABlockAlreadyMergedIntoItsFreeNeighbourAborts)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    // The fill matters here: its byte 0xFE has bit 1 set, so a head word overwritten by it looks
    // in use, and that bit alone cannot reveal the second free.
    for (bool debug_fill : {false, true}) {
        SCOPED_TRACE(debug_fill);
        Region region;
        mspace ms = region.create(16, debug_fill);
        void *a = mspace_allocate(ms, 100);
        void *b = mspace_allocate(ms, 100);
        // Stands between b and the top, so a and b merge with each other and not into the top.
        void *c = mspace_allocate(ms, 100);
        mspace_free(ms, a);
        mspace_free(ms, b);  // b is now the inside of a's free chunk
        EXPECT_DEATH(mspace_free(ms, b), "invalid pointer");
        mspace_free(ms, c);
    }
}

} // namespace
