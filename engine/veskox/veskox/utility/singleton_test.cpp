#include "veskox/utility/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Service : vko::Singleton<Service> {
    Service *seen_in_constructor = Service::instance();
};

TEST(Singleton, PublishedWhileAliveAndClearedOnlyByItsOwnInstance)
{
    EXPECT_EQ(Service::instance(), nullptr);
    auto *first = new Service;
    EXPECT_EQ(first->seen_in_constructor, first);
    EXPECT_EQ(Service::instance(), first);

    auto *second = new Service;
    EXPECT_EQ(Service::instance(), second);
    delete first;  // no longer the published one: the pointer stays
    EXPECT_EQ(Service::instance(), second);
    delete second;
    EXPECT_EQ(Service::instance(), nullptr);
}

std::atomic<int> constructions{0};

struct Lazy : vko::AutoCreatedSingleton<Lazy> {
    Lazy()
    {
        constructions.fetch_add(1);
        std::this_thread::yield();  // widen the window for a second creator
    }
};

TEST(AutoCreatedSingleton, CreatedOnceWhenManyThreadsAskFirst)
{
    EXPECT_EQ(Lazy::existing_instance(), nullptr);
    constexpr int THREADS = 16;
    std::vector<Lazy *> seen(THREADS);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            seen[t] = Lazy::instance();
        });
    }
    go = true;
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(constructions.load(), 1);
    for (Lazy *p : seen)
        EXPECT_EQ(p, seen[0]);
    delete Lazy::instance();
    EXPECT_EQ(Lazy::existing_instance(), nullptr);
}

} // namespace
