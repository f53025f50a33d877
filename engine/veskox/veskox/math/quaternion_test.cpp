/*
 * Checks the quaternion methods against tables of reference values and against properties the
 * results must have, such as turning given vectors onto others. The tables compare components, so
 * they also pin the sign of each quaternion, although q and −q are the same rotation. Where the
 * sign may differ, the tests compare matrices or the absolute cosine instead. Several cases sit on
 * a branch boundary in the code under test: the 0.95 switch in slerp, the trace and diagonal
 * choices in from_orthonormal_matrix, and zero lengths.
 */
#include "veskox/math/quaternion.h"

#include "veskox/math/matrix4.h"
#include "tests/support/mathcheck.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vko::GQuat;
using vko::Matrix4;
using vko::Vector3;

// The tables store components as x, y, z, w, the order of the constructor.
GQuat quat(const float (&q)[4]) { return {q[0], q[1], q[2], q[3]}; }
Vector3 vec(const float (&v)[3]) { return {v[0], v[1], v[2]}; }

// Expected values from tests/tools/math_reference.py (numpy, float64).
struct SlerpCase {
    float a[4];
    float b[4];
    float t;
    // Carries the sign slerp itself produces; the negated quaternion would fail the comparison.
    float expected[4];
};
const SlerpCase slerp_cases[] = {
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.777909577f, 0.194477394f, 0.388954788f, 0.453596115f}, 0.0f, {0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.777909577f, 0.194477394f, 0.388954788f, 0.453596115f}, 0.25f, {-0.147604927f, 0.228149451f, 0.371299706f, 0.887860983f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.777909577f, 0.194477394f, 0.388954788f, 0.453596115f}, 0.5f, {-0.389199713f, 0.232555467f, 0.40499737f, 0.793989075f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.777909577f, 0.194477394f, 0.388954788f, 0.453596115f}, 1.0f, {-0.777909559f, 0.19447739f, 0.388954779f, 0.453596105f}},
    {{-0.0f, -0.0f, -0.47942555f, 0.87758255f}, {0.192369536f, -0.641231775f, 0.128246367f, 0.731688857f}, 0.0f, {0.0f, 0.0f, -0.47942555f, 0.87758255f}},
    {{-0.0f, -0.0f, -0.47942555f, 0.87758255f}, {0.192369536f, -0.641231775f, 0.128246367f, 0.731688857f}, 0.25f, {0.0556640925f, -0.185546972f, -0.348272609f, 0.917158661f}},
    {{-0.0f, -0.0f, -0.47942555f, 0.87758255f}, {0.192369536f, -0.641231775f, 0.128246367f, 0.731688857f}, 0.5f, {0.108194657f, -0.36064885f, -0.197514174f, 0.90510467f}},
    {{-0.0f, -0.0f, -0.47942555f, 0.87758255f}, {0.192369536f, -0.641231775f, 0.128246367f, 0.731688857f}, 1.0f, {0.19236954f, -0.641231791f, 0.12824637f, 0.731688874f}},
    {{0.0499791689f, 0.0f, 0.0f, 0.998750269f}, {0.997494996f, 0.0f, 0.0f, 0.070737198f}, 0.0f, {0.0499791689f, 0.0f, 0.0f, 0.998750269f}},
    {{0.0499791689f, 0.0f, 0.0f, 0.998750269f}, {0.997494996f, 0.0f, 0.0f, 0.070737198f}, 0.25f, {0.400900886f, 0.0f, 0.0f, 0.916121443f}},
    {{0.0499791689f, 0.0f, 0.0f, 0.998750269f}, {0.997494996f, 0.0f, 0.0f, 0.070737198f}, 0.5f, {0.699716083f, 0.0f, 0.0f, 0.714421039f}},
    {{0.0499791689f, 0.0f, 0.0f, 0.998750269f}, {0.997494996f, 0.0f, 0.0f, 0.070737198f}, 1.0f, {0.997494996f, 0.0f, 0.0f, 0.070737198f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {0.363770455f, -0.0f, -0.72754091f, -0.581683099f}, 0.0f, {0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {0.363770455f, -0.0f, -0.72754091f, -0.581683099f}, 0.25f, {-0.0181948903f, 0.163039698f, 0.443989038f, 0.880886326f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {0.363770455f, -0.0f, -0.72754091f, -0.581683099f}, 0.5f, {-0.139811921f, 0.112063612f, 0.559782879f, 0.80903491f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {0.363770455f, -0.0f, -0.72754091f, -0.581683099f}, 1.0f, {-0.363770462f, 0.0f, 0.727540923f, 0.58168311f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.10407643f, -0.20815286f, -0.312229306f, -0.921060979f}, 0.0f, {0.104076431f, 0.208152862f, 0.312229308f, 0.921060987f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.10407643f, -0.20815286f, -0.312229306f, -0.921060979f}, 0.25f, {0.104076431f, 0.208152862f, 0.312229308f, 0.921060987f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.10407643f, -0.20815286f, -0.312229306f, -0.921060979f}, 0.5f, {0.104076431f, 0.208152862f, 0.312229308f, 0.921060987f}},
    {{0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f}, {-0.10407643f, -0.20815286f, -0.312229306f, -0.921060979f}, 1.0f, {0.104076431f, 0.208152862f, 0.312229308f, 0.921060987f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312249899f, 0.0f, 0.0f, 0.949999988f}, 0.0f, {0.0f, 0.0f, 0.0f, 1.0f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312249899f, 0.0f, 0.0f, 0.949999988f}, 0.25f, {0.0788047656f, 0.0f, 0.0f, 0.996890069f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312249899f, 0.0f, 0.0f, 0.949999988f}, 0.5f, {0.158113883f, 0.0f, 0.0f, 0.987420883f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312249899f, 0.0f, 0.0f, 0.949999988f}, 1.0f, {0.312249903f, 0.0f, 0.0f, 0.949999999f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312553972f, 0.0f, 0.0f, 0.949899971f}, 0.0f, {0.0f, 0.0f, 0.0f, 1.0f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312553972f, 0.0f, 0.0f, 0.949899971f}, 0.25f, {0.0793865104f, 0.0f, 0.0f, 0.996843911f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312553972f, 0.0f, 0.0f, 0.949899971f}, 0.5f, {0.158271919f, 0.0f, 0.0f, 0.987395564f}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.312553972f, 0.0f, 0.0f, 0.949899971f}, 1.0f, {0.312553981f, 0.0f, 0.0f, 0.949899999f}},
};

TEST(GQuat, SlerpAgreesWithReference)
{
    for (const SlerpCase &c : slerp_cases) {
        GQuat q;
        q.slerp(quat(c.a), quat(c.b), c.t);
        EXPECT_ALL_NEAR(q, c.expected, 1e-5f) << "t " << c.t;
    }
}

TEST(GQuat, SlerpEndsAndTheLinearSwitch)
{
    const GQuat a(0.10407643f, 0.20815286f, 0.312229306f, 0.921060979f);
    // The cosine between a and far is about 0.5, so slerp keeps far as it is and takes the sine
    // branch.
    const GQuat far(-0.777909577f, 0.194477394f, 0.388954788f, 0.453596115f);
    GQuat q;
    q.slerp(a, far, 0.0f);
    EXPECT_ALL_NEAR(q, a, 1e-6f);
    q.slerp(a, -far, 1.0f);  // the short arc ends at the negated b
    EXPECT_ALL_NEAR(q, far, 1e-6f);
    for (float t : {0.0f, 0.3f, 0.7f, 1.0f}) {
        // −a is flipped back to a, so the difference in the lerp is zero and t has no effect.
        q.slerp(a, -a, t);
        EXPECT_ALL_NEAR(q, a, 1e-6f) << "q and -q at t " << t;
    }
    // A cosine of exactly 0.95 (as a float) takes the normalised lerp.
    const GQuat one = GQuat::identity();
    const GQuat b(0.312249899f, 0, 0, 0.95f);
    // The switch tests c < 0.95f, so only an exact match lands on the boundary. If rounding moved
    // the product, the comparison below would no longer test that edge.
    ASSERT_EQ(one.dot(b), 0.95f);
    q.slerp(one, b, 0.25f);
    GQuat lerp = one + (b - one) * 0.25f;
    lerp = lerp * (1.0f / lerp.length());
    // The sine form differs from the lerp by about 5e-4 here, far more than the tolerance, so this
    // tells which branch ran.
    EXPECT_ALL_NEAR(q, lerp, 1e-7f);
    // A zero interpolant falls back to the identity.
    q.slerp(GQuat(0, 0, 0, 1), GQuat(0, 0, 0, 3), -0.5f);
    // The cosine is 3, so the lerp runs: w = 1 + (3 − 1) · (−0.5) = 0. The length is then zero,
    // and the identity is returned instead of a division by zero.
    EXPECT_EQ(q, GQuat::identity());
}

struct FromVectorsCase {
    // Both are unit vectors, which from_vectors needs because it reads their dot product as a
    // cosine.
    float a[3];
    float b[3];
    float expected[4];
};
// Besides general pairs, the rows cover a quarter turn from x to y with z and w both 0.7071, a
// turn of only 0.001 radians whose x is half of that, and equal vectors, which give the identity.
// Both opposite pairs expect the same half turn about x, whatever a is.
const FromVectorsCase from_vectors_cases[] = {
    {{0.404043555f, 0.120345697f, 0.906788707f}, {-0.824578345f, 0.367418259f, -0.430202723f}, {-0.480468026f, -0.716311083f, 0.309151364f, 0.40059249f}},
    {{-0.49847585f, -0.0105377352f, -0.866839528f}, {-0.893722892f, -0.378219932f, -0.241265506f}, {-0.178613113f, 0.359324751f, 0.0983432933f, 0.910665513f}},
    {{-0.906666338f, -0.416084886f, -0.0694943443f}, {-0.195352107f, -0.9807145f, -0.00605448475f}, {-0.0368572703f, 0.00454095357f, 0.453674676f, 0.890393289f}},
    {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.707106781f, 0.707106781f}},
    {{0.0f, 0.0f, 1.0f}, {0.0f, 0.000999999465f, 0.999999523f}, {-0.000499999784f, 0.0f, 0.0f, 0.999999875f}},
    {{0.267261237f, 0.534522474f, 0.801783741f}, {0.267261237f, 0.534522474f, 0.801783741f}, {0.0f, 0.0f, 0.0f, 1.0f}},
    {{1.0f, 0.0f, 0.0f}, {-1.0f, -0.0f, -0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}}, // opposite
    {{0.30304575f, -0.505076289f, 0.808122039f}, {-0.30304575f, 0.505076289f, -0.808122039f}, {1.0f, 0.0f, 0.0f, 0.0f}}, // opposite
};

TEST(GQuat, FromVectorsAgreesWithReference)
{
    for (const FromVectorsCase &c : from_vectors_cases) {
        GQuat q;
        q.from_vectors(vec(c.a), vec(c.b));
        EXPECT_ALL_NEAR(q, c.expected, 1e-5f);
        // Rows with w = 0 are the opposite pairs, where only the quaternion is compared.
        if (c.expected[3] != 0.0f) {
            EXPECT_ALL_NEAR(q.rotate(vec(c.a)), c.b, 1e-5f);
        }
    }
}

TEST(GQuat, FromVectorPairsTurnsBothPairs)
{
    // A frame (a, b) onto another frame (c, d) of the same shape.
    GQuat turn;
    // A known rotation makes the second pair from the first, so lengths and the angle within the
    // pair are kept and one rotation can satisfy both.
    turn.set_axis_angle(Vector3(1, -2, 0.5f).normalized(), 2.1f);
    const Vector3 a = Vector3(0.3f, 0.4f, 0.1f).normalized();
    // b is made perpendicular to a, so the second step of from_vector_pairs turns about c and
    // leaves the first match in place.
    const Vector3 b = cross(a, Vector3(0, 0, 1)).normalized();
    const Vector3 c = turn.rotate(a), d = turn.rotate(b);
    GQuat q;
    q.from_vector_pairs(a, b, c, d);
    EXPECT_ALL_NEAR(q.rotate(a), c, 1e-5f);
    EXPECT_ALL_NEAR(q.rotate(b), d, 1e-5f);
}

struct FromMatrixCase {
    // Each of the first three rows is the image of one axis; the fourth is the row a translation
    // would use.
    float m[4][4];
    float expected[4];
};
// The first three matrices have a trace, counting m[3][3], of at least 1 and expect a negative w.
// The next three have their largest diagonal entry at 0, 1 and 2 in turn, so each choice of i is
// taken. The half turns after them have w near 0. In the last row the first two diagonal entries
// are equal; the comparison is strict, so i is 1 and y is the component taken from the square
// root.
const FromMatrixCase from_matrix_cases[] = {
    {{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {-0.0f, -0.0f, -0.0f, -1.0f}},
    {{{0.886326671f, 0.401883811f, -0.230031416f, 0.0f}, {-0.366907388f, 0.912558973f, 0.180596486f, 0.0f}, {0.282496035f, -0.0756672472f, 0.956279516f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {-0.0661214882f, -0.132242976f, -0.198364472f, -0.968912422f}},
    {{{0.662822187f, -0.341059566f, -0.666592181f, 0.0f}, {-0.737909496f, -0.146404624f, -0.658828735f, 0.0f}, {0.12710768f, 0.928570986f, -0.348711312f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {0.734496106f, -0.367248053f, -0.183624027f, -0.540302306f}},
    {{{0.911576748f, 0.277462095f, 0.303385317f, 0.0f}, {0.0762309805f, -0.839204013f, 0.538447142f, 0.0f}, {0.404000878f, -0.467708498f, -0.786150038f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {0.940336485f, 0.09403365f, 0.1880673f, 0.267498829f}},
    {{{-0.839204013f, 0.0762309805f, -0.538447142f, 0.0f}, {0.277462095f, 0.911576748f, -0.303385317f, 0.0f}, {0.467708498f, -0.404000878f, -0.786150038f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {0.09403365f, 0.940336485f, -0.1880673f, 0.267498829f}},
    {{{-0.786150038f, 0.467708498f, 0.404000878f, 0.0f}, {-0.538447142f, -0.839204013f, -0.0762309805f, 0.0f}, {0.303385317f, -0.277462095f, 0.911576748f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {0.1880673f, -0.09403365f, 0.940336485f, 0.267498829f}},
    {{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 1.22464685e-16f, 0.0f}, {0.0f, -1.22464685e-16f, -1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {1.0f, 0.0f, 0.0f, 6.123234e-17f}},
    {{{-1.0f, 0.0f, -1.22464685e-16f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {1.22464685e-16f, 0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {0.0f, 1.0f, 0.0f, 6.123234e-17f}},
    {{{-1.0f, 1.22464685e-16f, 0.0f, 0.0f}, {-1.22464685e-16f, -1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {0.0f, 0.0f, 1.0f, 6.123234e-17f}},
    {{{3.42285418e-08f, 0.99999994f, -8.6595606e-17f, 0.0f}, {0.99999994f, 3.42285418e-08f, 8.6595606e-17f, 0.0f}, {8.6595606e-17f, -8.6595606e-17f, -0.99999994f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}, {0.707106769f, 0.707106769f, 0.0f, 6.123234e-17f}},
};

TEST(GQuat, FromOrthonormalMatrixAgreesWithReference)
{
    for (const FromMatrixCase &c : from_matrix_cases) {
        // Starting from 9s shows that all four components are overwritten.
        GQuat q(9, 9, 9, 9);
        q.from_orthonormal_matrix(vko::test::matrix_from(c.m));
        EXPECT_ALL_NEAR(q, c.expected, 1e-5f);
        // And back: to_matrix gives the rotation again whatever the sign.
        Matrix4 back;
        // Each entry is built from products of two components, so negating all four changes
        // nothing.
        q.to_matrix(back);
        EXPECT_ALL_NEAR(back, c.m, 1e-5f);
    }
    GQuat q;
    q.from_orthonormal_matrix(Matrix4::identity());
    // The values are exact: the trace sum is 4, its root 2, s is 4 and w is −4 / 4.
    EXPECT_EQ(q, GQuat(0, 0, 0, -1));
}

TEST(GQuat, FromMatrixIgnoresScale)
{
    for (const FromMatrixCase &c : from_matrix_cases) {
        Matrix4 scaled = vko::test::matrix_from(c.m);
        // Three different factors show that each row is normalised on its own. They are positive
        // because normalising a row cannot remove a sign, and a single negative factor would leave
        // a mirrored frame.
        scaled.set_row(0, scaled.row(0) * 3.0f);
        scaled.set_row(1, scaled.row(1) * 0.25f);
        scaled.set_row(2, scaled.row(2) * 7.0f);
        GQuat q;
        q.from_matrix(scaled);
        EXPECT_ALL_NEAR(q, c.expected, 1e-5f);
    }
}

TEST(GQuat, InvertTable)
{
    // For (1, 2, 3, 4) the squared norm is 1 + 4 + 9 + 16 = 30. The last case is already of unit
    // length, so its inverse is just the conjugate.
    struct Case {
        GQuat q, expected;
    } cases[] = {
        {{1, 2, 3, 4}, {-1.0f / 30, -2.0f / 30, -3.0f / 30, 4.0f / 30}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},  // the zero quaternion stays zero
        {{0, 0, 0.6f, 0.8f}, {0, 0, -0.6f, 0.8f}},
    };
    for (const Case &c : cases) {
        GQuat q = c.q;
        q.invert();
        EXPECT_ALL_NEAR(q, c.expected, 1e-7f);
        // The zero quaternion has no inverse, so its product is not compared with the identity.
        if (c.q.length_squared() != 0.0f) {
            EXPECT_ALL_NEAR(q * c.q, GQuat::identity(), 1e-6f);
        }
    }
}

TEST(GQuat, ToMatrixOfZeroAndScaledQuaternions)
{
    Matrix4 m;
    // A leftover translation shows that to_matrix clears the fourth row instead of leaving it to
    // the caller.
    m.m[3][0] = 4;
    GQuat(0, 0, 0, 0).to_matrix(m);
    EXPECT_EQ(m, Matrix4::identity());

    GQuat unit;
    unit.set_axis_angle(Vector3(1, 1, 0).normalized(), 0.9f);
    Matrix4 a, b;
    unit.to_matrix(a);
    (unit * 3.0f).to_matrix(b);  // s = 2/|q|² removes the scale
    EXPECT_ALL_NEAR(a, b, 1e-6f);
    // Rows are the images of the axes, as rotate() turns them.
    for (int r = 0; r < 3; ++r) {
        Vector3 axis;
        // A default Vector3 is zero, so setting one component gives the unit axis r.
        axis[r] = 1;
        EXPECT_ALL_NEAR(a.row(r), unit.rotate(axis), 1e-6f);
    }
}

TEST(GQuat, AxisAngleRoundTrip)
{
    GQuat q;
    q.set_axis_angle({0, 2, 0}, 1.0f);  // the axis is not normalised
    // The sine and cosine take half the angle, and the axis length of 2 carries through: y is 2 ·
    // sin(0.5), about 0.959.
    EXPECT_ALL_NEAR(q, GQuat(0, 2 * std::sin(0.5f), 0, std::cos(0.5f)), 1e-7f);

    // The half angle of 1.25 has a positive sine, so the axis comes back with its sign unchanged.
    q.set_axis_angle(Vector3(1, 2, -2).normalized(), 2.5f);
    Vector3 axis;
    float angle;
    q.to_axis_angle(axis, angle);
    EXPECT_NEAR(angle, 2.5f, 1e-6f);
    EXPECT_ALL_NEAR(axis, Vector3(1, 2, -2).normalized(), 1e-6f);

    // With no vector part there is no axis to recover; it comes back as zero, not as a division by
    // zero.
    GQuat::identity().to_axis_angle(axis, angle);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_EQ(axis, Vector3());
}

TEST(GQuat, ProductAppliesTheRightFactorFirst)
{
    // The order shows in the result: with the factors swapped, x would stay put in the turn about
    // x and then go to y instead of z.
    GQuat about_z, about_x;
    about_z.set_axis_angle({0, 0, 1}, 1.5707964f);
    about_x.set_axis_angle({1, 0, 0}, 1.5707964f);
    // x -> y (about z), then y -> z (about x).
    EXPECT_ALL_NEAR((about_x * about_z).rotate({1, 0, 0}), Vector3(0, 0, 1), 1e-6f);
}

TEST(GQuat, SlerpSpinsAddsWholeTurns)
{
    GQuat a, b;
    // The turns are 1.2 radians apart, so the 4-vectors are 0.6 apart with a cosine of about
    // 0.825. That is below 0.95, so slerp and slerp_spins both use sines and can be compared
    // closely.
    a.set_axis_angle(Vector3(0, 0, 1), 0.2f);
    b.set_axis_angle(Vector3(0, 0, 1), 1.4f);
    GQuat plain, spun;
    for (float t : {0.0f, 0.3f, 1.0f}) {
        plain.slerp(a, b, t);
        spun.slerp_spins(a, b, t, 0.0f);
        EXPECT_ALL_NEAR(spun, plain, 1e-6f) << "no spins, t " << t;
    }
    // One extra spin (π in quaternion space): halfway the object has turned
    // by half of (2π + 1.2) past a.
    spun.slerp_spins(a, b, 0.5f, 1.0f);
    GQuat expected;
    // In 4-space the path is π + 0.6 long. Half of it is about 1.871, which is half of the
    // object's turn of 3.742.
    expected.set_axis_angle(Vector3(0, 0, 1), 0.2f + 0.5f * (6.2831855f + 1.2f));
    EXPECT_ALL_NEAR(spun, expected, 1e-5f);
    // At the end it is b again, possibly negated.
    spun.slerp_spins(a, b, 1.0f, 1.0f);
    // At t = 1 the weight of a vanishes and that of b is sin(π + 0.6) / sin(0.6) = −1, so the
    // result is −b and only the size of the cosine is compared.
    EXPECT_NEAR(std::fabs(spun.cos_between(b)), 1.0f, 1e-5f);
    // Equal inputs interpolate linearly; a negative cosine flips b's weight.
    spun.slerp_spins(a, -a, 0.25f, 3.0f);
    // The weights are 0.75 and 0.25, the second negated: 0.75a − 0.25 · (−a) = a. The three spins
    // have no effect on this branch.
    EXPECT_ALL_NEAR(spun, a, 1e-6f);
}

TEST(GQuat, CosBetweenTreatsZeroLengthAsOne)
{
    // The lengths divide out: 6 / (2 · 3) = 1.
    EXPECT_FLOAT_EQ(GQuat(0, 0, 0, 2).cos_between(GQuat(0, 0, 0, 3)), 1.0f);
    // The zero length counts as 1, so this is 0 / 2 and not 0 / 0, which would be NaN.
    EXPECT_FLOAT_EQ(GQuat(0, 0, 0, 2).cos_between(GQuat(0, 0, 0, 0)), 0.0f);
    EXPECT_FLOAT_EQ(GQuat(0, 0, 1, 0).cos_between(GQuat(0, 0, 0, 1)), 0.0f);
}

} // namespace
