/*
 * Checks the polar conversions against hand-worked cases, random reference frames and an
 * independent way of reducing spins. Polars pass through as_vector where a tolerance is needed, so
 * the angles must agree in sign and turn and not merely in direction. The checked forms are held
 * to their exact message text, while the unchecked forms must turn bad input into a result that is
 * not nice.
 */
#include "veskox/math/polar.h"

#include "veskox/math/nice.h"
#include "veskox/utility/error.h"
#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using vko::Polar;
using vko::Vector3;

constexpr float PI = 3.1415927f;
constexpr float DEGREE = 0.017453292f;

// A Polar compared component by component.
Vector3 as_vector(const Polar &p) { return {p.r, p.pitch, p.spin}; }

TEST(Polar, FromAndToVectors)
{
    // Straight up and straight down expect spin 0, because atan2(0, 0) is 0. The case (-1, -1, 0)
    // needs the two-argument arctangent: it lies in the third quadrant, at −3π/4.
    const struct {
        Vector3 v;
        Polar p;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0}},
        {{1, 0, 0}, {1, 0, 0}},
        {{0, 1, 0}, {1, 0, PI / 2}},
        {{0, 0, -5}, {5, -PI / 2, 0}},
        {{-1, -1, 0}, {std::sqrt(2.0f), 0, -3 * PI / 4}},
        {{0, 0, 2}, {2, PI / 2, 0}},
    };
    // A nonzero origin shows that it is subtracted on the way in and added on the way back.
    const Vector3 origin(10, -20, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.v.x << ", " << c.v.y << ", " << c.v.z);
        EXPECT_ALL_NEAR(as_vector(vko::rect_to_polar(c.v + origin, origin)), as_vector(c.p), 1e-6f);
        EXPECT_ALL_NEAR(vko::polar_to_rect(c.p, origin), c.v + origin, 1e-5f);
    }
    // Large vectors keep their length: it is taken in double.
    EXPECT_FLOAT_EQ(vko::rect_to_polar({3e20f, 4e20f, 0}, {}).r, 5e20f);
}

// The unchecked forms agree with the checked ones and pass on what is not
// nice instead of raising: NaN, infinity, and offsets whose length is no float.
TEST(Polar, UncheckedFormsPassOnWhatIsNotNice)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Vector3 origin(10, -20, 5);
    for (const Vector3 &v : {Vector3(0, 0, 0), Vector3(3, -4, 12), Vector3(-1, -1, 0), Vector3(3e20f, 4e20f, 0)}) {
        SCOPED_TRACE(::testing::Message() << v.x << ", " << v.y << ", " << v.z);
        const Polar p = vko::rect_to_polar(v + origin, origin);
        EXPECT_EQ(vko::rect_to_polar_unchecked(v + origin, origin), p);
        // Exact equality holds because the checked form runs the same arithmetic about a zero
        // origin and adds the real origin last.
        EXPECT_EQ(vko::polar_to_rect_unchecked(p, origin), vko::polar_to_rect(p, origin));
    }
    // The components of the last point are finite, but its length is about 4.24e38, beyond the
    // largest float of about 3.4e38, so r comes out infinite.
    const struct {
        const char *name;
        Vector3 point;
    } points[] = {{"infinite", {inf, 1, 2}}, {"nan", {1, nan, 2}}, {"too long", {3e38f, 0, 3e38f}}};
    for (const auto &c : points) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(vko::nice(vko::rect_to_polar_unchecked(c.point, Vector3())));
    }
    // The last case has a nice Polar and a nice origin, yet their sum of 6e38 overflows.
    const struct {
        const char *name;
        Polar p;
        Vector3 origin;
    } polars[] = {{"infinite radius", {inf, 0.5f, 0.5f}, {}},
                  {"nan pitch", {1, nan, 0}, {}},
                  {"infinite spin", {1, 0, -inf}, {}},
                  {"past the origin", {3e38f, 0, 0}, {3e38f, 0, 0}}};
    for (const auto &c : polars) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(vko::nice(vko::polar_to_rect_unchecked(c.p, c.origin)));
    }
}

TEST(Polar, ValuesThatAreNotNiceNameThemselves)
{
    const float inf = std::numeric_limits<float>::infinity();
    using Message = std::string;
    // The message shows the offset and not the point: (inf, 1, 2) less (0, 1, 0) prints as (inf ,0
    // ,2).
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { vko::rect_to_polar({inf, 1, 2}, {0, 1, 0}); }),
              Message("utility/polar:77 nice(v) rect_to_polar (inf ,0 ,2)"));
    // The input check passes since each component is finite. The infinite length is caught by the
    // result check, and dividing by it makes the pitch 0.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { vko::rect_to_polar({3e38f, 0, 3e38f}, {}); }),
              Message("utility/polar:90 nice(p) rect_to_polar Polar {inf, 0, 0}"));
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { vko::polar_to_rect({1, -inf, 0.5f}, {}); }),
              Message("utility/polar:106 nice(p) polar_to_rect Polar {1, -inf, 0.5}"));
    // The origin is added after the last check, so an infinite one is passed on without an error.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { vko::polar_to_rect({1, 0, 0}, {inf, 0, 0}); }),
              Message("(nothing raised)"));
}

// The turn-by-turn walk that spin differences were once taken with, for
// spins it can finish.
float walked_difference(float a, float b)
{
    // Steps of 2π no longer change a float as large as 1e30, so this loop would not end there. The
    // random spins below differ by at most 120, about 19 turns.
    while (b - a > PI)
        a += 6.2831855f;
    while (a - b > PI)
        a -= 6.2831855f;
    return a - b;
}

TEST(Polar, SpinDifferenceTakesWholeTurnsAtOnce)
{
    // Exactly ±π is inside the range and stays as it is. 1000 * PI + 1 drops 500 turns and leaves
    // 1; floats near 3142 lie about 2.4e-4 apart, hence the loose tolerance.
    const struct {
        float a, b, expected;
    } cases[] = {
        {350 * DEGREE, 10 * DEGREE, -20 * DEGREE},
        {10 * DEGREE, 350 * DEGREE, 20 * DEGREE},
        {PI, 0, PI},
        {-PI, 0, -PI},
        {0.5f, 0.25f, 0.25f},
        {3 * PI, 0, PI},
        {1000 * PI + 1, 0, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " - " << c.b);
        EXPECT_NEAR(vko::spin_difference(c.a, c.b), c.expected, 2e-4f);
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spin(-60.0f, 60.0f);
    for (int i = 0; i < 10000; ++i) {
        const float a = spin(random), b = spin(random);
        const float d = vko::spin_difference(a, b);
        ASSERT_NEAR(d, walked_difference(a, b), 2e-5f) << a << " " << b;
        ASSERT_TRUE(d >= -PI && d <= PI) << a << " " << b;
    }
    // Spins where a turn no longer changes the float, or no number at all.
    const float inf = std::numeric_limits<float>::infinity();
    // With spacing this coarse no particular angle can be expected, only one inside the range.
    const float huge = vko::spin_difference(1e30f, 0.0f);
    EXPECT_TRUE(huge >= -PI && huge <= PI) << huge;
    EXPECT_TRUE(std::isnan(vko::spin_difference(inf, 0)));
    EXPECT_TRUE(std::isnan(vko::spin_difference(0, -inf)));
    EXPECT_TRUE(std::isnan(vko::spin_difference(std::nanf(""), 0)));
}

TEST(Polar, ReferenceFramesTurnTheWorldAxes)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 1000; ++i) {
        const Vector3 forward(unit(random), unit(random), unit(random));
        const Vector3 up(unit(random), unit(random), unit(random));
        // The radius stays at 0.5 or more, the pitch within ±1.5 (short of π/2) and the spin
        // within ±3 (short of π), so the way back has a single answer.
        const Polar p(1 + unit(random) * 0.5f, unit(random) * 1.5f, unit(random) * 3.0f);
        SCOPED_TRACE(i);
        // The frame: x along forward, z the up left across it, y = z × x.
        const Vector3 x = forward.normalized();
        const Vector3 z = (up - x * dot(x, up)).normalized();
        const Vector3 y = cross(z, x);
        const Vector3 local = vko::polar_to_rect(p, {});
        const Vector3 world = vko::polar_to_rect_with_reference(p, forward, up);
        EXPECT_ALL_NEAR(world, x * local.x + y * local.y + z * local.z, 1e-5f);
        EXPECT_NEAR(world.length(), p.r, 1e-5f);
        // And back.
        EXPECT_ALL_NEAR(as_vector(vko::rect_to_polar_with_reference(world, forward, up)), as_vector(p), 1e-4f);
    }
    // Forward x and up z are the world's own axes.
    const Polar p(3, 0.3f, -2.0f);
    // Both vectors normalise to exact unit axes, so the results can be compared without a
    // tolerance.
    EXPECT_EQ(vko::polar_to_rect_with_reference(p, {4, 0, 0}, {0, 0, 2}), vko::polar_to_rect(p, {}));
    // A zero forward gives zero; an up along forward still gives a frame.
    EXPECT_EQ(vko::polar_to_rect_with_reference(p, {}, {0, 0, 1}), Vector3());
    EXPECT_EQ(vko::rect_to_polar_with_reference({1, 2, 3}, {}, {0, 0, 1}), Polar());
    // Up along forward, against it and zero each leave nothing across forward, so each takes the
    // fallback side.
    for (const Vector3 &up : {Vector3(0, 3, 0), Vector3(0, -1, 0), Vector3()}) {
        const Polar q = vko::rect_to_polar_with_reference({1, 2, 3}, {0, 1, 0}, up);
        EXPECT_NEAR(q.r, std::sqrt(14.0f), 1e-5f);
        // The fallback side is not pinned down. The point is off the forward axis, so at least one
        // angle must be nonzero.
        EXPECT_NEAR(q.pitch * q.pitch + q.spin * q.spin > 0 ? 1 : 0, 1, 0);
        // Forward part 2, the rest across it.
        EXPECT_NEAR(std::cos(q.pitch) * std::cos(q.spin) * q.r, 2.0f, 1e-5f);
    }
}

} // namespace
