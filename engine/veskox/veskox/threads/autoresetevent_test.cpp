// One wait through per set: a set waits for its waiter, two sets are one.

#include "veskox/threads/autoresetevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(AutoResetEvent, LetsOneWaitThroughPerSet)
{
    vko::AutoResetEvent event;
    event.set();
    event.set(); // kept once: two sets before a wait are one
    event.wait();
    std::atomic<int> through{0};
    std::thread waiter([&] {
        event.wait();
        through = 1;
        event.wait();
        through = 2;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(through.load(), 0) << "the second set was not kept";
    event.set();
    while (through.load() != 1)
        std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(through.load(), 1) << "it reset itself as the wait went through";
    event.set();
    waiter.join();
    EXPECT_EQ(through.load(), 2);
}

} // namespace
