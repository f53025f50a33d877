/*
 * Exercises the pooled counters directly and through the handle built on them. The first test
 * follows slots through the free chain, the second follows one object through copies, a move and
 * resets to its single deletion, and the last lets threads compete for slots. Each test gives back
 * the slots it took, since the pool is shared by the whole process.
 */
#include "veskox/utility/sharedpointer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SharedCount, FreedSlotsAreReusedLastFirst)
{
    const int32_t first = vko::shared_count_create();
    const int32_t second = vko::shared_count_create();
    EXPECT_NE(first, second);
    EXPECT_EQ(vko::shared_count_add(first), 2);
    EXPECT_EQ(vko::shared_count_release(first), 1);
    EXPECT_EQ(vko::shared_count_release(first), 0);
    EXPECT_EQ(vko::shared_count_create(), first);

    // Freeing second and then first makes the chain first, second, so the next two creates pop
    // them in that order.
    EXPECT_EQ(vko::shared_count_release(second), 0);
    EXPECT_EQ(vko::shared_count_release(first), 0);
    EXPECT_EQ(vko::shared_count_create(), first);
    EXPECT_EQ(vko::shared_count_create(), second);
    EXPECT_EQ(vko::shared_count_release(first), 0);
    EXPECT_EQ(vko::shared_count_release(second), 0);
}

struct Tracked {
    int *deletions;
    explicit Tracked(int *d) : deletions(d) {}
    ~Tracked() { ++*deletions; }
};

TEST(SharedPointer, LastHolderDeletesTheObject)
{
    int deletions = 0;
    vko::SharedPointer<Tracked> empty(nullptr);
    EXPECT_EQ(empty.slot(), -1);
    {
        vko::SharedPointer<Tracked> first(new Tracked(&deletions));
        EXPECT_GE(first.slot(), 0);
        vko::SharedPointer<Tracked> copy = first;
        // The count goes from 2 to 5 here, back to 2 on clear, and to 1 on reset, which leaves
        // copy as the one holder.
        std::vector<vko::SharedPointer<Tracked>> copies(3, first);
        copies.clear();
        first.reset();
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(first.slot(), -1);
        vko::SharedPointer<Tracked> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(deletions, 0);
        // Both sides are null after the move, so no count changes; the object dies when moved
        // leaves the scope.
        copy = empty;
    }
    EXPECT_EQ(deletions, 1);
}

// Several threads take and give back counters: live slots never collide.
TEST(SharedCount, PoolIsSafeAcrossThreads)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 500;
    std::vector<std::vector<int32_t>> taken(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread touches its own inner vector, and the outer one is never resized, so the
        // pool's lock is the one under test.
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const int32_t slot = vko::shared_count_create();
                vko::shared_count_add(slot);
                taken[t].push_back(slot);
                // Even rounds return their slot for others to reuse; odd rounds keep theirs with a
                // count of 2, which leaves 250 per thread.
                if (i % 2 == 0) {
                    vko::shared_count_release(slot);
                    vko::shared_count_release(slot);
                    taken[t].pop_back();
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();

    std::set<int32_t> live;
    for (const auto &slots : taken) {
        for (int32_t slot : slots) {
            EXPECT_TRUE(live.insert(slot).second) << "slot " << slot << " handed out twice";
            // A kept slot must still count exactly 2; a lost add or a slot given out twice would
            // show here.
            EXPECT_EQ(vko::shared_count_release(slot), 1);
            EXPECT_EQ(vko::shared_count_release(slot), 0);
        }
    }
    EXPECT_EQ(live.size(), size_t(THREADS * PER_THREAD / 2));
}

} // namespace
