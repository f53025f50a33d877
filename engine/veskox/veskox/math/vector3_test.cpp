/*
 * Pins down the edge cases of normalising, of choosing a perpendicular and of the text form of
 * Vector3. The first two tests run tables of input and expected result, naming the failing row
 * through the stream operator that the third one checks.
 */
#include "veskox/math/vector3.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <iomanip>
#include <sstream>

namespace {

using vko::Vector3;

TEST(Vector3, NormalizedTakesTheLengthInDoublePrecision)
{
    const struct {
        Vector3 v;
        Vector3 expected;
    } cases[] = {
        {{3, 0, 4}, {0.6f, 0, 0.8f}},
        {{0.00005f, 0, 0}, {0, 0, 0}},        // shorter than 0.0001
        {{0.00011f, 0, 0}, {1, 0, 0}},        // not shorter
        {{1e20f, 0, 0}, {1, 0, 0}},           // the float square would overflow
        {{FLT_MAX, FLT_MAX, 0}, {0.70710677f, 0.70710677f, 0}},
        {{1e-20f, 0, 0}, {0, 0, 0}},
        {{0, 0, 0}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.v);
        const Vector3 n = c.v.normalized();
        EXPECT_FLOAT_EQ(n.x, c.expected.x);
        EXPECT_FLOAT_EQ(n.y, c.expected.y);
        EXPECT_FLOAT_EQ(n.z, c.expected.z);
    }
    EXPECT_FLOAT_EQ(Vector3(1e20f, 0, 0).length(), 1e20f);
    // The squares 9e-40 and 16e-40 lie below the normal float range and would lose digits there;
    // in double their root comes out as 5e-20.
    EXPECT_FLOAT_EQ(Vector3(3e-20f, 0, 4e-20f).length(), 5e-20f);
}

TEST(Vector3, PerpendicularDropsTheSmallestComponent)
{
    const struct {
        Vector3 v;
        Vector3 expected;
    } cases[] = {
        {{1, 2, 3}, {0, 3, -2}},    // |x| <= |y|, |z| >= |x|
        {{2, 3, 1}, {-3, 2, 0}},    // |x| <= |y|, |z| < |x|
        {{3, 1, 2}, {2, 0, -3}},    // |y| < |x|, |z| >= |y|
        {{3, -2, 1}, {-2, -3, 0}},  // |y| < |x|, |z| < |y|
        {{1, 1, 1}, {0, 1, -1}},    // ties take the first rows
        {{0, 0, 0}, {0, 0, 0}},
        {{-5, 0, 0}, {0, 0, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.v);
        const Vector3 p = c.v.perpendicular();
        EXPECT_EQ(p, c.expected);
        // Exact comparison holds because the two products cancel: for {2, 3, 1} they are -6 and 6.
        EXPECT_EQ(vko::dot(p, c.v), 0.0f);
    }
}

TEST(Vector3, EngineTextFollowsTheStreamFormat)
{
    std::ostringstream general;
    // At the default six digits 123456 stays plain while 1e7 needs an exponent, which is written
    // with three digits.
    general << Vector3(1, 0.5f, -2) << Vector3(1e7f, 1e-5f, 123456);
    EXPECT_EQ(general.str(), "(1 ,0.5 ,-2)(1e+007 ,1e-005 ,123456)");
    std::ostringstream fixed;
    fixed << std::fixed << std::setprecision(2) << Vector3(1, 0.5f, -2);
    EXPECT_EQ(fixed.str(), "(1.00 ,0.50 ,-2.00)");
    std::ostringstream precise;
    precise << std::setprecision(9) << Vector3(0.1f, 0, 0);
    EXPECT_EQ(precise.str(), "(0.100000001 ,0 ,0)");
}

} // namespace
