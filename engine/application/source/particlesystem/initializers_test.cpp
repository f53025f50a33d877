// The box random initializers: their settings and messages, and the draws
// they take from the operators' shared random numbers, checked against an
// independent computation of the generator.

#include "particlesystem/initializers.h"

#include "particlesystem/randomunit.h"
#include "tests/support/errortext.h"
#include "tests/support/referencetool.h"
#include "veskox/config/node.h"
#include "veskox/utility/effectsrandom.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace effects_tng;
using vko::idstring;
using vko::testing::message_of;

// An initializer stack of one element of the kind with these attributes.
vko::Node element_stack(const char *kind, const std::vector<std::pair<const char *, const char *>> &attributes)
{
    vko::Node stack(idstring("initializerstack"), false);
    vko::Node &element = stack.make_child(idstring(kind));
    // An attribute missing from the list is never set on the element, which is how the cases for
    // missing settings are made.
    for (const auto &[key, value] : attributes)
        element.set_parameter(idstring(key), std::string(value));
    return stack;
}

// Runs the initializer over count records holding only its one channel.
std::vector<Vec4> run(const Initializer &initializer, int32_t count, const EffectTransform &transform)
{
    std::vector<Vec4> records(static_cast<size_t>(count));
    // The one channel starts at byte 0 of each record and the stride is a whole Vec4, so the
    // initializer writes straight into the vector.
    const int32_t offsets[] = {0};
    const int32_t indices[] = {0};
    // The initializer moves this pointer on through i_it_ptr as it takes its channel, so it has to
    // be a variable that outlives the call.
    const int32_t *cursor = indices;
    InitializerContext context;
    context.particles = {reinterpret_cast<uint8_t *>(records.data()), count, int32_t(sizeof(Vec4)), offsets};
    context.i_it_ptr = &cursor;
    context.transform = transform;
    initializer.initialize(context);
    // One channel declared means one index taken. A kind that took more or fewer would shift the
    // channels of whatever runs after it in the same stack.
    EXPECT_EQ(cursor, indices + 1);
    return records;
}

// The random state is shared by the whole process. Each test sets its own seed, so the state found
// at the start is put back afterwards and other tests see no change.
class BoxRandomInitializers : public ::testing::Test {
protected:
    void SetUp() override { saved = vko::effects_random_state(); }
    void TearDown() override { vko::set_effects_random_state(saved); }
    uint32_t saved = 0;
};

TEST_F(BoxRandomInitializers, EachMissingSettingHasItsMessage)
{
    const std::string source = "engine/application/source/particlesystem/initializers:";
    struct Case {
        const char *kind;
        std::vector<std::pair<const char *, const char *>> attributes;
        const char *error; // after the source
    };
    // Each row leaves out one setting, and the last leaves out all three: it expects the message
    // about min, so min is checked before the others.
    const Case cases[] = {
        {"boxrandomposition", {{"max", "1 1 1"}, {"relative", "world"}}, "41 had No min specified for box random position"},
        {"boxrandomposition", {{"min", "0 0 0"}, {"relative", "world"}}, "43 had No max specified for box random position"},
        {"boxrandomposition", {{"min", "0 0 0"}, {"max", "1 1 1"}}, "46 had Missing relative parameter"},
        {"boxrandomvelocity", {{"max", "1 1 1"}, {"relative", "world"}}, "95 had No min specified for box random velocity"},
        {"boxrandomvelocity", {{"min", "0 0 0"}, {"relative", "world"}}, "97 had No max specified for box random velocity"},
        {"boxrandomvelocity", {{"min", "0 0 0"}, {"max", "1 1 1"}}, "100 had Missing relative parameter"},
        {"boxrandomvelocity", {}, "95 had No min specified for box random velocity"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        const vko::Node stack = element_stack(c.kind, c.attributes);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { build_initializer_stack(stack, MoldContext{}); }),
                  source + c.error);
    }
}

TEST_F(BoxRandomInitializers, BoxesFollowTheEffectWhenRelative)
{
    EffectTransform turned; // a quarter turn about z: x becomes y
    turned.rotation = vko::Matrix4({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, 0});
    turned.position = {10, 20, 30, 0};
    turned.velocity = {1, 2, 3, 0};
    struct Case {
        const char *kind;
        const char *relative;
        Vec4 expected;
    };
    // With min equal to max the point is (2, 0, 0) whatever is drawn. In the world it is only
    // added: 10 + 2 gives x = 12. Relative, x times the first row (0, 1, 0) turns it into y, so 20
    // + 2 gives y = 22. "Effect" with a capital does not match and counts as world.
    const Case cases[] = {
        {"boxrandomposition", "world", {12, 20, 30, 0}},
        {"boxrandomposition", "effect", {10, 22, 30, 1}}, // row 3 of the rotation adds its 1
        {"boxrandomposition", "Effect", {12, 20, 30, 0}},
        {"boxrandomvelocity", "world", {3, 2, 3, 0}},
        {"boxrandomvelocity", "effect", {1, 4, 3, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.relative);
        // The stack node is a temporary that is gone after this statement, so the initializer may
        // keep only copies of its settings, as BoxSettings does.
        const std::unique_ptr<Initializer> initializer = build_initializer_stack(
            element_stack(c.kind, {{"min", "2 0 0"}, {"max", "2 0 0"}, {"relative", c.relative}}), MoldContext{});
        // Seeded after the build and right before the run, so that only the draws of the run lie
        // between this state and the one compared below.
        vko::set_effects_random_state(7);
        const std::vector<Vec4> values = run(*initializer, 2, turned);
        for (const Vec4 &value : values)
            EXPECT_EQ(value, c.expected);
        // Two particles at three draws each make the six steps from 7. Skipping draws for a box
        // without extent would keep the values right but shift every later draw.
        EXPECT_EQ(vko::effects_random_state(), [] {
            uint32_t state = 7;
            for (int draw = 0; draw < 6; ++draw)
                state = state * 1664525u + 1013904223u;
            return state;
        }()) << "three draws a particle, also when min equals max";
    }
}

// Every value bit for bit as the independent generator computes it, z drawn
// first.
TEST_F(BoxRandomInitializers, DrawsAreTheGeneratorsBitForBit)
{
    const int32_t count = 50;
    // The arguments are the seed, the number of particles, then the minimum and the maximum as x,
    // y, z, the same box that the element below describes.
    std::istringstream lines(vko::testing::reference_tool_output(
        "effects_random_reference.py", {"12345", std::to_string(count), "-1", "0", "10", "1", "2", "20"}));
    const std::unique_ptr<Initializer> initializer = build_initializer_stack(
        element_stack("boxrandomposition", {{"min", "-1 0 10"}, {"max", "1 2 20"}, {"relative", "world"}}),
        MoldContext{});
    vko::set_effects_random_state(12345);
    const std::vector<Vec4> values = run(*initializer, count, EffectTransform{});
    int32_t particle = 0;
    for (std::string line; std::getline(lines, line); ++particle) {
        SCOPED_TRACE(line);
        ASSERT_LT(particle, count);
        std::istringstream fields(line);
        uint64_t state = 0;
        float x = 0, y = 0, z = 0;
        fields >> state >> x >> y >> z;
        ASSERT_FALSE(fields.fail());
        EXPECT_EQ(values[size_t(particle)], (Vec4{x, y, z, 0}));
        // The run has drawn all its particles before any line is compared, so only the state on
        // the last line can match the current one.
        if (particle == count - 1) {
            EXPECT_EQ(vko::effects_random_state(), state);
        }
    }
    // Without this, reference output that is empty or too short would pass, since the loop would
    // compare too little.
    EXPECT_EQ(particle, count);
}

TEST_F(BoxRandomInitializers, TheFirstDrawComesFromSeedZeroAndIndicesStayBelowTheirCount)
{
    vko::set_effects_random_state(0);
    // From state 0 the product vanishes and the step leaves just the increment, 1013904223, which
    // is then divided by 2 to the 32nd.
    EXPECT_EQ(random_unit(), float(1013904223.0 / 4294967296.0));
    const uint32_t before_largest = 0x26f5b720u; // steps to 0xFFFFFFFF
    vko::set_effects_random_state(before_largest);
    // The fraction 4294967295 / 4294967296 lies closer to 1 than to the float below it, so callers
    // of random_unit must allow for 1 itself.
    EXPECT_EQ(random_unit(), 1.0f) << "as a float the largest state rounds up";
    // With the float 1.0 a count of 1000 would give index 1000, one past the end; at double
    // precision the product stays just below 1000 and is cut to 999.
    for (int32_t count : {1, 3, 1000}) {
        vko::set_effects_random_state(before_largest);
        EXPECT_EQ(random_index(count), count - 1) << "kept at double precision, it picks the last item";
    }
    // An empty list also gets index 0, which names no item, so a caller has to test for empty
    // before using it.
    EXPECT_EQ(random_index(0), 0);
}

// Threads drawing at once take every state of one sequential run, each once.
TEST_F(BoxRandomInitializers, ConcurrentDrawsTakeTheStatesOfOneSequentialRun)
{
    const int threads = 8, draws = 20000;
    vko::set_effects_random_state(99);
    // All inner vectors exist before the first thread starts and each thread appends only to its
    // own, so the test needs no lock that could hide a race in the generator.
    std::vector<std::vector<uint32_t>> taken(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&taken, t] {
            for (int i = 0; i < draws; ++i)
                taken[size_t(t)].push_back(vko::effects_random_step());
        });
    }
    // Reading what the threads took is allowed only once all of them are joined.
    for (std::thread &thread : running)
        thread.join();
    std::vector<uint32_t> all;
    for (const std::vector<uint32_t> &one : taken)
        all.insert(all.end(), one.begin(), one.end());
    std::vector<uint32_t> sequential;
    // The state is stepped before it is stored, so the list starts with the successor of 99 and
    // not with 99, matching what effects_random_step returns.
    for (uint32_t state = 99; sequential.size() < all.size();)
        sequential.push_back(state = state * 1664525u + 1013904223u);
    // Which thread gets which state changes from run to run, so only the sorted lists can be
    // compared. The generator repeats only after 2 to the 32nd steps, so a state taken twice would
    // show as a duplicate with another one missing.
    std::sort(all.begin(), all.end());
    std::sort(sequential.begin(), sequential.end());
    EXPECT_EQ(all, sequential);
    // The final state must lie exactly 160000 steps after 99: a lost update would leave it short.
    EXPECT_EQ(vko::effects_random_state(), [&] {
        uint32_t state = 99;
        for (int i = 0; i < threads * draws; ++i)
            state = state * 1664525u + 1013904223u;
        return state;
    }());
}

} // namespace
