/*
 * Runs short Lua snippets against the script table "math" and compares the returned text, so a
 * number's printed form is checked along with its value. The scripts' own generator is replayed
 * beside a C++ copy of its formula, while functions that draw from the engine's generator are
 * checked by how far they move its state. Where an exact sequence or state matters, the test sets
 * the seed first, because both generators keep their state between calls.
 */
#include "veskox/script/scriptmath.h"

#include "veskox/utility/random.h"
#include "tests/support/mathscripts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

using MathLibrary = vko::testing::MathScriptTest;

// Halves round towards positive infinity: 2.5 gives 3 but -2.5 gives -2. Arguments outside -1 to 1
// act as the nearest end, so acos(2) is 0 and asin(-3) is -90 instead of NaN.
TEST_F(MathLibrary, DegreesRoundingAndLimits)
{
    // Joined results are read piece by piece: "1-1000" is 1, -1, 0, 0, 0, where NaN and a string
    // both have sign 0. The last 0 of "3020" is clamp(2, 3, 0): with crossed bounds the upper one
    // wins.
    expect_results({
        {"return num(math.cos(90)) .. ' ' .. num(math.sin(30)) .. ' ' .. num(math.tan(45)) .. ' ' .. "
         "num(math.cos(180))",
         "0.0000 0.5000 1.0000 -1.0000"},
        {"return math.atan2(1, 0) .. ' ' .. num(math.atan2(0, -1)) .. ' ' .. num(math.atan2(-1, -1))",
         "90 180.0000 -135.0000"},
        {"return num(math.atan(1)) .. ' ' .. num(math.atan(-1e30))", "45.0000 -90.0000"},
        {"return math.acos(2) .. ' ' .. math.asin(-3) .. ' ' .. num(math.acos(0.5)) .. ' ' .. num(math.acos(-1))",
         "0 -90 60.0000 180.0000"},
        {"return math.round(2.5) .. ' ' .. math.round(-2.5) .. ' ' .. math.round(0.49) .. ' ' .. math.round(-0.51)",
         "3 -2 0 -1"},
        {"return math.sign(3) .. math.sign(-0.5) .. math.sign(0) .. math.sign(0 / 0) .. math.sign('x')", "1-1000"},
        {"return math.clamp(5, 0, 3) .. math.clamp(-5, 0, 3) .. math.clamp(2, 0, 3) .. math.clamp(2, 3, 0)", "3020"},
        // The standard functions without replacement are still there.
        {"return math.floor(2.7) .. math.abs(-3) .. math.max(1, 4)", "234"},
        {"return math.dot(Vector3(1, 2, 3), Vector3(4, -5, 6)) .. "
         "tostring(math.cross(Vector3(1, 0, 0), Vector3(0, 1, 0)))",
         "12Vector3(0, 0, 1)"},
    });
}

TEST_F(MathLibrary, Stepping)
{
    // (3, 4, 0) lies exactly 5 from the origin, so a step of 5 covers the case where distance and
    // step are equal. Two equal points give no direction to normalize and must still yield a
    // vector without NaN.
    expect_results({
        {"return math.step(1, 10, 3) .. ' ' .. math.step(10, 1, 3) .. ' ' .. math.step(9, 10, 3) .. ' ' .. "
         "math.step(2, 1, 3)",
         "4 7 10 1"},
        {"return tostring(math.step(Vector3(), Vector3(10, 0, 0), 3))", "Vector3(3, 0, 0)"},
        // Near enough: the target itself, the same userdata.
        {"local to = Vector3(10, 0, 0) local r = math.step(Vector3(), to, 20) return tostring(rawequal(r, to))",
         "true"},
        {"local to = Vector3(3, 4, 0) return tostring(rawequal(math.step(Vector3(), to, 5), to))", "true"},
        {"return tostring(math.step(Vector3(), Vector3(), 0))", "Vector3(0, 0, 0)"},
    });
    // Checked before the bad calls, so the two lines counted below can come only from them.
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("ERR|[Math]"), 0u);
    // Anything else logs one line and gives nil.
    EXPECT_EQ(run("return tostring(math.step('a', 1, 3)) .. tostring(math.step(Vector3(), 1, 3))"), "nilnil");
    const std::string line = "ERR|[Math] step() function can only be used with vectors and numbers.";
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(line), 2u);
}

// Distance is to the segment, so (3, 0, 0) is measured from the end (1, 0, 0) and gives 2.
// Intersection extends both pairs to endless lines: the one through (2, 2, 0) meets x = 4 at (4,
// 4, 0).
TEST_F(MathLibrary, Geometry)
{
    expect_results({
        {"local a, b = Vector3(-1, 0, 0), Vector3(1, 0, 0) return math.distance_to_segment(Vector3(0, 5, 0), a, b) .. "
         "' ' .. math.distance_to_segment(Vector3(3, 0, 0), a, b) .. ' ' .. "
         "math.distance_to_segment(Vector3(-4, 4, 0), a, b)",
         "5 2 5"},
        {"local a = Vector3(1, 1, 1) return math.distance_to_segment(Vector3(1, 4, 5), a, a)", "5"},
        {"return tostring(math.line_intersection(Vector3(), Vector3(1, 0, 0), Vector3(0, 0, 2), Vector3(0, 1, 2)))",
         "Vector3(0, 0, 1)"},
        {"return near(math.line_intersection(Vector3(0, 0, 0), Vector3(2, 2, 0), Vector3(4, 0, 0), Vector3(4, 1, 0)))",
         "4.0000 4.0000 0.0000"},
        {"return tostring(math.line_intersection(Vector3(), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(5, 1, 0)))",
         "Vector3(0, 0, 0)"},
        {"return tostring(math.line_intersection(Vector3(), Vector3(), Vector3(1, 1, 1), Vector3(1, 1, 1)))",
         "Vector3(0.5, 0.5, 0.5)"},
        {"return tostring(math.string_is_good_vector('1 2 3')) .. tostring(math.string_is_good_vector('1 2')) .. "
         "tostring(math.string_is_good_vector(' -1.5e1 2 3 4')) .. tostring(math.string_is_good_vector({}))",
         "truefalsetruefalse"},
        {"return tostring(math.string_to_vector('1 2')) .. tostring(math.string_to_vector('x 1 2')) .. "
         "tostring(math.string_to_vector('1.5 -2 3junk'))",
         "Vector3(1, 2, 0)Vector3(0, 0, 0)Vector3(1.5, -2, 3)"},
        {"return tostring(math.nice(nil)) .. tostring(math.nice('x')) .. tostring(math.nice({})) .. "
         "tostring(math.nice(1e30)) .. tostring(math.nice(1 / 0)) .. tostring(math.nice(0 / 0))",
         "truetruetruetruefalsefalse"},
        {"return tostring(math.nice(Vector3(1, 2, 3))) .. tostring(math.nice(Vector3(1, 0 / 0, 3))) .. "
         "tostring(math.nice(Polar(1, 2, 3))) .. tostring(math.nice(Polar(1, 2, 3) * (1 / 0))) .. "
         "tostring(math.nice(Rotation())) .. tostring(math.nice(Rotation(Vector3(0, 0, 1), 1 / 0))) .. "
         "tostring(math.nice(Color(1 / 0, 0, 0)))",
         "truefalsetruefalsetruefalsetrue"},
    });
}

TEST_F(MathLibrary, FormatFloatIsPrintfWithThePointKept)
{
    expect_results({
        {"return math.format_float(3.14159, 2)", "3.14"},
        {"return math.format_float(2, 0)", "2."},
    });
    // The largest value has 39 digits before the point, so with 60 decimals its text takes 100
    // characters and fits the buffer.
    const float values[] = {0.0f, -0.0f, 2.0f, 3.14159f, -1234.5678f, 1e-7f, 123456789.0f, 3e38f, 0.1f, 1.0f / 3.0f,
                            INFINITY, -INFINITY};
    // printf treats a negative precision as none given, which means 6 digits, so -1 and -7 must
    // both format that way.
    const int digits[] = {0, 1, 2, 5, 9, 20, 60, -1, -7};
    for (const float value : values) {
        for (const int n : digits) {
            char number[64];
            std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value));
            SCOPED_TRACE(std::string(number) + " with " + std::to_string(n));
            char expected[512];
            std::snprintf(expected, sizeof expected, "%#.*f", n, static_cast<double>(value));
            lua_State *L = state();
            lua_getglobal(L, "math");
            lua_getfield(L, -1, "format_float");
            lua_pushnumber(L, value);
            lua_pushnumber(L, static_cast<lua_Number>(n));
            lua_call(L, 2, 1);
            EXPECT_EQ(std::string(lua_tostring(L, -1)), expected);
            // The call left one result in place of the function and its arguments, so the text and
            // the math table are popped. The text was copied first, since Lua may free it
            // afterwards.
            lua_pop(L, 2);
        }
    }
    // A float has no digits past its 149th: more are not written.
    EXPECT_EQ(run("return #math.format_float(1, 2 ^ 31)"), "1002");
    // The 1002 characters above are the 1, the point and 1000 decimals: digit counts are capped at
    // 1000, even for 2 ^ 31, which does not fit a 32-bit int.
    EXPECT_EQ(run("return math.format_float(1.5, 1e9):sub(1, 8)"), "1.500000");
}

// The scripts' generator: state × 1664525 + 1013904223 before each draw.
struct ReferenceGenerator {
    uint32_t state;
    double draw()
    {
        // The state wraps modulo 2^32 and steps before the division, so seed 0 moves to 1013904223
        // and first gives about 0.236068.
        state = state * 1664525u + 1013904223u;
        return state / 4294967296.0;
    }
};

// Narrows to float first because Lua numbers are floats here; nine significant digits tell any two
// floats apart.
std::string text_of(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(value)));
    return text;
}

TEST_F(MathLibrary, SeededRandomFollowsTheGenerator)
{
    const char *sequence = "local t = {}\n"
                           "for i = 1, 50 do\n"
                           "  t[#t + 1] = string.format('%.9g', math.random())\n"
                           "  t[#t + 1] = string.format('%.9g', math.random(10))\n"
                           "  t[#t + 1] = string.format('%.9g', math.random(-3, 3))\n"
                           "  t[#t + 1] = string.format('%.9g', math.random(1000000))\n"
                           "  t[#t + 1] = string.format('%.9g', math.random(5, nil))\n"
                           "end\n"
                           "return table.concat(t, ' ')";
    // -1 becomes 4294967295 and 4000000000 lies beyond the signed 32-bit range, so both check that
    // seeds are taken modulo 2^32.
    for (const int64_t seed : {int64_t(12345), int64_t(0), int64_t(-1), int64_t(4000000000)}) {
        SCOPED_TRACE(seed);
        ReferenceGenerator reference{static_cast<uint32_t>(seed)};
        std::string expected;
        // The draws must follow the snippet's order, or later values shift. The fifth has the
        // factor 0 - 5 + 1 = -4, so its results run from 5 down to 1.
        for (int i = 0; i < 50; ++i) {
            expected += text_of(reference.draw()) + " ";
            // With seed 0 the second draw is about 0.27857, so 0.27857 * 10 + 1 = 3.7857 and the
            // result is 3.
            expected += text_of(std::floor(reference.draw() * 10 + 1)) + " ";
            // The factor counts the whole numbers in the range, 3 - (-3) + 1 = 7.
            expected += text_of(std::floor(reference.draw() * 7 - 3)) + " ";
            expected += text_of(std::floor(reference.draw() * 1000000 + 1)) + " ";
            // A nil second argument counts: random(5, 0).
            expected += text_of(std::floor(reference.draw() * -4 + 5)) + (i < 49 ? " " : "");
        }
        run("math.randomseed(" + std::to_string(seed) + ")");
        EXPECT_EQ(run(sequence), expected);
        // The same seed gives the same sequence again.
        run("math.randomseed(" + std::to_string(seed) + ")");
        EXPECT_EQ(run(sequence), expected);
    }
    // Seed 1256889984 moves the state to 4294967263, 33 short of 2^32. Floats just below 1 are 256
    // / 2^32 apart, so plain rounding would turn that draw into 1, which the range excludes.
    expect_results({
        {"for i = 1, 1000 do if math.random(5, 5) ~= 5 or math.random(1) ~= 1 then return 'no' end end return 'yes'",
         "yes"},
        {"for i = 1, 1000 do local r = math.random() if r < 0 or r >= 1 then return r end end return 'inside'",
         "inside"},
        // The one seed whose next draw is within a float's rounding of 1.
        {"math.randomseed(1256889984) return math.random() < 1", "true"},
        {"math.randomseed(1) local a = math.random() math.randomseed() local b = math.random() "
         "math.randomseed() return a ~= b and b ~= math.random()",
         "true"},
        {"return select('#', math.randomseed(3))", "0"},
    });
}

// With a spread of 20 the axis may tilt by up to 20 degrees: the widest of 500 tilts must pass 15,
// which shows that the spread is used, and 20.01 leaves room for float error.
TEST_F(MathLibrary, RandomRotations)
{
    // The main axis is the given one; the other two are a random turn about it.
    expect_results({
        {"for i = 1, 200 do if near(math.random_rotation_z(Vector3(0, 0, 1)):z()) ~= '0.0000 0.0000 1.0000' then "
         "return 'off' end end return 'z'",
         "z"},
        {"local v = Vector3(1, 2, 3):normalized() for i = 1, 200 do\n"
         "  if near(math.random_rotation_x(v):x()) ~= near(v) or near(math.random_rotation_y(v, nil):y()) ~= near(v) "
         "then return 'off' end\n"
         "end return 'xy'",
         "xy"},
        {"local v = Vector3(0, 1, 0) local widest = 0 for i = 1, 500 do\n"
         "  local r = math.random_rotation_y(v, 20)\n"
         "  widest = math.max(widest, v:angle(r:y()))\n"
         "  if math.abs(r:x():dot(r:y())) > 1e-4 or math.abs(r:z():length() - 1) > 1e-4 then return 'skewed' end\n"
         "end return widest > 15 and widest <= 20.01",
         "true"},
    });
    // One draw of the engine's random state without spread, three with.
    for (const auto &[code, draws] : {std::pair<const char *, int>{"math.random_rotation_x(Vector3(1, 0, 0))", 1},
                                      {"math.random_rotation_z(Vector3(1, 0, 0), 0)", 1},
                                      {"math.random_rotation_z(Vector3(1, 0, 0), 30)", 3}}) {
        SCOPED_TRACE(code);
        // Both runs start from the same state, so equal end states show an equal number of draws.
        // A spread of 0 must not spend the two extra ones.
        vko::set_random_state(99);
        for (int i = 0; i < draws; ++i)
            vko::random_float();
        const uint32_t expected = vko::random_state();
        vko::set_random_state(99);
        run(code);
        EXPECT_EQ(vko::random_state(), expected);
    }
    // A Rotation is userdata too, so the argument check has to look at the kind of userdata, not
    // just the Lua type.
    EXPECT_NE(error_of("math.random_rotation_x(Rotation())").find("(Vector3 expected, got userdata)"),
              std::string::npos);
}

// The first input gives the fields distinct nonzero values, so a changed order, width or byte
// order shows in the digest.
TEST_F(MathLibrary, CryptrandHashesItsInputsInOrder)
{
    // Digests of "crypt" and the little-endian inputs, made with another MD5.
    EXPECT_EQ(vko::script::crypt_hash({0x12345678, 0x0102030405060708, -5, 1.5f, 7}), 0xd34e569fu);
    EXPECT_EQ(vko::script::crypt_hash({0, 0, 0, 0.0f, 1}), 0xe40518d7u);

    // Each value takes one step of the engine's random state.
    vko::set_random_state(5);
    vko::random_float();
    const uint32_t one_step = vko::random_state();
    vko::set_random_state(5);
    const uint32_t first = vko::script::cryptrand();
    EXPECT_EQ(vko::random_state(), one_step);
    // The call count and the engine state both move between two values, so the hashed bytes differ
    // even if the clocks have not advanced.
    EXPECT_NE(vko::script::cryptrand(), first);
    EXPECT_EQ(run("for i = 1, 100 do local c = math.cryptrand() if c < 0 or c > 1 then return c end end return 'unit'"),
              "unit");
}

} // namespace
