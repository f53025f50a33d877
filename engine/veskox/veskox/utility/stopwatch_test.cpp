/*
 * Checks the nanosecond time source and the two classes that measure with it. Real clock readings
 * are compared by order or loose bounds, while exact results are tested on made-up samples.
 */
#include "veskox/utility/stopwatch.h"

#include "veskox/utility/timesource.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeSource, NanosecondCounterThatNeverGoesBack)
{
    int64_t frequency = 0;
    EXPECT_TRUE(vko::query_performance_frequency(frequency));
    EXPECT_EQ(frequency, 1000000000);
    int64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        int64_t now = 0;
        EXPECT_TRUE(vko::query_performance_counter(now));
        EXPECT_GE(now, previous);
        previous = now;
    }
}

TEST(TimeSource, ReadsLeaveTheThreadsAffinityAlone)
{
    // Without "qpc_set_affinity" = "true" in the settings.
    ASSERT_FALSE(vko::performance_counter_pinning());
    // Kept so that the end of the test can restore it; later tests run on the same thread.
    const vko::platform::CpuMask allowed = vko::platform::current_thread_affinity();
    ASSERT_FALSE(allowed.empty());
    const vko::platform::CpuMask first = vko::platform::CpuMask::single(allowed.first());
    // Narrowed to one CPU first, so that a read which resets the mask would be noticed.
    vko::platform::set_current_thread_affinity(first);
    int64_t value = 0;
    vko::query_performance_counter(value);
    vko::query_performance_frequency(value);
    EXPECT_TRUE(vko::platform::current_thread_affinity() == first);
    vko::platform::set_current_thread_affinity(allowed);
}

TEST(Stopwatch, SecondsBetweenSamples)
{
    vko::Stopwatch watch;
    EXPECT_EQ(watch.frequency(), 1000000000);
    EXPECT_GE(watch.start_sample(), watch.last_sample());
    int64_t later = 0;
    EXPECT_EQ(watch.sample(later), &later);
    EXPECT_GE(later, watch.start_sample());

    const int64_t a = 7000000000;
    EXPECT_DOUBLE_EQ(watch.seconds_between(a + 1000000000, a), 1.0);
    // The later sample comes first; swapped arguments give a negative time, not an error.
    EXPECT_DOUBLE_EQ(watch.seconds_between(a, a + 1000000000), -1.0);
    EXPECT_DOUBLE_EQ(watch.seconds_between(a + 250000000, a), 0.25);
}

TEST(ScopedTimeAccumulator, AddsTheScopesTimeToTheTarget)
{
    float seconds = 1.5f;
    {
        vko::ScopedTimeAccumulator time(seconds);
    }
    EXPECT_GE(seconds, 1.5f);
    // The bound is wide for slow machines, yet nanoseconds added without conversion to seconds
    // would exceed it almost at once.
    EXPECT_LT(seconds, 60.0f);
}

} // namespace
