/*
 * Checks how a playback clock turns timer time into its own reading, and how it behaves once a
 * play-to target is reached. The helpers build plain clock records and nest, so a case can add a
 * loop or a pending target to a running or paused clock. Each test binds such a record to a timer
 * already moved to a chosen time, then reads or steers it and compares the result. The last test
 * has four threads read one clock at once, which is allowed as long as nothing steers it or moves
 * its timer meanwhile.
 */
#include "veskox/time/playbackclock.h"

#include "veskox/time/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

// A clock on a timer that stands at `now`.
struct Clock {
    // The clock points at this member, so both share one lifetime.
    vko::Timer timer;
    vko::PlaybackClock clock;

    explicit Clock(float now, const vko::PlaybackClock &fields)
    {
        timer.advance(now);
        // The copy overwrites the whole record, including its timer pointer, so the timer has to
        // be bound after it.
        clock = fields;
        clock.timer = &timer;
    }
};

// The record has no timer yet, so until one is bound it reads as if now were 0: offset 3, start 1,
// speed 2 gives 3 + (0 - 1) * 2 = 1.
vko::PlaybackClock fields(float offset, float start, float speed, bool paused = false)
{
    vko::PlaybackClock f;
    f.offset = offset;
    f.start = start;
    f.speed = speed;
    f.paused = paused;
    return f;
}

vko::PlaybackClock looping(vko::PlaybackClock f, float loop_start, float loop_end)
{
    f.looping = true;
    f.loop_start = loop_start;
    f.loop_end = loop_end;
    return f;
}

vko::PlaybackClock heading_for(vko::PlaybackClock f, float target)
{
    f.play_to = true;
    f.target = target;
    return f;
}

// With the timer at 10, the running case reads 3 + (10 - 1) * 2 = 21. The wrapped one reaches
// 12.5, and fmod(12.5 - 1, 2) + 1 = 2.5. Below the range, fmod(0 - 1, 2) keeps its sign, so -1 + 1
// gives 0 rather than 2.
TEST(PlaybackClock, TimeRunsFromItsOffsetAtItsSpeed)
{
    struct Case {
        const char *what;
        vko::PlaybackClock fields;
        float now;
        float time;
    } cases[] = {
        {"paused: the offset", fields(3, 1, 2, true), 10, 3},
        {"running", fields(3, 1, 2), 10, 21},
        {"backwards", fields(3, 1, -1), 10, -6},
        {"wrapped into the loop range", looping(fields(2.5f, 0, 1), 1, 3), 10, 2.5f},
        {"below the loop range stays below it", looping(fields(0, 0, 1, true), 1, 3), 10, 0},
        {"an empty loop range reads its start", looping(fields(2.5f, 0, 1), 2, 2), 10, 2},
        {"a reversed loop range reads its start", looping(fields(2.5f, 0, 1), 3, 1), 10, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Clock clock(c.now, c.fields);
        EXPECT_FLOAT_EQ(clock.clock.time(), c.time);
    }
    // Without a timer, now is 0.
    EXPECT_FLOAT_EQ(fields(3, 1, 2).time(), 1);
}

// The loop case runs back to -10, which wraps to -2 and so counts as past the target 5 going
// backwards; the stop then wraps 5 into the range 0 to 4, giving 1. At speed 0 both direction
// checks are open, so a target on either side counts as reached.
TEST(PlaybackClock, StopsAtAReachedTarget)
{
    struct Case {
        const char *what;
        vko::PlaybackClock fields;
        bool stops;
        float time; // afterwards
    } cases[] = {
        {"passed going forwards", heading_for(fields(5, 0, 1), 12), true, 12},
        {"ahead going forwards", heading_for(fields(5, 0, 1), 20), false, 15},
        {"speed 0 takes any target", heading_for(fields(5, 0, 0), 8), true, 8},
        {"passed going backwards", heading_for(fields(5, 0, -1), -2), true, -2},
        {"ahead going backwards", heading_for(fields(5, 0, -1), -8), false, -5},
        {"a target outside the loop stops wrapped into it", heading_for(looping(fields(0, 0, -1), 0, 4), 5), true, 1},
        {"no target", fields(5, 0, 1), false, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clock clock(10, c.fields);
        clock.clock.stop_at_target();
        EXPECT_FLOAT_EQ(clock.clock.time(), c.time);
        EXPECT_EQ(clock.clock.paused, c.stops);
        // The target stays pending only where there was one and it has not been reached yet.
        EXPECT_EQ(clock.clock.play_to, c.fields.play_to && !c.stops);
        EXPECT_EQ(clock.clock.looping, c.fields.looping && !c.stops);
        // A stopped clock stays where it stopped.
        clock.timer.advance(5);
        // Clocks that did not stop are left out, since the 5 extra timer seconds move them on.
        if (c.stops) {
            EXPECT_FLOAT_EQ(clock.clock.settled_time(), c.time);
        }
    }
}

// The steering operations, each applied at timer time 10 to a clock running
// at speed 1 from 5 (reading 15), then read after 2 more timer seconds.
TEST(PlaybackClock, SteeringAppliesFromNow)
{
    using Steer = void (*)(vko::PlaybackClock &);
    struct Case {
        const char *what;
        vko::PlaybackClock fields;
        Steer steer;
        float time;   // 2 timer seconds later
        bool playing; // not paused
        bool play_to;
    } cases[] = {
        {"play at speed 2 after set_time 1",
         fields(5, 0, 1),
         [](vko::PlaybackClock &c) {
             c.set_time(1);
             c.play(2);
         },
         1 + 2 * 2, true, false},
        {"play_until a time behind stops there", fields(5, 0, 1),
         [](vko::PlaybackClock &c) { c.play_until(3); }, 3, false, false},
        {"play_until ahead runs towards it", fields(5, 0, 1),
         [](vko::PlaybackClock &c) { c.play_until(40); }, 17, true, true},
        {"play_until at speed 0 takes the target", fields(5, 0, 0),
         [](vko::PlaybackClock &c) { c.play_until(8); }, 8, false, false},
        {"stop rewinds to 0", fields(5, 0, 1), [](vko::PlaybackClock &c) { c.stop(); }, 0, false, false},
        {"set_time on a stopped clock keeps it stopped", fields(5, 0, 1, true),
         [](vko::PlaybackClock &c) { c.set_time(7); }, 7, false, false},
        {"pause holds the reading", fields(5, 0, 1), [](vko::PlaybackClock &c) { c.pause(); }, 15, false, false},
        {"play ends a loop where it stands", looping(fields(0, 0, 1), 0, 4),
         [](vko::PlaybackClock &c) { c.play(1); }, 4, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clock clock(10, c.fields);
        c.steer(clock.clock);
        clock.timer.advance(2);
        // play_until only arms the target; it is this reading that takes it. The flags below are
        // therefore checked after it. The loop case shows why play drops the loop: it resumes from
        // 2 and reads 4, where a loop still running from 0 to 4 would wrap to 0.
        EXPECT_FLOAT_EQ(clock.clock.settled_time(), c.time);
        EXPECT_EQ(!clock.clock.paused, c.playing);
        EXPECT_EQ(clock.clock.play_to, c.play_to);
        EXPECT_FALSE(clock.clock.looping);
    }
}

// Objects of one scene may be evaluated on several threads, all reading the
// scene's clock: the one that finds the target reached stops the clock, and
// every reader gets the target.
TEST(PlaybackClock, ThreadsReadingOneClockAllSeeTheStop)
{
    // The clock reads 5 + 10 = 15, so 12 is already passed and 40 is still ahead. With 12, one
    // reader performs the stop and later readings skip the lock; with 40 the target stays pending,
    // so each reading goes through the lock.
    for (float target : {12.0f, 40.0f}) {
        SCOPED_TRACE(target);
        Clock clock(10, heading_for(fields(5, 0, 1), target));
        const float expected = target == 12.0f ? 12.0f : 15.0f;
        std::atomic<int> wrong{0};
        std::latch start(4); // all at once, so that the stop meets other readers
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int k = 0; k < 2000; ++k)
                    if (clock.clock.settled_time() != expected)
                        ++wrong;
            });
        // The flags below are read as plain fields, so the threads must have finished first.
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(clock.clock.play_to, target == 40.0f);
        EXPECT_EQ(clock.clock.paused, target == 12.0f);
    }
}

} // namespace
