/*
 * Starts real threads that count ticks until told to stop, and checks both outcomes of a timed
 * request: the thread ends within the wait, or the wait runs out and finish has to see it through.
 */
#include "loading/loadingthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Body {
    vko::LoadingThread thread;
    std::atomic<int> ticks{0};
    std::atomic<bool> ignore_stop{false};

    static uint32_t run(void *argument)
    {
        auto *body = static_cast<Body *>(argument);
        // With ignore_stop set the body keeps ticking after the request, which makes the timed
        // wait run out.
        while (!body->thread.stop_requested() || body->ignore_stop.load()) {
            ++body->ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        body->thread.signal_finished();
        return 0;
    }
};

TEST(LoadingThread, ARequestedStopEndsTheTicksAndLeavesTheThreadToFinish)
{
    // The start goes through ThreadManager::instance(), so a manager has to exist first.
    vko::ThreadManager threads("Main");
    Body body;
    EXPECT_FALSE(body.thread.started());
    ASSERT_TRUE(body.thread.start(&Body::run, &body));
    EXPECT_TRUE(body.thread.running());
    while (body.ticks.load() < 3)
        std::this_thread::yield();
    body.thread.request_stop(0.5);
    const int ticks = body.ticks.load();
    // Six times the body's 5 ms pause, so a thread still ticking would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(body.ticks.load(), ticks);  // ended within the wait
    EXPECT_TRUE(body.thread.running());   // until its owner finishes it
    body.thread.finish();
    EXPECT_FALSE(body.thread.running());
    EXPECT_FALSE(body.thread.started());
}

TEST(LoadingThread, ARequestGivesUpAfterItsTimeAndTheFinishWaits)
{
    vko::ThreadManager threads("Main");
    Body body;
    body.ignore_stop = true;
    ASSERT_TRUE(body.thread.start(&Body::run, &body));
    const auto before = std::chrono::steady_clock::now();
    body.thread.request_stop(0.1);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    // Must come before finish, whose wait has no limit: the body would never signal otherwise.
    body.ignore_stop = false;
    body.thread.finish();  // waits for the event without a limit, then reaps
    EXPECT_FALSE(body.thread.started());
    const int ticks = body.ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(body.ticks.load(), ticks);
}

} // namespace
