/*
 * Tests several small helpers that share no state with one another: name grouping by prefix,
 * reading a size from the end of a block, the debug scope stack and the effects random generator.
 * The stack and the generator keep their state between calls, so their tests depend on the state
 * they start from and check or set it first.
 */
#include "veskox/profiling/debugscope.h"
#include "veskox/utility/effectsrandom.h"
#include "veskox/utility/objectnamegroup.h"
#include "veskox/utility/random.h"
#include "veskox/utility/trailingsize.h"

#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ObjectNameGroup, SortsNamesByPrefix)
{
    // The underscore is part of the prefix: "c" and "gfx" fall into group 10 while "n_" alone is
    // enough for 9. Case counts as well, so "C_box" is in 10 and not in 0.
    const struct {
        const char *name;
        int group;
    } cases[] = {
        {"c_box", 0},   {"cs_door", 4},  {"cm_rock", 5},  {"gfx_tree", 1}, {"g_light", 1},  {"s_shadow", 1},
        {"gx_a", 10},   {"n_", 9},       {"C_box", 10},   {"", 10},        {"dm_wall", 2},  {"em_fire", 3},
        {"oc_hull", 6}, {"ps_smoke", 7}, {"sm_crate", 8}, {"c", 10},       {"_c_box", 10},  {"gfx", 10},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vko::object_name_group(c.name), c.group) << c.name;
}

TEST(ReadTrailingU32, ReadsTheLastFourBytesLittleEndian)
{
    const uint8_t six[] = {1, 2, 3, 4, 5, 6};
    // With length 6 the last four bytes are 3, 4, 5, 6, and the final one becomes the highest.
    // With length 4 the same array gives 1 to 4, so the length argument decides where the end is.
    EXPECT_EQ(vko::read_trailing_u32(six, 6), 0x06050403u);
    EXPECT_EQ(vko::read_trailing_u32(six, 4), 0x04030201u);
    const uint8_t high[] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(vko::read_trailing_u32(high, 4), 0xFEFFFFFFu);
}

TEST(ReadTrailingU32, RefusesBlocksShorterThanFourBytes)
{
    const uint8_t three[] = {1, 2, 3};
    for (size_t length : {0, 1, 3})
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { vko::read_trailing_u32(three, length); }),
                  "[Block] " + std::to_string(length) + " bytes are too few to hold a trailing size");
}

TEST(DebugScopeStack, PushesCopiesAndPopsTheLast)
{
    ASSERT_TRUE(vko::debug_scope_stack().empty());
    // Popping an empty stack must do nothing, so an unmatched pop is harmless.
    vko::pop_debug_scope();
    EXPECT_TRUE(vko::debug_scope_stack().empty());
    {
        // The string is changed and then destroyed after the push, so the stack can pass only by
        // holding its own copy.
        std::string name = "level";
        vko::push_debug_scope(name);
        name = "changed";
    }
    vko::push_debug_scope("units");
    EXPECT_EQ(vko::debug_scope_stack(), (std::vector<std::string>{"level", "units"}));
    vko::pop_debug_scope();
    EXPECT_EQ(vko::debug_scope_stack(), (std::vector<std::string>{"level"}));
    vko::pop_debug_scope();
    vko::pop_debug_scope();
    EXPECT_TRUE(vko::debug_scope_stack().empty());
}

TEST(EffectsRandom, StepsItsOwnState)
{
    // Holds as long as nothing in the process has drawn or set the state before this test; the
    // concurrent test below sets its own start.
    ASSERT_EQ(vko::effects_random_state(), 0u);
    const uint32_t common = vko::random_state();
    // The first draw after start-up uses 1013904223.
    EXPECT_FLOAT_EQ(vko::effects_random(0, 1), 1013904223.0f / 4294967296.0f);
    EXPECT_EQ(vko::effects_random_state(), 1013904223u);
    EXPECT_EQ(vko::random_state(), common);
    // Unsigned arithmetic wraps modulo 2^32, as the generator's step does. The new state is then
    // divided by 2^32 and scaled by the width of the range, here 10, above the lower bound.
    const uint32_t next = 1013904223u * 1664525u + 1013904223u;
    EXPECT_FLOAT_EQ(vko::effects_random(10, 20), 10 + (static_cast<float>(next) / 4294967296.0f) * 10);
    EXPECT_EQ(vko::effects_random_state(), next);
}

TEST(EffectsRandom, ConcurrentDrawsEachTakeAStep)
{
    // From 0, a run of n steps visits n different states; threads drawing at
    // once must together consume exactly that run.
    vko::set_effects_random_state(0);
    constexpr int threads = 8;
    constexpr int draws = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([] {
            for (int i = 0; i < draws; ++i)
                vko::effects_random(0, 1);
        });
    for (std::thread &w : workers)
        w.join();
    // Replays the 16000 steps in one thread. Which thread took which step does not matter, because
    // a step depends on the state alone; two draws from one state would leave the result short of
    // this value.
    uint32_t expected = 0;
    for (int i = 0; i < threads * draws; ++i)
        expected = expected * 1664525u + 1013904223u;
    EXPECT_EQ(vko::effects_random_state(), expected);
}

} // namespace
