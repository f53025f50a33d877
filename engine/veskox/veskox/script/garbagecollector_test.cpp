/*
 * Checks deferred deletion through the ids that test objects append to one shared vector from
 * their destructors, so an expected list shows both which objects died and in what order. The
 * fixture gives its tests a fresh queue and an empty list; the collector test works on the
 * process-wide queues and has to empty them itself. The threaded test counts deletions instead,
 * because its objects die in no fixed order.
 */
#include "veskox/script/garbagecollector.h"

#include "veskox/script/weakpointer.h"
#include "veskox/utility/error.h"
#include "veskox/threads/threadregistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<int> deletion_order;

struct Plain {
    int id;
    explicit Plain(int i) : id(i) {}
    virtual ~Plain() { deletion_order.push_back(id); }
};

// The base class is what push finds by dynamic_cast, so these objects are marked as garbage while
// Plain ones are not.
struct Watched : vko::CanHaveWeakPointer {
    int id;
    explicit Watched(int i) : id(i) {}
    ~Watched() override { deletion_order.push_back(id); }
};

// Hands further objects to the same queue from its destructor.
struct Chain : Plain {
    vko::DeleteQueue *queue;
    Chain(int i, vko::DeleteQueue *q) : Plain(i), queue(q) {}
    ~Chain() override { queue->push(new Plain(id + 100)); }
};

class DeleteQueueTest : public ::testing::Test {
protected:
    void SetUp() override { deletion_order.clear(); }
    vko::DeleteQueue queue;
};

TEST_F(DeleteQueueTest, DeletesInQueueOrderIncludingObjectsQueuedMeanwhile)
{
    queue.push(new Plain(1));
    queue.push(static_cast<Plain *>(nullptr));
    // The first drain round takes 1, 2 and 3. Destroying 2 queues 2 + 100 = 102 in the now empty
    // queue, so it is deleted in the second round, after 3.
    queue.push(new Chain(2, &queue));
    queue.push(new Watched(3));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_TRUE(deletion_order.empty());

    queue.delete_all();
    EXPECT_EQ(deletion_order, (std::vector<int>{1, 2, 3, 102}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST_F(DeleteQueueTest, ObjectsScriptsCanSeeAreMarkedAndRefusedTwice)
{
    auto *watched = new Watched(7);
    queue.push(watched);
    EXPECT_TRUE(watched->garbage());
    try {
        // The check throws before the entry is appended, so the size stays 1 and the object is
        // deleted once.
        queue.push(watched);
        FAIL() << "second hand-over accepted";
    } catch (const vko::ErrorWithCStack &e) {
        const std::string message = e.what();
        const std::string tail = " !weak->garbage() ";
        ASSERT_GE(message.size(), tail.size());
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    }
    EXPECT_EQ(queue.size(), 1u);
    queue.delete_all();
    EXPECT_EQ(deletion_order, (std::vector<int>{7}));
}

TEST_F(DeleteQueueTest, ImmediateModeDeletesBeforePushReturns)
{
    auto *queued = new Watched(1);
    queue.push(queued);
    queue.set_immediate(true);
    queue.push(new Plain(2));
    queue.push(new Watched(3));
    EXPECT_EQ(deletion_order, (std::vector<int>{2, 3}));
    // Still refused: deleting it now would leave the queue a dangling entry.
    EXPECT_THROW(queue.push(queued), vko::ErrorWithCStack);
    queue.delete_all();
    EXPECT_EQ(deletion_order, (std::vector<int>{2, 3, 1}));
}

// Other threads keep pushing while the owner drains: nothing is lost and
// nothing is deleted twice.
TEST(DeleteQueue, PushesFromOtherThreadsDuringTheDrain)
{
    static std::atomic<int> deleted{0};
    struct Counted {
        virtual ~Counted() { deleted.fetch_add(1); }
    };
    deleted = 0;
    vko::DeleteQueue queue;
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 5000;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; ++i)
                queue.push(new Counted);
            finished.fetch_add(1);
        });
    }
    while (finished.load() < THREADS)
        queue.delete_all();
    for (std::thread &t : threads)
        t.join();
    // A thread may push after the last drain saw an empty queue and finish before the loop tests
    // the counter. Only a drain after the joins is sure to see every object.
    queue.delete_all();
    EXPECT_EQ(deleted.load(), THREADS * PER_THREAD);
}

TEST(GarbageCollector, TheLoadingThreadHasAQueueOfItsOwn)
{
    deletion_order.clear();
    vko::GarbageCollector &collector = vko::GarbageCollector::instance();
    // The collector lives as long as the process, so entries left in its main queue would upset
    // the sizes checked below.
    collector.main_queue().delete_all();

    vko::GarbageCollector::collect(new Plain(1));
    std::thread loading([&] {
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        vko::GarbageCollector::collect(new Plain(2));
        vko::GarbageCollector::collect(new Plain(3));
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
        // Without its role the same thread falls back to the main queue, which then holds 1 and 4
        // while the loading queue holds 2 and 3.
        vko::GarbageCollector::collect(new Plain(4));
    });
    loading.join();

    EXPECT_EQ(collector.loading_queue().size(), 2u);
    EXPECT_EQ(collector.main_queue().size(), 2u);
    collector.loading_queue().delete_all();
    EXPECT_EQ(deletion_order, (std::vector<int>{2, 3}));
    collector.main_queue().delete_all();
    EXPECT_EQ(deletion_order, (std::vector<int>{2, 3, 1, 4}));
}

} // namespace
