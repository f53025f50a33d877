// The per-thread caches of a locked release heap, on heaps over regions of
// their own (the sanitizer build passes the default heap's blocks through,
// never these): blocks freed on other threads than the ones that made them,
// the limit while caches hold memory, the hand-back when a thread ends,
// counts summed over threads, and the checks a cached block keeps.

#include "veskox/memory/heapcache.h"

#include "veskox/memory/dynamicheap.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"
#include "tests/support/heaptesting.h"
#include "tests/support/kernelthreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vko;
using vko::testing::LimitsRead;

constexpr size_t MB = 0x100000;

void *allocate(HeapBase &heap, size_t n)
{
    return heap.allocate(ALLOCATION_MALLOC, nullptr, n, 1, 0, 0, 0);
}

// Chunks in use in the mspace: the program's blocks and the cached ones.
// Only while no thread works on the heap.
size_t chunks_in_use(HeapBase &heap)
{
    size_t count = 0;
    mspace_walk(
        heap.allocator(), MSPACE_WALK_IN_USE,
        [](void *, size_t, int, void *argument) {
            ++*static_cast<size_t *>(argument);
            return 1;
        },
        &count);
    return count;
}

void expect_nothing_live(const HeapBase &heap)
{
    EXPECT_EQ(heap.live_count(), 0u);
    EXPECT_EQ(heap.live_bytes(), 0u);
    EXPECT_EQ(heap.live_footprint(), 0u);
}

// A flag one thread waits on and another raises.
class Signal {
public:
    void raise()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _raised = true;
        _changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> guard(_lock);
        _changed.wait(guard, [&] { return _raised; });
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _raised = false;
};

TEST(HeapCache, OnlyLockedReleaseHeapsCache)
{
    struct Case {
        const char *heap;
        bool debug;
        bool locked;
        bool caches;
    };
    for (Case c : {Case{"release, locked", false, true, true}, Case{"release, no lock", false, false, false},
                   Case{"debug, locked", true, true, false}}) {
        SCOPED_TRACE(c.heap);
        CriticalSection lock;
        std::unique_ptr<HeapBase> heap;
        if (c.debug)
            heap = std::make_unique<DynamicHeap<1>>("Kind", 64 * MB, 16, c.locked ? &lock : nullptr);
        else
            heap = std::make_unique<DynamicHeap<0>>("Kind", 64 * MB, 16, c.locked ? &lock : nullptr);
        size_t before = chunks_in_use(*heap);
        heap->free(allocate(*heap, 100));
        EXPECT_EQ(chunks_in_use(*heap) > before, c.caches);
    }
}

// ---- blocks crossing threads ---------------------------------------------------

constexpr size_t THREADS = 8;
constexpr size_t BLOCKS = 1000000;
constexpr size_t BATCH = 64;
constexpr size_t WAITING_BATCHES = 4;  // per mailbox, before its sender waits
constexpr size_t CROSSING_LIMIT = 24 * MB;

struct Block {
    unsigned char *p = nullptr;
    size_t size = 0;
    unsigned char tag = 0;
};

struct Mailbox {
    std::mutex lock;
    std::deque<std::vector<Block>> batches;

    bool full()
    {
        std::lock_guard<std::mutex> guard(lock);
        return batches.size() >= WAITING_BATCHES;
    }
    void post(std::vector<Block> batch)
    {
        std::lock_guard<std::mutex> guard(lock);
        batches.push_back(std::move(batch));
    }
    bool take(std::vector<Block> &batch)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (batches.empty())
            return false;
        batch = std::move(batches.front());
        batches.pop_front();
        return true;
    }
};

// Mostly cached sizes spread over the powers of two; one in sixteen beyond
// them, so that the heap's own path frees cached blocks' neighbours too.
size_t crossing_size(std::mt19937 &rng)
{
    if (rng() % 16 == 0)
        return HEAP_CACHE_LARGEST_REQUEST + 1 + rng() % (48 * 1024);
    double bits = std::uniform_real_distribution<double>(0.0, 14.0)(rng);
    return static_cast<size_t>(std::exp2(bits));
}

struct Crossing {
    explicit Crossing(HeapBase &h) : heap(h) {}

    HeapBase &heap;
    Mailbox mailboxes[THREADS];
    std::atomic<bool> abandoned{false};
    std::string failures[THREADS];

    void fail(size_t thread, const std::string &text)
    {
        failures[thread] = text;
        abandoned = true;
    }

    bool make(size_t thread, std::mt19937 &rng, std::vector<Block> &batch, size_t &made, size_t quota)
    {
        for (size_t i = 0; i < BATCH && made < quota; ++i, ++made) {
            Block b{nullptr, crossing_size(rng), static_cast<unsigned char>(rng() | 1)};
            b.p = static_cast<unsigned char *>(allocate(heap, b.size));
            if (!b.p) {
                fail(thread, "allocation of " + std::to_string(b.size) + " failed");
                return false;
            }
            b.p[0] = b.p[b.size - 1] = b.tag;
            batch.push_back(b);
        }
        return true;
    }

    bool free_all(size_t thread, const std::vector<Block> &batch)
    {
        for (const Block &b : batch) {
            if (b.p[0] != b.tag || b.p[b.size - 1] != b.tag) {
                fail(thread, "a block was changed while another thread held it");
                return false;
            }
            heap.free(b.p);
        }
        return true;
    }

    // Makes its share of the blocks for the next thread and frees what the
    // previous one made.
    void run(size_t thread)
    {
        std::mt19937 rng(static_cast<uint32_t>(thread) + 7);
        const size_t quota = BLOCKS / THREADS;
        size_t made = 0;
        size_t freed = 0;
        Mailbox &out = mailboxes[(thread + 1) % THREADS];
        try {
            while ((made < quota || freed < quota) && !abandoned) {
                bool idle = true;
                if (made < quota && !out.full()) {
                    std::vector<Block> batch;
                    if (!make(thread, rng, batch, made, quota))
                        return;
                    out.post(std::move(batch));
                    idle = false;
                }
                std::vector<Block> batch;
                if (mailboxes[thread].take(batch)) {
                    if (!free_all(thread, batch))
                        return;
                    freed += batch.size();
                    idle = false;
                }
                if (idle)
                    std::this_thread::yield();
            }
        } catch (const std::exception &e) {
            fail(thread, e.what());
        }
    }
};

TEST(HeapCache, BlocksFreedOnOtherThreadsLeaveEveryCounterAtZeroWithinTheLimit)
{
    LimitsRead limits;
    CriticalSection lock;
    DynamicHeap<0> heap("Crossing", CROSSING_LIMIT, 16, &lock);
    Crossing crossing{heap};
    std::atomic<bool> done{false};
    size_t largest_size = 0;
    std::thread monitor([&] {
        while (!done) {
            largest_size = std::max(largest_size, heap.size());
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t)
        threads.emplace_back([&crossing, t] { crossing.run(t); });
    for (std::thread &t : threads)
        t.join();
    done = true;
    monitor.join();

    for (const std::string &failure : crossing.failures)
        EXPECT_EQ(failure, "");
    EXPECT_LE(largest_size, CROSSING_LIMIT);
    EXPECT_EQ(heap.allocation_count(), BLOCKS);
    expect_nothing_live(heap);
    EXPECT_EQ(chunks_in_use(heap), 0u) << "every thread's cache went back when it ended";
    EXPECT_LE(heap.committed_blocks(), 3u) << "trimmed back once empty";
}
// Owners work in their caches while another thread drains them again and
// again: a drain must wait for an owner inside its bins and an owner for a
// drain, or a block is handed out twice, or lost.
TEST(HeapCache, DrainsWhileOwnersWorkLoseNoBlock)
{
    constexpr size_t OWNERS = 4;
    constexpr size_t LIVE = 64;
    constexpr size_t STEPS = 20000;
    CriticalSection lock;
    DynamicHeap<0> heap("Drained", 64 * MB, 16, &lock);
    std::atomic<size_t> working{OWNERS};
    std::string failures[OWNERS];
    auto own = [&](size_t owner) {
        std::mt19937 rng(static_cast<uint32_t>(owner) + 1);
        std::vector<unsigned char *> blocks(LIVE, nullptr);
        std::vector<size_t> sizes(LIVE, 0);
        auto mark = [&](size_t i) { return static_cast<unsigned char>(owner * LIVE + i); };
        for (size_t step = 0; step < STEPS && failures[owner].empty(); ++step) {
            size_t i = rng() % LIVE;
            if (blocks[i]) {
                if (std::count(blocks[i], blocks[i] + sizes[i], mark(i)) != static_cast<ptrdiff_t>(sizes[i]))
                    failures[owner] = "a block was changed while its owner held it";
                heap.free(blocks[i]);
            }
            sizes[i] = 16 + rng() % 2000;
            blocks[i] = static_cast<unsigned char *>(allocate(heap, sizes[i]));
            std::memset(blocks[i], mark(i), sizes[i]);
        }
        for (unsigned char *p : blocks)
            heap.free(p);
        --working;
    };
    std::vector<std::thread> owners;
    for (size_t t = 0; t < OWNERS; ++t)
        owners.emplace_back(own, t);
    size_t drains = 0;
    while (working > 0) {
        HeapAnalysis record;
        heap.analyze(record);  // gives every cached block back first
        ++drains;
    }
    for (std::thread &t : owners)
        t.join();

    for (const std::string &failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_GT(drains, 1u);
    EXPECT_EQ(heap.allocation_count(), OWNERS * STEPS);
    expect_nothing_live(heap);
    EXPECT_EQ(chunks_in_use(heap), 0u);
}

// ---- the limit ----------------------------------------------------------------------

// Blocks of many classes, made and freed: the thread's caches then hold
// memory while the program holds none.
void fill_caches(HeapBase &heap)
{
    std::vector<void *> blocks;
    for (size_t size = 1024; size <= HEAP_CACHE_LARGEST_REQUEST; size += 512)
        for (int i = 0; i < 24; ++i)
            blocks.push_back(allocate(heap, size));
    for (void *p : blocks)
        heap.free(p);
}

TEST(HeapCache, CachedBlocksGoBackBeforeTheHeapRunsOut)
{
    LimitsRead limits;
    CriticalSection lock;
    DynamicHeap<0> heap("Hoard", 8 * MB, 16, &lock);
    Signal filled;
    Signal go_on;
    bool served_after_drain = false;
    std::thread hoarder([&] {
        fill_caches(heap);
        filled.raise();
        go_on.wait();
        void *p = allocate(heap, 4000);
        served_after_drain = p != nullptr;
        heap.free(p);
    });
    filled.wait();
    EXPECT_EQ(heap.live_footprint(), 0u);
    EXPECT_GT(chunks_in_use(heap), 0u) << "the other thread's caches hold blocks";

    // Only with the cached blocks back does one 6 MB block fit under 8 MB.
    void *big = nullptr;
    try {
        big = allocate(heap, 6 * MB);
    } catch (const OOMException &e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_NE(big, nullptr);
    EXPECT_LE(heap.size(), 8 * MB);
    EXPECT_EQ(heap.live_count(), big ? 1u : 0u);
    try {
        allocate(heap, 3 * MB);
        ADD_FAILURE() << "grew past its limit";
    } catch (const OOMException &e) {
        EXPECT_STREQ(e.what(), "Out of memory in heap Hoard");
    }
    heap.free(big);

    go_on.raise();
    hoarder.join();
    EXPECT_TRUE(served_after_drain) << "the drained thread's cache still works";
    expect_nothing_live(heap);
    EXPECT_EQ(chunks_in_use(heap), 0u);
}

// ---- a thread's end --------------------------------------------------------------

struct Parked {
    HeapBase *heap = nullptr;
    Signal filled;
    Signal go_on;
};

void fill_and_park(Parked &parked)
{
    fill_caches(*parked.heap);
    parked.filled.raise();
    parked.go_on.wait();
}

uint32_t managed_fill_and_park(void *argument)
{
    fill_and_park(*static_cast<Parked *>(argument));
    return 0;
}

// Starts the body on a thread, calls between() while it waits, then lets it
// end and joins it.
using ThreadRunner = void (*)(Parked &parked, const std::function<void()> &between);

void run_on_std_thread(Parked &parked, const std::function<void()> &between)
{
    std::thread thread(fill_and_park, std::ref(parked));
    parked.filled.wait();
    between();
    parked.go_on.raise();
    thread.join();
}

void run_on_managed_thread(Parked &parked, const std::function<void()> &between)
{
    vko::testing::use_settings("[all]\nworkmanager_disabled = true\n");
    {
        ThreadManager manager("Main");
        ASSERT_NE(manager.create_thread("vkoHeapCacheTest", managed_fill_and_park, &parked,
                                        ThreadManager::PRIORITY_NORMAL, 0),
                  0u);
        parked.filled.wait();
        between();
        parked.go_on.raise();
    }  // waits for the thread
    ConfigFile::destroy();
}

TEST(HeapCache, AThreadsCacheGoesBackWhenTheThreadEnds)
{
    struct Case {
        const char *made_by;
        ThreadRunner run;
    };
    for (Case c : {Case{"std::thread", run_on_std_thread}, Case{"the thread manager", run_on_managed_thread}}) {
        SCOPED_TRACE(c.made_by);
        CriticalSection lock;
        DynamicHeap<0> heap("Ending", 64 * MB, 16, &lock);
        Parked parked;
        parked.heap = &heap;
        size_t cached = 0;
        c.run(parked, [&] { cached = chunks_in_use(heap); });
        EXPECT_GT(cached, 0u) << "blocks waited in the thread's cache";
        EXPECT_EQ(chunks_in_use(heap), 0u);
        expect_nothing_live(heap);
        EXPECT_EQ(heap.allocation_count(), 31u * 24);
        EXPECT_EQ(heap.peak_count(), 31u * 24);
    }
}

// Runs the body on a thread that then waits until told to end.
class Worker {
public:
    explicit Worker(std::function<void()> body)
        : _thread([this, body = std::move(body)] {
              body();
              _done.raise();
              _end.wait();
          })
    {
        _done.wait();
    }
    ~Worker() { end(); }
    void end()
    {
        if (!_thread.joinable())
            return;
        _end.raise();
        _thread.join();
    }

private:
    Signal _done;
    Signal _end;
    std::thread _thread;
};

TEST(HeapCache, CountsAreSummedOverThreadsAndSettledWhenTheyEnd)
{
    CriticalSection lock;
    DynamicHeap<0> heap("Counted", 64 * MB, 16, &lock);
    std::vector<void *> handed;
    Worker maker([&] {
        for (int i = 0; i < 300; ++i)
            handed.push_back(allocate(heap, 100));
    });
    EXPECT_EQ(heap.live_count(), 300u);
    EXPECT_EQ(heap.live_footprint(), 300u * 112);
    EXPECT_EQ(heap.live_bytes(), 300u * 104);

    // Freed there, made here: the sums meet at zero while both threads live.
    Worker freer([&] {
        for (void *p : handed)
            heap.free(p);
    });
    expect_nothing_live(heap);
    maker.end();
    freer.end();
    expect_nothing_live(heap);
    EXPECT_EQ(heap.peak_count(), 300u);

    // One thread after the other: the peak is the larger of their own.
    Worker second([&] {
        std::vector<void *> blocks;
        for (int i = 0; i < 500; ++i)
            blocks.push_back(allocate(heap, 2000));
        for (void *p : blocks)
            heap.free(p);
    });
    second.end();
    EXPECT_EQ(heap.peak_count(), 500u);
    EXPECT_EQ(heap.allocation_count(), 800u);
    expect_nothing_live(heap);
}

// Near its limit a refill gets fewer blocks than it wants; the block asked
// for then comes through the heap's own path. Whatever way it comes, each
// block is handed out once and none waits in a cache while it is in use.
TEST(HeapCache, AShortRefillHandsEachBlockOutOnce)
{
    CriticalSection lock;
    DynamicHeap<0> heap("Short", 2 * MB, 16, &lock);
    constexpr size_t WORDS = 1000;
    std::vector<uint32_t *> blocks;
    Worker filler([&] {
        try {
            while (uint32_t *p = static_cast<uint32_t *>(allocate(heap, WORDS * 4))) {
                p[0] = p[WORDS - 1] = static_cast<uint32_t>(blocks.size());
                blocks.push_back(p);
            }
        } catch (const OOMException &) {
        }
    });
    ASSERT_GT(blocks.size(), 100u);
    std::vector<uint32_t *> sorted(blocks);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a block was handed out twice";
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i][0], i);
        ASSERT_EQ(blocks[i][WORDS - 1], i);
    }
    EXPECT_EQ(heap.live_count(), blocks.size());
    filler.end();
    Worker freer([&] {
        for (uint32_t *p : blocks)
            heap.free(p);
    });
    freer.end();
    expect_nothing_live(heap);
    EXPECT_EQ(chunks_in_use(heap), 0u) << "a refilled block was lost";
}

// A thread that cached blocks of a heap that has gone since, and ends after
// another heap took that heap's place, leaves the new heap alone.
TEST(HeapCache, AThreadEndingAfterItsHeapWentTouchesNothingOfIt)
{
    CriticalSection lock;
    auto gone = std::make_unique<DynamicHeap<0>>("Gone", 64 * MB, 16, &lock);
    Worker user([&] { fill_caches(*gone); });
    gone.reset();
    DynamicHeap<0> successor("Successor", 64 * MB, 16, &lock);  // in the slot the first had
    std::vector<void *> blocks;
    for (int i = 0; i < 200; ++i)
        blocks.push_back(allocate(successor, 1024 + 64 * (i % 8)));
    const size_t in_use = chunks_in_use(successor);
    const size_t live = successor.live_count();
    const size_t footprint = successor.live_footprint();

    user.end();
    EXPECT_EQ(chunks_in_use(successor), in_use);
    EXPECT_EQ(successor.live_count(), live);
    EXPECT_EQ(successor.live_footprint(), footprint);
    EXPECT_EQ(successor.allocation_count(), 200u);
    for (void *p : blocks)
        successor.free(p);
    expect_nothing_live(successor);
}

// ---- blocks and their checks ------------------------------------------------------------

TEST(HeapCache, EveryCachedRequestGetsAnAlignedBlockThatHoldsIt)
{
    for (size_t alignment : {8, 16}) {
        SCOPED_TRACE(alignment);
        CriticalSection lock;
        DynamicHeap<0> heap("Classes", 256 * MB, alignment, &lock);
        std::vector<std::pair<void *, size_t>> blocks;
        // Twice: first from fresh memory, then from what the first round left
        // in the caches, resized blocks of odd chunk sizes among them.
        for (int round = 0; round < 2; ++round) {
            size_t counted = 0;
            for (size_t n = 0; n <= HEAP_CACHE_LARGEST_REQUEST + 64; n += n < 600 ? 1 : 7) {
                void *p = allocate(heap, n);
                ASSERT_NE(p, nullptr);
                ASSERT_GE(heap.allocation_size(p), n);
                ASSERT_EQ(reinterpret_cast<size_t>(p) % alignment, 0u) << n;
                counted += heap.allocation_size(p);
                blocks.emplace_back(p, n);
            }
            EXPECT_EQ(heap.live_bytes(), counted);
            for (auto &[p, n] : blocks) {
                if (n % 3 == 0)
                    p = heap.reallocate(p, n / 3 + 40);
                heap.free(p);
            }
            blocks.clear();
            expect_nothing_live(heap);
        }
    }
}

TEST(HeapCache, WalksSeeCachedBlocksAsFree)
{
    CriticalSection lock;
    DynamicHeap<0> heap("Walked", 64 * MB, 16, &lock);
    std::vector<void *> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(allocate(heap, 100));
    for (int i = 0; i < 5; ++i)
        heap.free(blocks[i]);
    HeapAnalysis analysis;
    heap.analyze(analysis);
    EXPECT_EQ(analysis.used_blocks, 5u);
    EXPECT_EQ(analysis.used_bytes, 5u * 112);
    HeapDumpConfig dump;
    heap.dump_memory(&dump);
    EXPECT_EQ(dump.block_count, 5u);
    for (int i = 5; i < 10; ++i)
        heap.free(blocks[i]);
}

TEST(HeapCache, AHeapThatWentAwayIsForgottenByTheThreadsThatUsedIt)
{
    CriticalSection lock;
    auto first = std::make_unique<DynamicHeap<0>>("First", 64 * MB, 16, &lock);
    Signal used_first;
    Signal first_gone;
    std::unique_ptr<DynamicHeap<0>> second;
    std::thread user([&] {
        first->free(allocate(*first, 100));
        used_first.raise();
        first_gone.wait();
        // Likely in the slot the first heap had.
        second->free(allocate(*second, 100));
    });
    used_first.wait();
    first.reset();
    second = std::make_unique<DynamicHeap<0>>("Second", 64 * MB, 16, &lock);
    first_gone.raise();
    user.join();
    expect_nothing_live(*second);
    EXPECT_EQ(second->allocation_count(), 1u);
    EXPECT_EQ(chunks_in_use(*second), 0u);
}

TEST(HeapCacheDeathTest, ACachedBlockHandedBackAgainAborts)
{
    struct Case {
        const char *what;
        void (*misuse)(HeapBase &heap, void *p);
    };
    for (Case c : {Case{"freed twice", [](HeapBase &heap, void *p) { heap.free(p); }},
                   Case{"resized after its free", [](HeapBase &heap, void *p) { heap.reallocate(p, 500); }}}) {
        SCOPED_TRACE(c.what);
        CriticalSection lock;
        DynamicHeap<0> heap("Misused", 64 * MB, 16, &lock);
        void *p = allocate(heap, 100);
        heap.free(p);
        // The abort is what counts here, not the crash handler's seconds of
        // reporting it.
        EXPECT_DEATH((std::signal(SIGABRT, SIG_DFL), c.misuse(heap, p)),
                     "invalid pointer 0x[0-9A-F]+ freed or resized, aborting");
    }
}

} // namespace
