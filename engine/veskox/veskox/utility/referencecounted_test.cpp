/*
 * Follows reference-counted objects from construction through the deferred release list to
 * destruction, with raw retains and releases and with the smart pointer. A global counter of
 * destroyed objects is the evidence: the tests flush the list and compare the counter before and
 * after. Since the list is common to the whole process, each test starts by emptying it and only
 * then clearing the counter.
 */
#include "veskox/utility/autoptr.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> destroyed{0};

struct Counted : vko::ReferenceCounted {
    ~Counted() override { destroyed.fetch_add(1); }
};

// Makes a new counted object from its destructor, as releases during a
// flush may do.
struct Spawner : vko::ReferenceCounted {
    // Not owned: the destructor writes the new object here, so the variable behind it must still
    // exist when the flush destroys this one.
    Counted **spawned;
    explicit Spawner(Counted **out) : spawned(out) {}
    ~Spawner() override { *spawned = new Counted; }
};

class ReferenceCountedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Flushing comes before the reset, or objects left in the list by an earlier test would be
        // counted in this one.
        vko::DeferredRelease::flush();
        destroyed = 0;
    }
};

TEST_F(ReferenceCountedTest, NewObjectLivesUntilTheNextFlushUnlessRetained)
{
    // The pointer can be dropped because the constructor has already queued the object for
    // release.
    new Counted;
    auto *kept = new Counted;
    vko::autoptr_retain(kept);
    // One reference from construction, which the flush will take, and one from the retain.
    EXPECT_EQ(kept->reference_count(), 2);
    EXPECT_EQ(destroyed, 0);

    vko::DeferredRelease::flush();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(kept->reference_count(), 1);

    vko::autoptr_release(kept);
    EXPECT_EQ(destroyed, 2);
}

TEST_F(ReferenceCountedTest, ReleasesQueuedDuringAFlushWaitForTheNext)
{
    Counted *spawned = nullptr;
    new Spawner(&spawned);
    vko::DeferredRelease::flush();
    ASSERT_NE(spawned, nullptr);
    // A Spawner does not add to the counter. The object it made was queued after the flush had
    // taken its batch, so it is still alive with its first reference.
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(spawned->reference_count(), 1);

    vko::DeferredRelease::flush();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ReferenceCountedTest, NullObjectsAreRefused)
{
    // The message is matched by its beginning and its end, which leaves the line number between
    // them free.
    struct Case {
        void (*call)();
        const char *source;
        const char *tail;
    } cases[] = {
        {[] { vko::autoptr_retain(nullptr); }, "engine/veskox/veskox/utility/autoptr.cpp:", " this do not retain NULL"},
        {[] { vko::autoptr_release(nullptr); }, "engine/veskox/veskox/utility/autoptr.cpp:", " this do not release NULL"},
        {[] { vko::defer_release(nullptr); }, "engine/veskox/veskox/utility/referencecounted.cpp:",
         " this do not release NULL"},
    };
    for (const Case &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.tail;
        } catch (const vko::ErrorWithCStack &e) {
            const std::string message = e.what();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(message.rfind(c.source, 0), 0u) << message;
            // Guards the subtraction below, which would wrap around for a message shorter than the
            // tail.
            ASSERT_GE(message.size(), std::string(c.tail).size());
            EXPECT_EQ(message.substr(message.size() - std::string(c.tail).size()), c.tail) << message;
        }
    }
}

TEST_F(ReferenceCountedTest, AutoPtrHoldsOneReferencePerCopy)
{
    vko::AutoPtr<Counted> first(new Counted);
    // Takes the construction reference away, so from here the count equals the number of smart
    // pointers.
    vko::DeferredRelease::flush();
    ASSERT_EQ(destroyed, 0);
    {
        vko::AutoPtr<Counted> copy = first;
        vko::AutoPtr<vko::ReferenceCounted> base = first;
        EXPECT_EQ(first->reference_count(), 3);
        // A move hands the reference over: copy becomes empty and the count stays at 3 for first,
        // base and moved.
        vko::AutoPtr<Counted> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(first->reference_count(), 3);
    }
    EXPECT_EQ(first->reference_count(), 1);

    vko::AutoPtr<Counted> other(new Counted);
    first = other;  // the old object loses its last reference
    EXPECT_EQ(destroyed, 1);
    // The second object stands at 3: its construction reference, other and first. The two resets
    // bring it to 1.
    other.reset();
    first.reset();
    EXPECT_EQ(destroyed, 1);  // the new object still waits for its deferred release
    vko::DeferredRelease::flush();
    EXPECT_EQ(destroyed, 2);
}

// Counts are changed on several threads at once, and objects are made off
// the main thread: no count and no queued release may be lost.
TEST_F(ReferenceCountedTest, CountsAndTheReleaseListHoldUnderConcurrency)
{
    vko::AutoPtr<Counted> shared(new Counted);
    // Leaves shared with the single reference of its smart pointer, so the count must be back at 1
    // after the threads end.
    vko::DeferredRelease::flush();

    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < ROUNDS; ++i) {
                vko::AutoPtr<Counted> copy = shared;
                new Counted;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(shared->reference_count(), 1);
    // All 16000 objects made by the threads are still queued; the flush must then destroy exactly
    // that many.
    EXPECT_EQ(destroyed, 0);
    vko::DeferredRelease::flush();
    EXPECT_EQ(destroyed, THREADS * ROUNDS);
}

} // namespace
