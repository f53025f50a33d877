/*
 * Exercises WeakPointer and the pooled weak blocks through their public calls, with a target that
 * counts how often its last holder let go. The cases follow a block from its first holder through
 * sharing, reassignment and destruction of the object back to the free list, then look at keys,
 * pool growth, pointer checks and concurrent copies. The pool and the key counter outlive a single
 * test, so expectations on them are relative to a value read earlier in the same test.
 */
#include "veskox/script/weakpointer.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using vko::WeakPointer;

struct Other {
    virtual ~Other() = default;
    int padding = 7;
};

// The weak part sits after another base, so conversions must adjust.
struct Target : Other, vko::CanHaveWeakPointer {
    int last_references = 0;
    // Counting instead of deleting keeps the object readable after the last release, so targets
    // can live on the stack or in a unique_ptr.
    void on_last_reference() override { ++last_references; }
};

size_t in_use() { return vko::weak::pool_statistics().blocks_in_use; }

TEST(WeakPointerTest, HoldersCountAndTheLastOneTellsTheObject)
{
    Target target;
    const size_t before = in_use();
    {
        WeakPointer<Target> a(&target);
        EXPECT_EQ(in_use(), before + 1);
        WeakPointer<Target> b(a);
        WeakPointer<Target> c;
        c.assign(&target);  // the same block
        EXPECT_EQ(in_use(), before + 1);
        EXPECT_EQ(a.get(), &target);
        EXPECT_EQ(c.get(), &target);
        c.assign(&target);  // no count change: one reset leaves two holders
        c.reset();
        b.reset();
        EXPECT_EQ(target.last_references, 0);
        EXPECT_TRUE(target.has_weak_block());
    }
    // Only a still held the block at the end of the scope: its destructor takes the count from 1
    // to 0, which detaches the block, returns it to the pool and then calls on_last_reference.
    EXPECT_EQ(target.last_references, 1);
    EXPECT_FALSE(target.has_weak_block());
    EXPECT_EQ(in_use(), before);
}

TEST(WeakPointerTest, DestroyedObjectReadsNullAndItsBlockWaitsForTheHolders)
{
    const size_t before = in_use();
    auto target = std::make_unique<Target>();
    WeakPointer<Target> a(target.get());
    WeakPointer<Target> b;
    b = a;
    // The destructor nulls the block's object but leaves its count at 2, so the block stays in use
    // until both pointers let go.
    target.reset();
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_TRUE(b.expired());
    EXPECT_EQ(in_use(), before + 1);
    a.reset();
    EXPECT_EQ(in_use(), before + 1);
    b.reset();
    EXPECT_EQ(in_use(), before);
    WeakPointer<Target> empty(nullptr);
    EXPECT_TRUE(empty.expired());
}

TEST(WeakPointerTest, AssignmentMovesOneCount)
{
    Target first, second;
    WeakPointer<Target> keep(&first);
    WeakPointer<Target> moving(&first);
    moving.assign(&second);
    EXPECT_EQ(moving.get(), &second);
    keep.reset();
    EXPECT_EQ(first.last_references, 1);
    moving.assign(nullptr);
    EXPECT_EQ(second.last_references, 1);
    WeakPointer<Target> from_other(&second);
    // Sharing second's block raises its count to 2, so the reset that follows is not the last
    // release and no further notification comes.
    moving.assign(from_other);
    from_other.reset();
    EXPECT_EQ(second.last_references, 1);
    EXPECT_EQ(moving.get(), &second);
}

TEST(WeakPointerTest, KeysAreGivenInOrderOfFirstRequest)
{
    Target a, b;
    const uint32_t first = a.key();
    EXPECT_GT(first, 0u);
    EXPECT_EQ(b.key(), first + 1);
    EXPECT_EQ(a.key(), first);
    // The copy constructor leaves the key at 0, so the copy draws a new one instead of answering
    // with a's.
    Target copy(a);
    EXPECT_EQ(copy.key(), first + 2);
}

TEST(WeakPointerTest, PoolGrowsByChunksAndReusesLastFreedFirst)
{
    const size_t chunks_before = vko::weak::pool_statistics().chunks;
    std::vector<std::unique_ptr<Target>> targets(vko::weak::BLOCKS_PER_CHUNK + 1);
    std::vector<WeakPointer<Target>> pointers;
    for (auto &target : targets) {
        target = std::make_unique<Target>();
        pointers.emplace_back(target.get());
    }
    EXPECT_GT(vko::weak::pool_statistics().chunks, chunks_before);
    for (const auto &pointer : pointers)
        EXPECT_TRUE(vko::weak::is_block(pointer.block()));
    vko::WeakBlock *freed_first = pointers[3].block();
    vko::WeakBlock *freed_last = pointers[5].block();
    // The free list is last in, first out: the block of pointer 5 ends up on top of that of
    // pointer 3, so p1 gets the former and p2 the latter.
    pointers[3].reset();
    pointers[5].reset();
    Target fresh1, fresh2;
    WeakPointer<Target> p1(&fresh1), p2(&fresh2);
    EXPECT_EQ(p1.block(), freed_last);
    EXPECT_EQ(p2.block(), freed_first);

    int local = 0;
    EXPECT_FALSE(vko::weak::is_block(reinterpret_cast<vko::WeakBlock *>(&local)));
    EXPECT_FALSE(vko::weak::is_block(reinterpret_cast<vko::WeakBlock *>(
        reinterpret_cast<char *>(pointers[0].block()) + 1)));
}

// A handle's check answers for blocks of every chunk, those made on other
// threads and more chunks than a thread keeps in mind among them, and for
// nothing that is not a block.
TEST(WeakPointerTest, CheckedObjectsAreFoundInEveryChunkAndNowhereElse)
{
    constexpr size_t CHUNKS = 10;
    std::vector<std::unique_ptr<Target>> targets(CHUNKS * vko::weak::BLOCKS_PER_CHUNK);
    std::vector<WeakPointer<Target>> pointers(targets.size());
    std::thread maker([&] { // the chunks come from another thread
        for (size_t i = 0; i < targets.size(); ++i) {
            targets[i] = std::make_unique<Target>();
            pointers[i] = WeakPointer<Target>(targets[i].get());
        }
    });
    maker.join();
    targets[7].reset(); // its block stays while a pointer holds it
    for (size_t round = 0; round < 2; ++round) {
        for (size_t step = 0; step < targets.size(); ++step) {
            // Steps 0 to 9 visit indices 0, 1024 and so on up to 9216, and step 10 visits index 1.
            // The jumps cycle through more chunks than the 8 a thread remembers, so remembered
            // entries get replaced and looked up again.
            const size_t i = step % CHUNKS * vko::weak::BLOCKS_PER_CHUNK + step / CHUNKS; // chunk after chunk
            bool valid = false;
            const vko::CanHaveWeakPointer *object = vko::weak::checked_object(pointers[i].block(), valid);
            ASSERT_TRUE(valid) << i;
            ASSERT_EQ(object, targets[i].get()) << i;
        }
    }
    int local = 0;
    auto bytes_into = [](vko::WeakBlock *block, size_t offset) {
        return reinterpret_cast<const vko::WeakBlock *>(reinterpret_cast<char *>(block) + offset);
    };
    const vko::WeakBlock *not_blocks[] = {reinterpret_cast<vko::WeakBlock *>(&local),
                                          bytes_into(pointers[0].block(), 1), bytes_into(pointers[5].block(), 8)};
    for (const vko::WeakBlock *pointer : not_blocks) {
        bool valid = true;
        EXPECT_EQ(vko::weak::checked_object(pointer, valid), nullptr);
        EXPECT_FALSE(valid);
    }
}

TEST(WeakPointerTest, CopiesOnManyThreadsKeepTheCount)
{
    Target target;
    WeakPointer<Target> shared(&target);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                WeakPointer<Target> copy(shared);
                EXPECT_EQ(copy.get(), &target);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // A lost increment could have brought the count to 0 early, and a lost decrement would keep
    // the final reset from reaching it.
    EXPECT_EQ(target.last_references, 0);
    shared.reset();
    EXPECT_EQ(target.last_references, 1);
}

} // namespace
