/*
 * Checks how steps, jumps and pauses travel down a tree of timers, and how the links between
 * parent and child are kept. A root timer is advanced by hand, and its children take the step
 * through their own multiplier, bounds and pause flag before handing the result on. Other tests
 * move children between parents and destroy either side, after which neither may still refer to
 * the other.
 */
#include "veskox/time/timer.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Scaling comes first, then the bounds, then the pause: 2 * 0.04 = 0.08 is cut to 0.05, and a
// paused child ends at 0 even with a minimum step of 0.1. A parent step of -0.5 is raised to the
// minimum of 0, so the child does not run backwards.
TEST(ChildTimer, OneParentStepThroughMultiplierClampAndPause)
{
    const struct {
        const char *name;
        float multiplier;
        float min_step;
        float max_step;
        bool paused;
        float parent_step;
        float step;
    } cases[] = {
        {"plain", 1.0f, 0.0f, 3.4028235e38f, false, 0.04f, 0.04f},
        {"doubled", 2.0f, 0.0f, 3.4028235e38f, false, 0.04f, 0.08f},
        {"clamped above", 2.0f, 0.0f, 0.05f, false, 0.04f, 0.05f},
        {"clamped below", 1.0f, 0.1f, 3.4028235e38f, false, 0.04f, 0.1f},
        {"paused", 2.0f, 0.1f, 0.05f, true, 0.04f, 0.0f},
        {"counter went back", 1.0f, 0.0f, 3.4028235e38f, false, -0.5f, 0.0f},
        {"slowed", 0.25f, 0.0f, 3.4028235e38f, false, 0.04f, 0.01f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Timer root;
        vko::ChildTimer child(&root);
        vko::ChildTimer grandchild(&child);
        child.set_multiplier(c.multiplier);
        child.set_min_step(c.min_step);
        child.set_max_step(c.max_step);
        if (c.paused)
            child.pause();
        root.advance(c.parent_step);
        // The second step tells the two values apart: the time adds up to twice the step, while
        // the delta holds just the last one.
        root.advance(c.parent_step);
        EXPECT_FLOAT_EQ(child.delta_time(), c.step);
        EXPECT_FLOAT_EQ(static_cast<float>(child.time()), 2 * c.step);
        // The grandchild follows its parent's steps.
        EXPECT_FLOAT_EQ(grandchild.delta_time(), c.step);
        EXPECT_FLOAT_EQ(static_cast<float>(grandchild.time()), 2 * c.step);
        EXPECT_EQ(grandchild.is_paused(), c.paused);
    }
}

TEST(Timer, AccumulatesInDoubleAndResetJumpsTheChildren)
{
    vko::Timer root;
    vko::ChildTimer follows(&root);
    vko::ChildTimer stays(&root, false);
    for (int i = 0; i < 1000; ++i)
        root.advance(0.001f);
    // The expected sum uses the float 0.001f widened to double, since that is the amount added
    // each time, not exactly 0.001.
    EXPECT_NEAR(root.time(), 1000 * double(0.001f), 1e-9);
    EXPECT_FLOAT_EQ(root.delta_time(), 0.001f);

    root.reset();
    EXPECT_EQ(root.time(), 0.0);
    EXPECT_FLOAT_EQ(root.delta_time(), 0.001f);
    EXPECT_EQ(follows.time(), 0.0);
    // Built not to follow jumps, this child keeps its second of accumulated time through the
    // reset.
    EXPECT_NEAR(stays.time(), 1.0, 1e-4);
}

// The pause is one flag, not a count: one play undoes any number of pauses.
TEST(ChildTimer, OnePlayUndoesTwoPauses)
{
    vko::Timer root;
    vko::ChildTimer child(&root);
    child.pause();
    child.pause();
    child.play();
    EXPECT_FALSE(child.is_paused());
    root.advance(0.04f);
    EXPECT_FLOAT_EQ(child.delta_time(), 0.04f);
}

TEST(ChildTimer, ParentsChildrenAndDetaching)
{
    vko::Timer a;
    a.advance(2.5f);
    vko::Timer b;
    b.advance(7.0f);
    auto child = std::make_unique<vko::ChildTimer>(&a);
    // Joining takes the parent's time and last step.
    EXPECT_EQ(child->time(), 2.5);
    EXPECT_FLOAT_EQ(child->delta_time(), 2.5f);
    ASSERT_EQ(a.children().size(), 1u);

    child->set_parent(&b);
    EXPECT_TRUE(a.children().empty());
    ASSERT_EQ(b.children().size(), 1u);
    EXPECT_EQ(child->time(), 7.0);

    // A child whose parent is destroyed is detached and no longer stepped.
    auto parent = std::make_unique<vko::ChildTimer>(&b);
    vko::ChildTimer orphan(parent.get());
    // This destroys the timer held by the pointer; it is not Timer::reset. The dying timer lets go
    // of its child and also leaves b, so only the first child remains there.
    parent.reset();
    EXPECT_EQ(orphan.parent(), nullptr);
    EXPECT_EQ(b.children().size(), 1u);

    child.reset();
    EXPECT_TRUE(b.children().empty());

    // Removing a child that is not there changes nothing.
    b.remove_child(&orphan);
    EXPECT_TRUE(b.children().empty());
}

TEST(ChildTimer, PausedThroughItsParent)
{
    vko::Timer root;
    vko::ChildTimer pausable(&root);
    vko::ChildTimer game(&pausable);
    EXPECT_FALSE(game.is_paused());
    pausable.pause();
    EXPECT_TRUE(game.is_paused());
    // The child's own flag stays clear; it stands still because its paused parent hands down steps
    // of 0.
    EXPECT_FALSE(game.paused());
    root.advance(1.0f);
    EXPECT_EQ(game.time(), 0.0);
    EXPECT_EQ(root.time(), 1.0);
    pausable.play();
    EXPECT_FALSE(game.is_paused());
}

TEST(Timer, TypeIds)
{
    vko::Timer timer;
    vko::ChildTimer child;
    EXPECT_EQ(timer.type_id(), 0xEFB47773u);
    EXPECT_EQ(child.type_id(), 0xD2533B05u);
    // A timer passes an id other than its own to its base class, and a child timer passes it to
    // Timer, so the child accepts all that Timer accepts plus its own id, but not the reverse.
    for (uint32_t id : {0x0024AA91u, 0xEFB47773u})
        EXPECT_TRUE(timer.is_a(id));
    EXPECT_FALSE(timer.is_a(0xD2533B05u));
    for (uint32_t id : {0x0024AA91u, 0xEFB47773u, 0xD2533B05u})
        EXPECT_TRUE(child.is_a(id));
    EXPECT_FALSE(child.is_a(0x733DEFF4u));
}

} // namespace
