/*
 * Flattens each side to a vector of floats, then compares the two vectors element by element, so a
 * Matrix4 can be checked against a plain float[4][4] of the same order. The macro passes both
 * expressions through gtest's predicate formatter, which hands all_near their source text for the
 * failure message. A new type joins in by gaining its own components overload.
 */
#pragma once

// Tolerance comparisons of the engine's math types for unit tests:
// EXPECT_ALL_NEAR(actual, expected, tolerance) compares every component,
// with the math types or plain float arrays (a matrix as float[4][4]) on
// either side.

#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector2.h"
#include "veskox/math/vector3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace vko::test {

inline std::vector<float> components(const Vector2 &v) { return {v.x, v.y}; }
inline std::vector<float> components(const Vector3 &v) { return {v.x, v.y, v.z}; }
inline std::vector<float> components(const GQuat &q) { return {q.x, q.y, q.z, q.w}; }
// Reads the matrix as sixteen consecutive floats, row by row, which is also the order the
// two-dimensional array overload gives.
inline std::vector<float> components(const Matrix4 &m) { return {&m.m[0][0], &m.m[0][0] + 16}; }
template <size_t N> std::vector<float> components(const float (&a)[N]) { return {a, a + N}; }
template <size_t R, size_t C> std::vector<float> components(const float (&a)[R][C])
{
    return {&a[0][0], &a[0][0] + R * C};
}

inline Matrix4 matrix_from(const float (&rows)[4][4])
{
    Matrix4 m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[r][c] = rows[r][c];
    return m;
}

inline std::string describe(const std::vector<float> &v)
{
    std::ostringstream s;
    // Nine significant digits tell any two different floats apart, so a tiny mismatch still shows
    // in the message.
    s.precision(9);
    s << "(";
    for (size_t i = 0; i < v.size(); ++i)
        s << (i ? ", " : "") << v[i];
    s << ")";
    return s.str();
}

template <class A, class B>
::testing::AssertionResult all_near(const char *actual_text, const char *expected_text, const char *,
                                    const A &actual, const B &expected, float tolerance)
{
    const std::vector<float> a = components(actual);
    const std::vector<float> e = components(expected);
    bool same = a.size() == e.size();
    // A size mismatch leaves same false and skips the loop, which keeps e[i] in range. A NaN on
    // either side fails, because no comparison with NaN holds; so do two equal infinities, whose
    // difference is NaN.
    for (size_t i = 0; same && i < a.size(); ++i)
        same = std::fabs(a[i] - e[i]) <= tolerance;
    if (same)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual_text << " = " << describe(a) << "\n  expected " << expected_text
                                         << " = " << describe(e) << " within " << tolerance;
}

} // namespace vko::test

#define EXPECT_ALL_NEAR(actual, expected, tolerance) \
    EXPECT_PRED_FORMAT3(::vko::test::all_near, actual, expected, tolerance)
