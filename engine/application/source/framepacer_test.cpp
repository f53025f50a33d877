#include "framepacer.h"

#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

bool no_frequency(int64_t &out)
{
    out = 1000;
    return true;
}
bool still_counter(int64_t &out)
{
    out = 0;
    return true;
}

std::vector<int32_t> sleeps;
void record_sleep(int32_t milliseconds) { sleeps.push_back(milliseconds); }

class FramePacerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sleeps.clear();
        pacer = vko::FramePacer();
        clocks = std::make_unique<vko::TimerManager>(vko::TimerManager::CounterSource{&no_frequency, &still_counter});
        pacer.set_timer_manager(clocks.get());
        pacer.set_sleep(&record_sleep);
    }

    std::unique_ptr<vko::TimerManager> clocks;
    vko::FramePacer pacer;
};

constexpr float STEP_TOLERANCE = 1e-6f;

// What one frame of a case must show.
struct Frame {
    float dt;
    bool update;
    bool render;
    float main_delta;   // the step the main clock took; 0 when it stood still
};

struct PacingCase {
    const char *name;
    int32_t fixed_mode;
    float fixed_timestep;
    float forced_step;
    float frame_cap;
    std::vector<Frame> frames;
    std::vector<int32_t> sleeps;
};

TEST_F(FramePacerTest, FramesUpdateRenderAdvanceAndSleepAsTheModeSays)
{
    const float T30 = 1.0f / 30.0f;
    const float T60 = 1.0f / 60.0f;
    const std::vector<PacingCase> cases = {
        {"a stall of 5 s is measured as 1/30 s", 0, T30, 0, 0, {{5.0f, true, true, T30}}, {}},
        {"a forced step drives the game whatever the measurement",
         0, T30, 0.01f, 0,
         {{0.05f, true, true, 0.01f}, {0.002f, true, true, 0.01f}, {5.0f, true, true, 0.01f}}, {}},
        {"frame times of 0 give the smallest step", 0, T30, 0, 0,
         {{0.0f, true, true, 0.0005f}, {0.0f, true, true, 0.0005f}}, {}},
        // A frame that worked 10 ms sleeps the rest of the 33.3 ms period;
        // the next measures work plus sleep.
        {"a cap of 30 sleeps away the rest of each frame", 0, T30, 0, 30,
         {{0.010f, true, true, 0.010f}, {T30, true, true, -1}, {T30, true, true, -1}}, {23, 23, 23}},
        {"fixed 1/60 at 120 frames per second updates every second frame", 1, T60, 0, 0,
         {{1.0f / 120, false, true, 0}, {1.0f / 120, true, true, T60}, {1.0f / 120, false, true, 0},
          {1.0f / 120, true, true, T60}}, {}},
        // 70 ms frames against 1/30 s steps: with two steps due only every
        // other frame renders; a backlog above five steps (fourth frame) is
        // cut to one, which renders.
        {"fixed mode far behind alternates rendering and drops the backlog", 1, T30, 0, 0,
         {{0.07f, true, true, T30}, {0.07f, true, false, T30}, {0.07f, true, true, T30}, {0.07f, true, true, T30},
          {0.07f, true, false, T30}}, {}},
        // With a cap every frame takes a step; running ahead turns the
        // accumulator negative and the next frame sleeps the difference.
        {"fixed mode with a cap steps every frame and sleeps when ahead", 1, T30, 0, 30,
         {{0.010f, true, true, T30}, {0.010f, true, true, T30}, {0.010f, true, true, T30}}, {13, 36}},
    };
    for (const PacingCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pacer.set_fixed_mode(c.fixed_mode);
        pacer.set_fixed_timestep(c.fixed_timestep);
        pacer.set_forced_step(c.forced_step);
        pacer.set_frame_cap(c.frame_cap);
        int index = 0;
        for (const Frame &frame : c.frames) {
            SCOPED_TRACE("frame " + std::to_string(index++));
            const double before = clocks->main().time();
            const double animation_before = clocks->animation_root().time();
            pacer.step(frame.dt);
            EXPECT_EQ(pacer.update(), frame.update);
            EXPECT_EQ(pacer.render(), frame.render);
            const double step = clocks->main().time() - before;
            EXPECT_NEAR(clocks->animation_root().time() - animation_before, step, STEP_TOLERANCE);
            if (frame.main_delta >= 0) {
                EXPECT_NEAR(step, frame.main_delta, STEP_TOLERANCE);
            }
            EXPECT_LE(pacer.accumulator(), 5 * c.fixed_timestep);
        }
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

TEST_F(FramePacerTest, TheTrimmedMeanStartsWithTheEleventhFrame)
{
    // Steady 20 ms frames, then one of 190 ms: while fewer than eleven are
    // kept it is the mean itself and pulls the estimate; from the eleventh
    // frame on it is trimmed away.
    for (int outlier_at : {10, 11}) {
        SCOPED_TRACE(outlier_at);
        SetUp();
        for (int i = 1; i < outlier_at; ++i)
            pacer.step(0.02f);
        EXPECT_NEAR(pacer.smoothed_step(), 0.02f, STEP_TOLERANCE);
        EXPECT_NEAR(pacer.drift(), 0.0f, STEP_TOLERANCE);
        pacer.step(0.19f);
        const float expected = outlier_at == 10 ? 0.1f * 0.19f + 0.9f * 0.02f : 0.02f;
        EXPECT_NEAR(pacer.smoothed_step(), expected, STEP_TOLERANCE);
        EXPECT_NEAR(pacer.drift(), 0.19f - expected, STEP_TOLERANCE);
        EXPECT_EQ(pacer.history().size(), static_cast<size_t>(outlier_at));
    }
    // The history never holds more than eleven.
    for (int i = 0; i < 20; ++i)
        pacer.step(0.02f);
    EXPECT_EQ(pacer.history().size(), 11u);
}

TEST_F(FramePacerTest, TheTrimmedMeanDropsTwoFramesOnEachSide)
{
    // Sorted, the eleven frames are two short, seven kept (mean 22 ms) and
    // two long; dropping one or three on a side would give another mean.
    const std::vector<float> kept = {0.020f, 0.020f, 0.020f, 0.020f, 0.020f, 0.020f, 0.034f};
    struct Case {
        const char *name;
        std::vector<float> frames;
    } cases[] = {
        {"outliers first and last",
         {0.150f, 0.005f, 0.020f, 0.034f, 0.020f, 0.020f, 0.020f, 0.020f, 0.006f, 0.020f, 0.160f}},
        {"outliers in the middle",
         {0.020f, 0.020f, 0.160f, 0.006f, 0.034f, 0.005f, 0.150f, 0.020f, 0.020f, 0.020f, 0.020f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (size_t i = 0; i + 1 < c.frames.size(); ++i)
            pacer.step(c.frames[i]);
        const float smoothed = pacer.smoothed_step();
        const float drift = pacer.drift();
        pacer.step(c.frames.back());
        float sum = 0.0f;
        for (float frame : kept)
            sum += frame;
        const float mean = sum / 7.0f;
        EXPECT_NEAR(pacer.smoothed_step(), 0.1f * (mean + drift * vko::FramePacer::OVERLONG_FRAME) + 0.9f * smoothed,
                    STEP_TOLERANCE);
    }
}

TEST_F(FramePacerTest, TheBacklogIsCutOnlyPastMaxSteps)
{
    // Forced steps put exact backlogs in: quarter-second steps, five of them
    // (1.25 s) kept, anything more cut to one.
    const float step = 0.25f;
    struct Case {
        const char *name;
        float backlog;
        float left;   // after this frame's step
    } cases[] = {
        {"five steps due are kept and caught up on", 5 * step, 4 * step},
        {"just past five steps all but one are dropped", std::nextafter(5 * step, 2.0f), 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pacer.set_fixed_mode(1);
        pacer.set_fixed_timestep(step);
        pacer.set_forced_step(c.backlog);
        pacer.step(0.01f);
        EXPECT_TRUE(pacer.update());
        EXPECT_TRUE(pacer.render());
        EXPECT_NEAR(clocks->main().delta_time(), step, STEP_TOLERANCE);
        EXPECT_EQ(pacer.accumulator(), c.left);
    }
}

TEST_F(FramePacerTest, ModeSwitchesKeepTheEstimateAndTheAccumulator)
{
    pacer.set_fixed_mode(1);
    pacer.set_fixed_timestep(0.05f);
    pacer.step(0.03f);   // not due: the clocks stand
    EXPECT_FALSE(pacer.update());
    EXPECT_EQ(clocks->main().time(), 0.0);
    const float accumulator = pacer.accumulator();
    pacer.set_fixed_mode(0);
    pacer.step(0.03f);
    EXPECT_TRUE(pacer.update());
    EXPECT_EQ(pacer.accumulator(), accumulator);
    EXPECT_EQ(pacer.history().size(), 2u);
    pacer.set_fixed_mode(1);
    pacer.step(0.03f);   // the left-over 30 ms plus this frame's make a step
    EXPECT_TRUE(pacer.update());
    EXPECT_NEAR(clocks->main().delta_time(), 0.05f, STEP_TOLERANCE);
}

// A step that is not finite, out of its range or absurdly long is refused
// and the pacer keeps what it had; the bounds themselves are taken.
TEST_F(FramePacerTest, StepsOutOfRangeAreRefusedAndChangeNothing)
{
    const float NAN_STEP = std::nanf("");
    const float LONGEST = vko::FramePacer::MAX_STEP;
    const struct {
        const char *name;
        float step;
        bool fixed_taken;
        bool forced_taken;
    } cases[] = {
        {"NaN", NAN_STEP, false, false},
        {"infinity", INFINITY, false, false},
        {"1e30", 1e30f, false, false},
        {"just above the longest", std::nextafter(LONGEST, 2 * LONGEST), false, false},
        {"negative", -1.0f, false, false},
        {"0: fixed refuses it, forced measures again", 0.0f, false, true},
        {"the longest", LONGEST, true, true},
        {"the smallest float", 1e-45f, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pacer.set_forced_step(0.25f);
        const auto apply = [&](void (vko::FramePacer::*set)(float), bool taken) {
            if (taken) {
                (pacer.*set)(c.step);
            } else {
                EXPECT_THROW((pacer.*set)(c.step), vko::ArgumentError);
            }
        };
        apply(&vko::FramePacer::set_fixed_timestep, c.fixed_taken);
        apply(&vko::FramePacer::set_forced_step, c.forced_taken);
        EXPECT_EQ(pacer.fixed_timestep(), c.fixed_taken ? c.step : 1.0f / 30.0f);
        EXPECT_EQ(pacer.forced_step(), c.forced_taken ? c.step : 0.25f);
    }
}

// A cap whose frames would outlast the longest step would sleep that long
// each frame: refused. No cap (0, negative, NaN) and ordinary caps are taken.
TEST_F(FramePacerTest, CapsOfOverlongFramesAreRefused)
{
    const float LOWEST = 1.0f / vko::FramePacer::MAX_STEP;
    const struct {
        float cap;
        bool taken;
    } cases[] = {
        {0.001f, false}, {std::nextafter(LOWEST, 0.0f), false}, {LOWEST, true}, {60.0f, true},
        {0.0f, true},    {-1.0f, true},                         {std::nanf(""), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        SetUp();
        pacer.set_frame_cap(30.0f);
        if (c.taken) {
            pacer.set_frame_cap(c.cap);
            EXPECT_TRUE(pacer.frame_cap() == c.cap || (std::isnan(c.cap) && std::isnan(pacer.frame_cap())));
        } else {
            EXPECT_THROW(pacer.set_frame_cap(c.cap), vko::ArgumentError);
            EXPECT_EQ(pacer.frame_cap(), 30.0f);
        }
    }
}

TEST(FramePacerSleep, SleepsAtLeastTheGivenTime)
{
    vko::TimerManager clocks;
    const double start = clocks.now();
    vko::FramePacer::sleep_milliseconds(20);
    EXPECT_GE(clocks.now() - start, 0.0195);
    vko::FramePacer::sleep_milliseconds(0);
    vko::FramePacer::sleep_milliseconds(-5);
}

} // namespace
