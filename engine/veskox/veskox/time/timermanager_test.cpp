/*
 * Checks the clock manager against a counter that the tests move by hand, so that exact times can
 * be expected. A frame moves the fake counter and calls update(), which steps wall and
 * wall_running and then the ramps; main and the animation root stand still until a test advances
 * them itself. The fake counter is a global, set back each time the fixture builds a manager. The
 * last test works on the singleton instance instead.
 */
#include "veskox/time/timermanager.h"

#include "veskox/console/consoleserver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Real time as the test says it passes, in microseconds.
int64_t fake_now = 0;
constexpr int64_t FAKE_FREQUENCY = 1000000;

// CounterSource holds plain function pointers, which carry no state, so the fake time is a global
// and not a fixture member.
bool fake_frequency(int64_t &out)
{
    out = FAKE_FREQUENCY;
    return true;
}

bool fake_counter(int64_t &out)
{
    out = fake_now;
    return true;
}

class TimerManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the manager is made, because its constructor samples the counter. Starting at
        // 5 s shows that times count from that sample: a first frame of 0.25 s gives wall 0.25,
        // not 5.25.
        fake_now = 5000000;
        clocks = std::make_unique<vko::TimerManager>(vko::TimerManager::CounterSource{&fake_frequency, &fake_counter});
    }

    // One frame of the given real seconds.
    void frame(double seconds)
    {
        // Rounded, since a product such as 0.099 * 1000000 may land just under a whole tick and
        // truncation would lose it. Negative seconds turn the counter back.
        fake_now += std::llround(seconds * FAKE_FREQUENCY);
        clocks->update();
    }

    std::unique_ptr<vko::TimerManager> clocks;
};

TEST_F(TimerManagerTest, TheClockTree)
{
    EXPECT_EQ(clocks->pausable().parent(), &clocks->main());
    EXPECT_EQ(clocks->game().parent(), &clocks->pausable());
    EXPECT_EQ(clocks->game_animation().parent(), &clocks->animation_root());

    EXPECT_EQ(clocks->frame_counter(), 0u);
    frame(0.25);
    EXPECT_EQ(clocks->frame_counter(), 1u);
    EXPECT_EQ(clocks->wall().time(), 0.25);
    EXPECT_EQ(clocks->wall_running().time(), 0.25);
    EXPECT_EQ(clocks->main().time(), 0.0);
    EXPECT_EQ(clocks->now(), 0.25);

    // The frame pacer steps main and the animation root.
    clocks->main().advance(0.5f);
    clocks->animation_root().advance(0.5f);
    EXPECT_EQ(clocks->game().time(), 0.5);
    EXPECT_EQ(clocks->game_animation().time(), 0.5);

    // A paused application: game and game_animation stop, main and wall go on.
    clocks->pausable().pause();
    clocks->game_animation().pause();
    // Only pausable was paused; game reports the pause of its parent.
    EXPECT_TRUE(clocks->game().is_paused());
    frame(0.5);
    clocks->main().advance(0.5f);
    clocks->animation_root().advance(0.5f);
    EXPECT_EQ(clocks->game().time(), 0.5);
    EXPECT_EQ(clocks->game().delta_time(), 0.0f);
    EXPECT_EQ(clocks->game_animation().time(), 0.5);
    EXPECT_EQ(clocks->frame_counter(), 2u); // frames are counted while paused too
    EXPECT_EQ(clocks->main().time(), 1.0);
    EXPECT_EQ(clocks->wall().time(), 0.75);
    clocks->pausable().play();
    clocks->game_animation().play();

    // Resetting main jumps pausable and game back; game_animation runs on.
    clocks->main().reset();
    EXPECT_EQ(clocks->main().time(), 0.0);
    EXPECT_EQ(clocks->pausable().time(), 0.0);
    EXPECT_EQ(clocks->game().time(), 0.0);
    EXPECT_EQ(clocks->game_animation().time(), 0.5);
    // The reset sets the time back but keeps the last step, the 0.5 s advanced before it.
    EXPECT_EQ(clocks->main().delta_time(), 0.5f);

    // A counter that went backwards is passed on; children clamp it.
    clocks->make_timer(vko::idstring("under_wall"), &clocks->wall());
    // The sample falls from 5750000 to 5650000, so the signed difference gives wall a step of
    // -0.1, while the child's min step holds it at 0.
    frame(-0.1);
    EXPECT_FLOAT_EQ(clocks->wall().delta_time(), -0.1f);
    EXPECT_EQ(clocks->timer(vko::idstring("under_wall"))->delta_time(), 0.0f);
}

TEST_F(TimerManagerTest, RampsOfTheMultiplier)
{
    struct Case {
        const char *name;
        float start;
        float target;
        float duration;
        double step;
        std::vector<float> multipliers; // after each frame
        bool ends = true;                // within those frames
    };
    // Each step covers step / remaining of the distance left, which keeps the fall linear: from
    // 0.9 with 0.9 s left, 0.1 s gives 0.8. In the rising case the first value would be 0.01 and
    // is lifted to 0.03; the next is 0.03 + 0.97 * (0.01 / 0.99) = 0.0398. In the last case 0.3 s
    // exceeds the 0.25 s left, so the multiplier lands on 2 at once.
    const Case cases[] = {
        {"game falls linearly to 0", 1.0f, 0.0f, 1.0f, 0.1,
         {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f, 0.0f}},
        // The tenth value would be 0.01: below the floor, so the target at once.
        {"game stops early below the floor", 1.0f, 0.0f, 1.0f, 0.099,
         {0.901f, 0.802f, 0.703f, 0.604f, 0.505f, 0.406f, 0.307f, 0.208f, 0.109f, 0.0f, 0.0f}},
        {"game rises from the floor", 0.0f, 1.0f, 1.0f, 0.01, {0.03f, 0.0398f, 0.04959f}, false},
        {"a step longer than what is left ends the ramp", 1.0f, 2.0f, 0.25f, 0.3, {2.0f, 2.0f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a new manager with the counter set back, so no ramp or multiplier carries over
        // from the case before.
        SetUp();
        clocks->game().set_multiplier(c.start);
        // update() advances wall before it runs the ramps, so each ramp step is the length of the
        // current frame.
        clocks->ramp_multiplier(&clocks->game(), c.target, c.duration, &clocks->wall());
        EXPECT_EQ(clocks->game().multiplier(), c.start);
        for (size_t i = 0; i < c.multipliers.size(); ++i) {
            frame(c.step);
            EXPECT_NEAR(clocks->game().multiplier(), c.multipliers[i], 2e-5) << "frame " << i;
        }
        // An ended ramp is dropped at the following update.
        frame(c.step);
        // update() erases finished ramps before it steps the others, so a ramp that ends in one
        // frame is still listed until the next.
        EXPECT_EQ(clocks->has_ramp(&clocks->game()), !c.ends);
    }
}

TEST_F(TimerManagerTest, RampsOfOtherTimersHaveNoFloorAndZeroDurationCancels)
{
    vko::ChildTimer &pausable = clocks->pausable();
    clocks->ramp_multiplier(&pausable, 0.0f, 1.0f, &clocks->wall());
    // Leaves the multiplier at 0.01, under the 0.03 floor, which is applied to the game timer
    // alone.
    frame(0.99);
    EXPECT_NEAR(pausable.multiplier(), 0.01f, 1e-5);

    // A new ramp of the same timer replaces the running one; a duration of 0
    // only removes it.
    clocks->ramp_multiplier(&pausable, 5.0f, 0.0f, &clocks->wall());
    // The replacement is stored with nothing remaining; the next update erases it before any step,
    // so its target of 5 is never applied.
    EXPECT_TRUE(clocks->has_ramp(&pausable));
    frame(0.5);
    EXPECT_NEAR(pausable.multiplier(), 0.01f, 1e-5);
    EXPECT_FALSE(clocks->has_ramp(&pausable));

    // Without a timer or a clock nothing can be ramped.
    clocks->ramp_multiplier(nullptr, 1.0f, 1.0f, &clocks->wall());
    clocks->ramp_multiplier(&pausable, 1.0f, 1.0f, nullptr);
    EXPECT_FALSE(clocks->has_ramp(&pausable));
    frame(0.5);
}

TEST_F(TimerManagerTest, JumpMovesTheWallAndMainClocksByHours)
{
    vko::ChildTimer *slow = clocks->make_timer(vko::idstring("slow"), &clocks->main());
    // With this limit the hour counts as 0.5 s for the child, while the closing frame of 1/30 s
    // passes whole.
    slow->set_max_step(0.5f);
    clocks->jump(1.0f);
    for (vko::Timer *timer : {&clocks->wall(), &clocks->wall_running(), &clocks->main()}) {
        EXPECT_NEAR(timer->time(), 3600.0333, 1e-4);
        // The last step is the closing frame, not the 3600 s before it.
        EXPECT_EQ(timer->delta_time(), 0.033333335f);
    }
    EXPECT_NEAR(clocks->game().time(), 3600.0333, 1e-4);
    EXPECT_NEAR(slow->time(), 0.5 + 0.033333335, 1e-6);
    EXPECT_EQ(clocks->physics().time(), 0.0);
    EXPECT_EQ(clocks->game_animation().time(), 0.0);
}

TEST_F(TimerManagerTest, TimersByName)
{
    vko::ConsoleServer server;
    auto sink = std::make_unique<std::ostringstream>();
    // Taken before ownership moves to the server, so the text can still be read afterwards; the
    // server has to outlive its use.
    std::ostringstream *err = sink.get();
    server.add_channel_stream("ERR", std::move(sink));

    EXPECT_EQ(clocks->timer(vko::idstring("game")), &clocks->game());
    EXPECT_EQ(clocks->timer(vko::idstring("pausable")), &clocks->pausable());
    EXPECT_EQ(clocks->timer(vko::idstring("game_animation")), &clocks->game_animation());
    // wall is a root Timer and not a ChildTimer, so the lookup does not know its name.
    EXPECT_EQ(clocks->timer(vko::idstring("wall")), nullptr);
    EXPECT_EQ(err->str(), "ERR\t[TimerManager] No such timer wall\n");

    // A named timer under game; made again it is the same object, under its
    // new parent, with fresh settings.
    clocks->main().advance(2.0f);
    vko::ChildTimer *named = clocks->make_timer(vko::idstring("cutscene"), &clocks->game());
    // A new child starts at its parent's time, not at 0.
    EXPECT_EQ(named->time(), 2.0);
    EXPECT_EQ(clocks->timer(vko::idstring("cutscene")), named);
    named->set_multiplier(3.0f);
    named->pause();
    named->set_max_step(0.1f);
    vko::ChildTimer *grandchild = clocks->make_timer(vko::idstring("cutscene_detail"), named);
    EXPECT_EQ(grandchild->parent(), named);

    clocks->wall().advance(9.0f);
    EXPECT_EQ(clocks->make_timer(vko::idstring("cutscene"), &clocks->wall()), named);
    EXPECT_EQ(named->parent(), &clocks->wall());
    EXPECT_EQ(named->time(), 9.0);
    EXPECT_EQ(named->multiplier(), 1.0f);
    EXPECT_FALSE(named->paused());
    EXPECT_EQ(named->max_step(), 3.4028235e38f);
    EXPECT_TRUE(named->children().empty());
    EXPECT_TRUE(clocks->game().children().empty());
    // make_timer() copies from a temporary child of the same parent; a count of 1 shows that the
    // temporary has left the list and the named timer is in it once.
    ASSERT_EQ(clocks->wall().children().size(), 1u);
    // Its old child no longer hangs on to it.
    EXPECT_EQ(grandchild->parent(), nullptr);

    // Built-in names are not looked up among the named timers.
    vko::ChildTimer *shadow = clocks->make_timer(vko::idstring("game"), &clocks->main());
    EXPECT_NE(shadow, &clocks->game());
    EXPECT_EQ(clocks->timer(vko::idstring("game")), &clocks->game());
}

TEST_F(TimerManagerTest, DestructionDetachesOutsideChildren)
{
    // Owned by the test, so it outlives its parent; the manager's destruction has to clear the
    // link before this timer is destroyed in turn.
    vko::ChildTimer outside(&clocks->game());
    clocks.reset();
    EXPECT_EQ(outside.parent(), nullptr);
}

TEST(TimerManagerDefaults, DefaultTimeSourcesFollowGameAndGameAnimation)
{
    // Has to come before the two getters, which only return what has been made and give null until
    // then.
    vko::TimerManager::make_default_time_sources();
    vko::TimerManager *clocks = vko::TimerManager::instance();
    const vko::PlaybackClock *game = vko::TimerManager::game_time_source();
    const vko::PlaybackClock *animation = vko::TimerManager::game_animation_time_source();
    ASSERT_NE(game, nullptr);
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(game->timer, &clocks->game());
    EXPECT_EQ(animation->timer, &clocks->game_animation());
    for (const vko::PlaybackClock *source : {game, animation}) {
        EXPECT_EQ(source->speed, 1.0f);
        EXPECT_EQ(source->start, 0.0f);
        EXPECT_EQ(source->offset, 0.0f);
        EXPECT_FALSE(source->paused || source->play_to || source->looping);
        EXPECT_EQ(source->target + source->loop_start + source->loop_end, 0.0f);
    }
    // Made once.
    vko::TimerManager::make_default_time_sources();
    EXPECT_EQ(vko::TimerManager::game_time_source(), game);

    EXPECT_EQ(clocks->type_id(), 0x733DEFF4u);
    // This id differs from TYPE_ID, so the yes comes from the CanHaveWeakPointer base.
    EXPECT_TRUE(clocks->is_a(0x0024AA91u));
    EXPECT_FALSE(clocks->is_a(0xEFB47773u));
}

} // namespace
