/*
 * Tests the particle curves and the flip-book offsets. The helpers build an operator element in
 * memory, read_keys turns it into a controller, and the tests sample that controller or compare
 * the text of the error raised. Random curves come from a reference tool and skip the XML, going
 * straight to set_keys. The flip-book cases look at the keys that build_flipbook_keys leaves in
 * its target.
 */
#include "particlesystem/keys.h"

#include "particlesystem/particlesystem.h"
#include "tests/support/errortext.h"
#include "tests/support/referencetool.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using effects_tng::SimpleLinearController;
using vko::idstring;
using vko::testing::message_of;

// Spelled out, since the constant in keys.cpp is private to that file; a change to the message
// prefix there must show up here.
const std::string SOURCE = "engine/application/source/particlesystem/particlesystem:";

std::unique_ptr<vko::XMLNode> element(const char *name, std::vector<std::pair<const char *, const char *>> attributes)
{
    auto node = std::make_unique<vko::XMLNode>();
    node->make_element(idstring(name));
    for (const auto &[key, value] : attributes)
        node->add_parameter(idstring(key), value);
    return node;
}

// An operator element holding a `size_keys` element with these keys; a
// key's null text leaves its attribute out.
struct KeyText {
    const char *t;
    const char *v;
};
std::unique_ptr<vko::XMLNode> operator_with_keys(const char *loop, const std::vector<KeyText> &keys)
{
    auto root = element("billboard", {});
    // An empty keys element under another name comes first, so a lookup that took the first child
    // whatever its name would fail for want of keys.
    root->append_child(element("color_keys", {}));
    auto list = element("size_keys", {});
    if (loop)
        list->add_parameter(idstring("loop"), loop);
    for (const KeyText &k : keys) {
        auto key = element("key", {});
        if (k.t)
            key->add_parameter(idstring("t"), k.t);
        if (k.v)
            key->add_parameter(idstring("v"), k.v);
        list->append_child(std::move(key));
    }
    root->append_child(std::move(list));
    return root;
}

TEST(ParticleCurves, ValuesAtTheEdgesOfTheirKeys)
{
    struct Case {
        const char *name;
        std::vector<KeyText> keys;
        const char *loop;
        std::vector<std::pair<float, float>> samples; // x, expected
    };
    // Looping over times 0 to 1, x = 3.5 lies 2.5 periods past the end, so 3 periods are taken off
    // and 0.5 gives 5. At x = 1 nothing wraps, as only values beyond the last time do, and the
    // last value 10 holds. When all times are equal the period is 0 and the wrap is skipped: x = 0
    // gives the first value, x = 1 and x = 2 the last.
    const Case cases[] = {
        {"one key", {{"2", "5"}}, nullptr, {{-10, 5}, {2, 5}, {3.5f, 5}}},
        {"one key looping", {{"2", "5"}}, "true", {{-10, 5}, {2, 5}, {3.5f, 5}}},
        {"sorted", {{"1", "10"}, {"0", "0"}}, nullptr, {{0.5f, 5}, {-1, 0}, {2, 10}, {1, 10}, {0, 0}}},
        {"looping", {{"0", "0"}, {"1", "10"}}, "true", {{1.25f, 2.5f}, {-0.25f, 7.5f}, {1, 10}, {0, 0}, {3.5f, 5}}},
        {"loop needs the text true", {{"0", "0"}, {"1", "10"}}, "yes", {{1.25f, 10}, {-0.25f, 0}}},
        {"equal times take the last", {{"0", "0"}, {"1", "4"}, {"1", "8"}, {"2", "0"}}, nullptr,
         {{1, 8}, {0.5f, 2}, {1.5f, 4}}},
        {"all times equal", {{"1", "3"}, {"1", "6"}}, "true", {{1, 6}, {0, 3}, {2, 6}}},
        {"four keys", {{"3", "0"}, {"0", "0"}, {"1", "2"}, {"2", "-2"}}, nullptr, {{0.5f, 1}, {1.5f, 0}, {2.75f, -0.5f}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimpleLinearController<float> controller;
        // The element tree is freed at the end of this statement, so the samples below also need
        // the controller to hold its own keys.
        effects_tng::read_keys(*operator_with_keys(c.loop, c.keys), idstring("size_keys"), controller);
        for (const auto &[x, expected] : c.samples) {
            SCOPED_TRACE(x);
            const float got = controller.value(x);
            // A division by a zero span between equal times would show up here as infinity or not
            // a number.
            EXPECT_TRUE(std::isfinite(got));
            EXPECT_FLOAT_EQ(got, expected);
        }
    }
}

TEST(ParticleCurves, TwoAndThreeFloatValuesAndTheirErrors)
{
    SimpleLinearController<vko::Vector2> two;
    // The single number "4" stands for (4, 4), so halfway to (2, 6) the value is (3, 5).
    effects_tng::read_keys(*operator_with_keys(nullptr, {{"0", "4"}, {"1", "2 6"}}), idstring("size_keys"), two);
    EXPECT_EQ(two.value(0).x, 4.0f);
    EXPECT_EQ(two.value(0).y, 4.0f);
    EXPECT_EQ(two.value(0.5f).x, 3.0f);
    EXPECT_EQ(two.value(0.5f).y, 5.0f);
    SimpleLinearController<vko::Vector3> three;
    effects_tng::read_keys(*operator_with_keys(nullptr, {{"0", "1 2 3"}, {"2", "3 4"}}), idstring("size_keys"),
                           three);
    // x = 1 is halfway between the times 0 and 2, so each component is the mean of the two keys: z
    // is (3 + 0) / 2.
    const vko::Vector3 mid = three.value(1);
    EXPECT_EQ(mid.x, 2.0f);
    EXPECT_EQ(mid.y, 3.0f);
    EXPECT_EQ(mid.z, 1.5f); // the missing third number reads as 0

    struct Failure {
        const char *name;
        const char *keys_name;
        std::vector<KeyText> keys;
        std::string error;
    };
    // Each row breaks one rule. The first asks for a name the operator does not hold, the second
    // has a good key before the one without a time, and the last goes just one key over the limit
    // of four.
    const Failure failures[] = {
        {"no element", "opacity_keys", {{"0", "1"}},
         SOURCE + "312 root Failed finding keys for name opacity_keys"},
        {"no time", "size_keys", {{"0", "1"}, {nullptr, "2"}}, SOURCE + "321 had Missing time for key"},
        {"no value", "size_keys", {{"0", nullptr}}, SOURCE + "322 had Missing value for key"},
        {"no keys", "size_keys", {},
         SOURCE + "351 keys.size() != 0 No keys supplied for simple linear controller"},
        {"five keys", "size_keys", {{"0", "1"}, {"1", "1"}, {"2", "1"}, {"3", "1"}, {"4", "1"}},
         SOURCE + "352 keys.size() <= S Too many keys for simple linear controller"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        SimpleLinearController<float> controller;
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] {
                      effects_tng::read_keys(*operator_with_keys(nullptr, f.keys), idstring(f.keys_name), controller);
                  }),
                  f.error);
    }
}

// numpy.interp on random keys, with the loop's wrap by whole periods.
TEST(ParticleCurves, AgreeWithTheReferenceOnRandomKeys)
{
    // Each line holds the loop flag, the number of keys, a time and a value for each key, then x
    // and the expected result.
    std::istringstream lines(vko::testing::reference_tool_output("curve_reference.py", {"300"}));
    int cases = 0;
    for (std::string line; std::getline(lines, line); ++cases) {
        SCOPED_TRACE(line);
        std::istringstream fields(line);
        int loop = 0;
        size_t n = 0;
        fields >> loop >> n;
        std::vector<SimpleLinearController<float>::Key> keys(n);
        for (auto &key : keys)
            fields >> key.time >> key.value;
        float x = 0;
        double expected = 0;
        fields >> x >> expected;
        // A failed read makes the later ones fail too, so one check after the last field covers
        // the whole line.
        ASSERT_FALSE(fields.fail());
        SimpleLinearController<float> controller;
        // The flag may be set before the keys because set_keys leaves it alone.
        controller.loop = loop != 0;
        controller.set_keys(keys);
        // The controller works in floats and the reference value is read as a double, so they
        // agree only up to rounding.
        EXPECT_NEAR(controller.value(x), expected, 1e-6);
    }
    // Guards against a reference tool that prints fewer lines than asked, which the loop alone
    // would accept.
    EXPECT_EQ(cases, 300);
}

TEST(ParticleFlipbook, OffsetsStepAlongRowsThenChangeRow)
{
    struct Case {
        const char *name;
        vko::Vector2 tile;
        int32_t frames;
        bool loop;
        std::vector<std::pair<float, vko::Vector2>> keys; // the first keys expected
        size_t count;
    };
    // Sixteen frames at 8 a second put the last key at 15 / 8 = 1.875, in the fourth column of the
    // fourth row. A single column makes every step leave the texture, so each frame changes row.
    // The size just above the tolerance leaves a difference of 2 to the -34th, whose quotient is
    // held to 16777216 tiles.
    const Case cases[] = {
        {"four by four",
         {0.25f, 0.25f},
         16,
         true,
         {{0, {0, 0}}, {0.125f, {0.25f, 0}}, {0.25f, {0.5f, 0}}, {0.375f, {0.75f, 0}}, {0.5f, {0, 0.25f}},
          {0.625f, {0.25f, 0.25f}}, {1.875f, {0.75f, 0.75f}}},
         16},
        {"zero width is one column",
         {0, 0.5f},
         3,
         false,
         {{0, {0, 0}}, {0.125f, {0, 0.5f}}, {0.25f, {0, 1.0f}}},
         3},
        {"too wide is one column", {2.0f, 0.5f}, 2, false, {{0, {0, 0}}, {0.125f, {0, 0.5f}}}, 2},
        {"tiles just above the tolerance", {std::nextafter(0.00048828125f, 1.0f), 0.25f}, 2, false,
         {{0, {0, 0}}, {0.125f, {1.0f / 16777216.0f, 0}}}, 2},
        {"no frames", {0.25f, 0.25f}, 0, true, {}, 0},
        {"negative frames", {0.25f, 0.25f}, -3, false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::StepVector2Controller target;
        // Starts as the opposite of what is expected, so the check fails if the flag is not
        // written, also in the cases without frames.
        target.keys.loop = !c.loop;
        // The primary step goes one tile along x and the secondary one tile along y. At 8 frames a
        // second the keys are 0.125 apart.
        effects_tng::build_flipbook_keys(c.tile, {0, 0}, {1, 0}, {0, 1}, c.frames, 8.0f, c.loop, target);
        EXPECT_EQ(target.keys.loop, c.loop);
        const auto &keys = target.keys.keys();
        ASSERT_EQ(keys.size(), c.count);
        for (size_t i = 0; i < c.keys.size(); ++i) {
            // The last expected key is compared with the target's last key and the others by their
            // index, so a case can list the first few and the end: the seventh entry of the four
            // by four case is checked against key 15. With nothing listed the loop does not run,
            // so the size of an empty list is never reduced by one.
            const size_t at = i + 1 == c.keys.size() ? keys.size() - 1 : i;
            SCOPED_TRACE(at);
            EXPECT_FLOAT_EQ(keys[at].time, c.keys[i].first);
            EXPECT_FLOAT_EQ(keys[at].value.x, c.keys[i].second.x);
            EXPECT_FLOAT_EQ(keys[at].value.y, c.keys[i].second.y);
        }
    }
}

} // namespace
