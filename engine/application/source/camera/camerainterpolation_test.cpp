/*
 * Checks how a camera move is smoothed, by share, by distance limit and around a reference point.
 * The two larger tests write each case as a text spec, get the expected points for the whole batch
 * from reference_points, and compare them with what an interpolation loaded from the same
 * attributes returns. The case's index, as "c0", "c1" and so on, is the only link between a spec
 * and its result, so both loops must walk the table in the same order. Other checks use literal
 * numbers, and the warnings are read back from the environment's recorded lines.
 */
#include "camera/camerainterpolation.h"

#include "tests/support/cameracontrollers.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"
#include "veskox/time/timermanager.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using vko::CameraInterpolation;
using vko::Vector3;
using vko::testing::Attributes;
using vko::testing::controller_element;
using vko::testing::text_of;

// At this step a share between 0 and 1 comes out almost unchanged, as the frame factor times 1/30
// is about 1.000001.
constexpr float FRAME = 1.0f / 30.0f;

// Goes through load, so an attribute left out gets its default text just as it would from camera
// data.
CameraInterpolation loaded(const Attributes &attributes)
{
    CameraInterpolation interpolation;
    interpolation.load(*controller_element(attributes));
    return interpolation;
}

class CameraInterpolations : public vko::testing::CameraScriptTest {};

// The share a move takes: a lerp between 0 and 1 scales with the frame by
// a factor a little above 30, others are taken as they are.
TEST_F(CameraInterpolations, LerpScalesWithTheFrame)
{
    struct Case {
        const char *name;
        const char *lerp; // null: the default
        float d;
        float dt;
    };
    // Only values strictly between 0 and 1 are scaled. A lerp of 0.5 over a whole second would be
    // about 15 and is clamped to 1, while 1.5 and -0.5 pass through untouched. With 0.001*d, d at
    // 200 gives 0.2 and is scaled; d at 2000 gives 2 and is not.
    const Case cases[] = {
        {"half at 30 Hz", "0.5", 0, FRAME},
        {"half at 60 Hz", "0.5", 0, 1.0f / 60.0f},
        {"clamped", "0.5", 0, 1.0f},
        {"zero", "0", 0, FRAME},
        {"one", "1", 0, FRAME},
        {"default", nullptr, 0, FRAME},
        {"overshoot", "1.5", 0, FRAME},
        {"negative", "-0.5", 0, FRAME},
        {"in d", "0.001*d", 200, FRAME},
        {"in d large", "0.001*d", 2000, FRAME},
    };
    std::vector<std::string> specs;
    for (const Case &c : cases) {
        // For "0.001*d" stof stops at the asterisk and returns 0.001 without throwing; that number
        // is dropped below in favour of the value at d.
        const float lerp = c.lerp ? std::stof(c.lerp) : 1.0f;
        // The tool takes the expression's value: 0.001*d is that at d.
        const float value = std::string(c.lerp ? c.lerp : "").find('d') != std::string::npos ? 0.001f * c.d : lerp;
        // The id uses the size before this push, so the first spec is c0 and matches index 0 in
        // the loop below.
        specs.push_back(std::string("c") + std::to_string(specs.size()) + " lerp lerp=" + text_of(value) +
                        " dt=" + text_of(c.dt));
    }
    const auto expected = vko::testing::reference_points(specs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        Attributes attributes;
        if (c.lerp)
            attributes.emplace_back("lerp", c.lerp);
        const CameraInterpolation interpolation = loaded(attributes);
        EXPECT_FLOAT_EQ(interpolation.lerp(c.d, c.dt), expected.at("c" + std::to_string(i)).x);
    }
    // Pins the factor itself: with exactly 30 the share would be 0.5, which is too far from
    // 0.5000005 for EXPECT_FLOAT_EQ to accept.
    EXPECT_FLOAT_EQ(loaded({{"lerp", "0.5"}}).lerp(0, FRAME), 0.5000005f);
    EXPECT_NEAR(loaded({{"lerp", "0.5"}}).lerp(0, 1.0f / 60.0f), 0.25f, 1e-6f);
    // A lerp growing with d follows a fast target faster.
    const CameraInterpolation in_d = loaded({{"lerp", "0.001*d"}});
    // At these distances the expression gives 0.01 and 0.1, both inside the scaled range.
    EXPECT_LT(in_d.lerp(10, FRAME), in_d.lerp(100, FRAME));
}

// Moves between two points, per component or around a reference in polar
// coordinates, and pulled back to max_distance.
TEST_F(CameraInterpolations, MovesAgainstTheReference)
{
    // The two spins lie on either side of the seam at π: 6.2 apart as plain numbers, but only
    // about 0.083 the short way.
    const float spin_a = 3.1f, spin_b = -3.1f;
    const Vector3 r(100, -50, 20);
    const Vector3 across_old = r + Vector3(std::cos(spin_a), std::sin(spin_a), 0) * 300.0f;
    const Vector3 across_new = r + Vector3(std::cos(spin_b), std::sin(spin_b), 0.2f) * 300.0f;
    struct Case {
        const char *name;
        const char *kind; // "rectangular" or "polar"
        Vector3 old_point;
        Vector3 new_point;
        const char *lerp;
        const char *max_distance; // null: the default
        float dt;
    };
    // The limit acts on the straight distance from the old point. "rect within max" moves by (3,
    // 4, 0), a length of 5, and is left whole under 10. "polar max 50" would move about 436 and is
    // cut to 50 along the straight line, not along the orbit. A limit of 0 leaves the old point.
    const Case cases[] = {
        {"rect half", "rectangular", {0, 0, 0}, {100, 200, -300}, "0.5", nullptr, FRAME},
        {"rect whole", "rectangular", {1, 2, 3}, {100, 200, -300}, "1", nullptr, FRAME},
        {"rect frozen", "rectangular", {1, 2, 3}, {100, 200, -300}, "0", nullptr, FRAME},
        {"rect overshoot", "rectangular", {1, 2, 3}, {100, 200, -300}, "1.5", nullptr, FRAME},
        {"rect max 0", "rectangular", {1, 2, 3}, {100, 200, -300}, "1", "0", FRAME},
        {"rect max 10", "rectangular", {1, 2, 3}, {100, 200, -300}, "1", "10", FRAME},
        {"rect within max", "rectangular", {1, 2, 3}, {4, 6, 3}, "1", "10", FRAME},
        {"polar quarter", "polar", {400, -50, 20}, {100, 250, 120}, "0.25", nullptr, FRAME},
        {"polar across seam", "polar", across_old, across_new, "0.5", nullptr, FRAME},
        {"polar max 50", "polar", {400, -50, 20}, {100, 250, 120}, "1", "50", FRAME},
        {"polar frozen", "polar", {400, -50, 20}, {100, 250, 120}, "0", nullptr, FRAME},
    };
    std::vector<std::string> specs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        specs.push_back("c" + std::to_string(i) + " " + c.kind + " old=" + text_of(c.old_point) +
                        " new=" + text_of(c.new_point) + " r=" + text_of(r) + " lerp=" + c.lerp +
                        (c.max_distance ? std::string(" max=") + c.max_distance : "") + " dt=" + text_of(c.dt));
    }
    const auto expected = vko::testing::reference_points(specs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        Attributes attributes = {{"lerp", c.lerp}};
        if (c.max_distance)
            attributes.emplace_back("max_distance", c.max_distance);
        const CameraInterpolation interpolation = loaded(attributes);
        // No expression in this table uses d, so 0 is passed for it.
        const Vector3 result = std::string(c.kind) == "rectangular"
                                   ? interpolation.interpolate_rectangular(c.old_point, c.new_point, 0, c.dt)
                                   : interpolation.interpolate_polar(c.old_point, c.new_point, r, 0, c.dt);
        vko::testing::expect_near(result, expected.at("c" + std::to_string(i)));
    }
    // From spin 3.1 to -3.1 the short way: halfway is at ±π, behind R.
    const Vector3 half = loaded({{"lerp", "0.5"}}).interpolate_polar(across_old, across_new, r, 0, FRAME);
    // Blending the raw spins would average 3.1 and -3.1 to 0 and put the point some 300 in front
    // of r on x instead of behind it.
    EXPECT_LT(half.x - r.x, -290.0f);
    EXPECT_NEAR(half.y, r.y, 1.0f);
}

// Negative values are said on WRN, each time, and still used.
TEST_F(CameraInterpolations, NegativeValuesAreWarnedAbout)
{
    struct Case {
        const char *name;
        Attributes attributes;
        std::vector<std::string> lines;
        Vector3 expected;
    };
    const Vector3 old_point(0, 0, 0), new_point(10, 0, 0);
    // With lerp -0.5 the blend is 10 * -0.5 = -5. A limit of -2 is squared to 4 for the test, so
    // the full move of 10 exceeds it and becomes -2 along the direction to the target. With both
    // at -1 the blend of -10 is cut the same way and ends at -1. The lerp line comes first because
    // step checks it first.
    const Case cases[] = {
        {"lerp", {{"lerp", "-0.5"}}, {"WRN|lerp below zero in camera interpolation"}, {-5, 0, 0}},
        {"max_distance",
         {{"max_distance", "-2"}},
         {"WRN|max_distance below zero in camera interpolation"},
         {-2, 0, 0}},
        {"both",
         {{"lerp", "-1"}, {"max_distance", "-1"}},
         {"WRN|lerp below zero in camera interpolation", "WRN|max_distance below zero in camera interpolation"},
         {-1, 0, 0}},
        {"zero is not negative", {{"lerp", "0"}, {"max_distance", "0"}}, {}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CameraInterpolation interpolation = loaded(c.attributes);
        // The second pass shows that a warning is repeated for each move, not given once per
        // interpolation.
        for (int pass = 0; pass < 2; ++pass) {
            // The recorded lines pile up over passes and cases, so only those added after this
            // count are compared.
            const size_t before = environment.lines().size();
            EXPECT_EQ(interpolation.interpolate_rectangular(old_point, new_point, 0, FRAME), c.expected);
            const std::vector<std::string> lines = environment.lines();
            EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.lines);
        }
    }
}

// A script's "lerp" or "max_distance" replaces that expression, compiled
// from the value's text with no place of its own; other keys do nothing.
TEST_F(CameraInterpolations, ScriptsReplaceTheExpressions)
{
    auto element = controller_element({{"lerp", "1"}, {"max_distance", "5"}});
    // Line and file have to be set before load, which copies them beside the compiled expressions.
    element->set_line(12);
    element->set_file(vko::idstring("cameras.xml"));
    CameraInterpolation interpolation;
    interpolation.load(*element);
    EXPECT_EQ(interpolation.lerp_expression().line, 12);
    EXPECT_EQ(interpolation.lerp_expression().file, vko::idstring("cameras.xml"));
    const auto set = [&](const char *key, const char *code) { CameraScriptTest::set(interpolation, key, code); };
    set("lerp", "return '0.25'");
    EXPECT_FLOAT_EQ(interpolation.lerp(0, FRAME), 0.25f * FRAME * 30.000029f);
    EXPECT_EQ(interpolation.lerp_expression().line, -1);
    set("lerp", "return 0.5");  // a number reads as its text
    EXPECT_FLOAT_EQ(interpolation.lerp(0, FRAME), 0.5000005f);
    set("speed", "return '0'");
    // Still the share from 0.5: had the unknown key been taken for lerp, it would be 0 now.
    EXPECT_FLOAT_EQ(interpolation.lerp(0, FRAME), 0.5000005f);
    // Over a full second the share clamps to 1, so the move would be 100; the limit of 5 from the
    // element still holds, as replacing lerp leaves the other expression alone.
    EXPECT_EQ(interpolation.interpolate_rectangular(Vector3(), Vector3(100, 0, 0), 0, 1.0f), Vector3(5, 0, 0));
    set("max_distance", "return '2*d'");
    // The limit is evaluated at the d of this call: 2 * 20 gives 40.
    EXPECT_EQ(interpolation.interpolate_rectangular(Vector3(), Vector3(100, 0, 0), 20, 1.0f), Vector3(40, 0, 0));
    EXPECT_EQ(interpolation.max_distance_expression().line, -1);
}

} // namespace
