/*
 * Checks the counter, its frequency and the stopwatch built on them. The affinity tests narrow the
 * current thread to one mask, read the clock, compare the mask, and put the original one back for
 * whatever runs next in the process. The pinned case spans two processes: the parent writes a
 * settings file and starts its own executable again, and an environment variable sends the child
 * into the measuring branch.
 */
#include "veskox/clock/stopwatch.h"

#include "veskox/clock/timesource.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tests/support/kernelthreads.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
        // Equal neighbours pass: two reads may fall on the same nanosecond.
        EXPECT_GE(now, previous);
        previous = now;
    }
}

TEST(TimeSource, ReadsLeaveTheThreadsAffinityAlone)
{
    // Without "qpc_set_affinity" = "true" in the settings.
    ASSERT_FALSE(vko::performance_counter_pinning());
    const vko::platform::CpuMask allowed = vko::platform::current_thread_affinity();
    ASSERT_FALSE(allowed.empty());
    // One processor out of the allowed set, so that a read which reset the thread to the full set
    // would show on a machine with several.
    const vko::platform::CpuMask first = vko::platform::CpuMask::single(allowed.first());
    vko::platform::set_current_thread_affinity(first);
    int64_t value = 0;
    vko::query_performance_counter(value);
    vko::query_performance_frequency(value);
    EXPECT_TRUE(vko::platform::current_thread_affinity() == first);
    vko::platform::set_current_thread_affinity(allowed);
}

// The switch is read before main, so the pinned case runs this test again in
// a process started in a directory whose settings switch pinning on.
TEST(TimeSource, PinnedReadsPutTheThreadBackWhereItWas)
{
    const bool child = std::getenv("VKO_PINNING_CHILD") != nullptr;
    ASSERT_TRUE(!child || vko::performance_counter_pinning()) << "the settings did not switch pinning on";
    if (!child) {
        // The parent must itself be unpinned, or the child's success would say nothing about the
        // settings file written here.
        ASSERT_FALSE(vko::performance_counter_pinning());
        const vko::testing::TempDir dir;
        dir.write("veskox.cfg", "[all]\nqpc_set_affinity = true\n");
        vko::platform::ProcessOptions options;
        options.working_directory = dir.path();
        options.extra_env = {"VKO_PINNING_CHILD=1"};
        options.timeout_ms = 60000;
        const vko::platform::ProcessResult run = vko::platform::run_capture(
            {std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=TimeSource.PinnedReadsPutTheThreadBackWhereItWas"},
            options);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        // The exit code is not enough: a filter that matches no test also ends with 0, so the
        // output must show that one test really ran.
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
        return;
    }
    const vko::platform::CpuMask allowed = vko::platform::current_thread_affinity();
    const vko::platform::CpuMask last = vko::testing::last_allowed_processor();
    vko::platform::set_current_thread_affinity(last);
    int64_t value = 0;
    EXPECT_TRUE(vko::query_performance_counter(value));
    EXPECT_GT(value, 0);
    EXPECT_TRUE(vko::query_performance_frequency(value));
    EXPECT_EQ(value, 1000000000);
    EXPECT_TRUE(vko::platform::current_thread_affinity() == last);
    vko::platform::set_current_thread_affinity(allowed);
}

TEST(Stopwatch, SecondsBetweenSamples)
{
    vko::Stopwatch watch;
    EXPECT_EQ(watch.frequency(), 1000000000);
    // The constructor samples the last value before the start value, hence this direction.
    EXPECT_GE(watch.start_sample(), watch.last_sample());
    int64_t later = 0;
    EXPECT_EQ(watch.sample(later), &later);
    EXPECT_GE(later, watch.start_sample());

    // Beyond 32 bits, so a narrowed parameter or difference would show. At 1000000000 counts per
    // second, 250000000 counts are 0.25 s.
    const int64_t a = 7000000000;
    EXPECT_DOUBLE_EQ(watch.seconds_between(a + 1000000000, a), 1.0);
    EXPECT_DOUBLE_EQ(watch.seconds_between(a, a + 1000000000), -1.0);
    EXPECT_DOUBLE_EQ(watch.seconds_between(a + 250000000, a), 0.25);
}

} // namespace
