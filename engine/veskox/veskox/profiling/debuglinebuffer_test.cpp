/*
 * Checks when the buffer switches between its two line objects and what the switch clears. The
 * first test feeds tables of time steps to a buffer with a period of 1 and compares the current
 * object after each step. The second follows one line through two switches.
 */
#include "veskox/profiling/debuglinebuffer.h"

#include "veskox/render/lineobject3d.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(DebugLineBuffer, SwitchesOncePastEachPeriod)
{
    struct Case {
        const char *what;
        std::vector<float> steps;
        // Index of the current object after each step. In {2.5, 0.9} a carried rest of 1.5 would
        // cause a second switch; dropping it leaves 0.9, below the period.
        std::vector<int> current_after;
    } cases[] = {
        {"three steps of 0.4 pass the period at the third", {0.4f, 0.4f, 0.4f, 0.4f}, {0, 0, 1, 1}},
        {"reaching the period is not enough", {0.5f, 0.5f}, {0, 0}},
        {"a long step switches once", {2.5f, 0.9f}, {1, 1}},
        {"the rest of a step is dropped", {0.6f, 0.6f, 0.6f, 0.6f}, {0, 1, 1, 0}},
        {"no time, no switch", {0, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::DebugLineBuffer buffer(1.0f);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            buffer.update(c.steps[i]);
            EXPECT_EQ(buffer.current(), buffer.line_object(c.current_after[i])) << "after step " << i;
        }
    }
}

TEST(DebugLineBuffer, ClearsTheObjectItSwitchesTo)
{
    vko::DebugLineBuffer buffer(1.0f);
    buffer.current()->add_line({0, 0, 0}, {1, 1, 1}, 1);
    buffer.update(1.5f);
    buffer.current()->add_line({0, 0, 0}, {2, 2, 2}, 2);
    // The first object keeps its lines for one more period.
    EXPECT_EQ(buffer.line_object(0)->thread_lines().size(), 2u);
    buffer.update(1.5f);
    EXPECT_EQ(buffer.current(), buffer.line_object(0));
    EXPECT_TRUE(buffer.line_object(0)->thread_lines().empty());
    // One added line counts as two entries.
    EXPECT_EQ(buffer.line_object(1)->thread_lines().size(), 2u);
}

} // namespace
