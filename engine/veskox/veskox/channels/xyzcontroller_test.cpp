/*
 * Checks the vector and Euler channels that are put together from three float channels. Constant
 * channels supply exact components or angles, and two-key linear channels supply time ranges. The
 * composed channels hold plain pointers to these locals, which therefore have to live as long as
 * the evaluation. Besides the values, the tests pin down what happens with missing channels, the
 * text of the error for a component that is not finite, and agreement with reference rotations.
 */
#include "veskox/channels/xyzcontroller.h"

#include "tests/support/channelreference.h"
#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vko::Vector3;

vko::ConstFloatController constant(float value)
{
    vko::ConstFloatController c;
    c.value = value;
    return c;
}

// A channel whose only use here is its range. The range is set next to the keys because the start
// and end are fields of their own.
vko::LinearFloatController ranged(float start, float end)
{
    vko::LinearFloatController c;
    c.keys.set_keys({{start, 0}, {end, 1}});
    c.keys.start = start;
    c.keys.end = end;
    c.keys.empty = false;
    return c;
}

// Just z has a channel, so 3 becomes 7 while x and y keep the caller's 1 and 2.
TEST(XYZVector3Controller, EachChannelWritesItsComponent)
{
    vko::ConstFloatController z = constant(7);
    vko::XYZVector3Controller channel;
    channel.channels[2] = &z;
    Vector3 v(1, 2, 3);
    channel.evaluate(0, v);
    EXPECT_EQ(v, Vector3(1, 2, 7));
}

TEST(XYZVector3Controller, AComponentThatIsNotFiniteIsAnEngineError)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    vko::ConstFloatController bad_y = constant(inf);
    // Expects the number and expression of the first component that fails. In the second case x is
    // finite, so the check passes over it and stops at y.
    struct Case {
        const char *what;
        Vector3 before;
        vko::FloatController *y;
        const char *check;
    } cases[] = {
        // No x channel, yet the NaN already in x is caught.
        {"NaN in the output", {nan, 0, 0}, nullptr, "engine/veskox/veskox/Controller:532 _finite(val->x) && !_isnan(val->x)"},
        {"an infinite channel", {0, 0, 0}, &bad_y, "engine/veskox/veskox/Controller:533 _finite(val->y) && !_isnan(val->y)"},
        {"z checked last", {0, 0, -inf}, nullptr, "engine/veskox/veskox/Controller:534 _finite(val->z) && !_isnan(val->z)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::XYZVector3Controller channel;
        channel.channels[1] = c.y;
        Vector3 v = c.before;
        const std::string message = vko::testing::message_of<vko::ErrorWithCStack>([&] { channel.evaluate(0, v); });
        // A search for the text that may match at position 0 only, in other words a test that the
        // message starts with it. Whatever follows the expression is not compared.
        EXPECT_EQ(message.rfind(c.check, 0), 0u) << message;
    }
}

TEST(ThreeChannelControllers, TimesSpanTheirChannels)
{
    vko::LinearFloatController early = ranged(-2, 1);
    vko::LinearFloatController late = ranged(0.5f, 4);
    vko::LinearFloatController before_zero = ranged(-3, -1);
    // For the pair of channels, the starts -2 and 0.5 give -2 and the ends 1 and 4 give 4, with
    // the gap between them skipped. The last case is where the two classes differ, as their end
    // times start from different seeds.
    struct Case {
        const char *what;
        vko::FloatController *channels[3];
        float start;
        float xyz_end;
        float euler_end;
    } cases[] = {
        {"none", {nullptr, nullptr, nullptr}, 0, 0, 0},
        {"two", {&early, nullptr, &late}, -2, 4, 4},
        // The Euler channel's end starts from the smallest normal float.
        {"ending before zero", {nullptr, &before_zero, nullptr}, -3, -1, 1.1754944e-38f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::XYZVector3Controller xyz;
        vko::EulerRotationController euler;
        // Both composed channels point at the same float channels, so a difference in their
        // answers can come only from the classes themselves.
        for (int i = 0; i < 3; ++i)
            xyz.channels[i] = euler.channels[i] = c.channels[i];
        EXPECT_EQ(xyz.start_time(), c.start);
        EXPECT_EQ(euler.start_time(), c.start);
        EXPECT_EQ(xyz.end_time(), c.xyz_end);
        EXPECT_EQ(euler.end_time(), c.euler_end);
        EXPECT_FALSE(euler.is_looping());
    }
}

TEST(EulerRotationController, TurnsAboutEachAxis)
{
    const float angle = 0.7f;
    const float c = std::cos(angle), s = std::sin(angle);
    // One angle at a time is 0.7 radians and the others are 0, which leaves a single axis turn.
    // The rows are for row vectors: a turn about x takes the y axis to (0, c, s).
    struct Case {
        const char *what;
        float angles[3];
        float rows[3][3];
    } cases[] = {
        {"first angle: about x", {angle, 0, 0}, {{1, 0, 0}, {0, c, s}, {0, -s, c}}},
        {"second angle: about y", {0, angle, 0}, {{c, 0, -s}, {0, 1, 0}, {s, 0, c}}},
        {"third angle: about z", {0, 0, angle}, {{c, s, 0}, {-s, c, 0}, {0, 0, 1}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        vko::ConstFloatController a = constant(k.angles[0]), b = constant(k.angles[1]), z = constant(k.angles[2]);
        vko::EulerRotationController euler;
        euler.channels[0] = &a;
        euler.channels[1] = &b;
        euler.channels[2] = &z;
        vko::Matrix4 m;
        // A leftover in the translation row, which the evaluation must overwrite with 0.
        m.m[3][0] = 9;
        euler.evaluate_matrix(0, m);
        EXPECT_EQ(m.translation(), Vector3(0, 0, 0));
        for (int r = 0; r < 3; ++r)
            EXPECT_ALL_NEAR(m.row(r), Vector3(k.rows[r][0], k.rows[r][1], k.rows[r][2]), 1e-6f);
        // The quaternion is compared by way of its matrix, so it does not matter which of q and -q
        // comes out.
        vko::GQuat q;
        euler.evaluate(0, q);
        vko::Matrix4 from_q;
        q.to_matrix(from_q);
        EXPECT_ALL_NEAR(from_q, m, 1e-6f);
    }

    // A missing angle channel: nothing is written.
    vko::ConstFloatController a = constant(1);
    vko::EulerRotationController partial;
    // Two of the three angles are present, and that is still not enough for any output. One
    // channel may serve in two places.
    partial.channels[0] = partial.channels[1] = &a;
    vko::GQuat q(3, 3, 3, 3);
    partial.evaluate(0, q);
    EXPECT_EQ(q, vko::GQuat(3, 3, 3, 3));
}

// Random angles against scipy's rotations (float64): the matrix rows and the
// quaternion.
TEST(EulerRotationController, AgreesWithAnIndependentReference)
{
    // Counts the Euler cases, so that data without them cannot pass as agreement.
    int checked = 0;
    for (const vko::testing::ChannelCase &c : vko::testing::channel_reference_cases(200)) {
        if (c.kind != "euler")
            continue;
        SCOPED_TRACE(c.line);
        vko::ConstFloatController angles[3];
        vko::EulerRotationController euler;
        for (int i = 0; i < 3; ++i) {
            // Field 0 of the key is skipped and the three angles are fields 1 to 3, hence a width
            // of 4.
            angles[i].value = static_cast<float>(c.key(0, i + 1, 4));
            euler.channels[i] = &angles[i];
        }
        // The expected values are the nine matrix elements row by row, so row r starts at 3 * r,
        // followed by the quaternion at index 9.
        const double *rows = c.expected(4);
        vko::Matrix4 m;
        euler.evaluate_matrix(0, m);
        for (int r = 0; r < 3; ++r)
            EXPECT_LE(vko::testing::vector_error(m.row(r), rows + 3 * r), 1e-6) << "row " << r;
        vko::GQuat q;
        euler.evaluate(0, q);
        EXPECT_LE(vko::testing::rotation_error(q, rows + 9), 1e-6);
        ++checked;
    }
    EXPECT_EQ(checked, 200);
}

} // namespace
