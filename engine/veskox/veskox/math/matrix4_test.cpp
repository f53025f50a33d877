/*
 * Checks the matrix against tables of precomputed values and small cases that can be worked by
 * hand. The tables drive the inverse and both directions of the angle conversion, with separate
 * cases for the gimbal poles. The remaining tests pin down behaviour that callers can depend on:
 * what singular or too-short input produces, which factor of a product applies first, and that the
 * identity is one shared object.
 */
#include "veskox/math/matrix4.h"

#include "veskox/math/quaternion.h"
#include "tests/support/mathcheck.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vko::Matrix4;
using vko::Vector3;

// Expected values from tests/tools/math_reference.py (numpy, float64).
struct InverseCase {
    // Both arrays are indexed [row][column] like Matrix4::m, so a translation sits in the last
    // row.
    float input[4][4];
    float inverse[4][4];
};
// The first case can be checked by hand: scales 2, 4, 8 invert to 0.5, 0.25, 0.125, and the
// translation (1, 2, 3) becomes (-1/2, -2/4, -3/8). The second is a rotation with its rows scaled
// by 1.5, 0.5 and 2, plus a translation. The last two fill the fourth column as well, which an
// inverse limited to affine matrices would get wrong.
const InverseCase inverse_cases[] = {
    {{{2.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 4.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 8.0f, 0.0f}, {1.0f, 2.0f, 3.0f, 1.0f}},
     {{0.5f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.25f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.125f, 0.0f}, {-0.5f, -0.5f, -0.375f, 1.0f}}},
    {{{1.05669951f, 0.890045702f, 0.584127486f, 0.0f}, {-0.278827518f, 0.0616760477f, 0.410428166f, 0.0f}, {0.878061712f, -1.59085345f, 0.835579395f, 0.0f}, {10.0f, -20.0f, 5.0f, 1.0f}},
     {{0.469644186f, -1.11531002f, 0.219515427f, 0.0f}, {0.395575847f, 0.246704233f, -0.397713362f, 0.0f}, {0.259612222f, 1.6417127f, 0.20889485f, 0.0f}, {1.91701396f, 7.87862135f, -11.1938958f, 1.0f}}},
    {{{2.37928176f, 0.999742687f, 0.173321798f, 0.670201063f}, {-0.468575627f, 2.22496247f, 0.572050393f, 0.0398842283f}, {0.872528195f, 0.288973898f, 2.39144063f, 0.0166342575f}, {0.35467574f, 0.564418316f, -0.427316189f, 3.58311439f}},
     {{0.400797445f, -0.161065596f, -0.00359223448f, -0.073157347f}, {0.127231358f, 0.41405821f, -0.113248964f, -0.0278811002f}, {-0.161058064f, 0.00906734104f, 0.432667797f, 0.0280154424f}, {-0.0789222802f, -0.0481986724f, 0.0697939824f, 0.294061277f}}},
    {{{2.84288788f, 0.693981469f, 0.188831955f, -0.686252773f}, {0.867597044f, 3.29266047f, -0.743790686f, 0.844381154f}, {0.795914531f, -0.308694005f, 3.77096748f, -0.443210125f}, {0.386958033f, -0.890824318f, -0.356265515f, 2.59008098f}},
     {{0.356561271f, -0.0477805947f, -0.0171596066f, 0.107112822f}, {-0.0902627153f, 0.297397229f, 0.0526103035f, -0.111866091f}, {-0.0940767413f, 0.0480678637f, 0.28006817f, 0.00732835235f}, {-0.0972551711f, 0.116036021f, 0.0591816309f, 0.332618804f}}},
};

TEST(Matrix4, InvertAgreesWithReference)
{
    for (const InverseCase &c : inverse_cases) {
        Matrix4 m = vko::test::matrix_from(c.input);
        m.invert();
        EXPECT_ALL_NEAR(m, c.inverse, 1e-5f);
        // The aligned loads and stores in invert depend on this, also for a matrix on the stack.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&m) % 16, 0u);
    }
}

TEST(Matrix4, InvertOfSingularMatrixGivesNonFiniteValues)
{
    // Row 1 is twice row 0, so the determinant is 0, and with these small integers it comes out as
    // exactly 0 in float too.
    const float singular[4][4] = {{1, 2, 3, 0}, {2, 4, 6, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    Matrix4 m = vko::test::matrix_from(singular);
    EXPECT_NO_THROW(m.invert());
    // One bad entry is enough to pass, so the test does not fix which entries go bad or whether
    // they are infinite or NaN.
    bool any_non_finite = false;
    for (const auto &row : m.m)
        for (float v : row)
            any_non_finite = any_non_finite || !std::isfinite(v);
    EXPECT_TRUE(any_non_finite);
}

// Angles in the argument order of set_euler, in radians, with the upper-left 3x3 block they must
// produce.
struct EulerCase {
    float angles[3];
    float rows[3][3];
};
// One angle at a time comes first, so a wrong sign shows up in isolation: a2 = 0.3 alone must put
// -sin 0.3 = -0.2955 in row 0 and +0.2955 in row 2. The mixed cases then check the order of the
// three rotations.
const EulerCase euler_cases[] = {
    {{0.0f, 0.0f, 0.0f}, {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}},
    {{0.300000012f, 0.0f, 0.0f}, {{1.0f, 0.0f, 0.0f}, {0.0f, 0.955336486f, 0.295520218f}, {0.0f, -0.295520218f, 0.955336486f}}},
    {{0.0f, 0.300000012f, 0.0f}, {{0.955336486f, 0.0f, -0.295520218f}, {0.0f, 1.0f, 0.0f}, {0.295520218f, 0.0f, 0.955336486f}}},
    {{0.0f, 0.0f, 0.300000012f}, {{0.955336486f, 0.295520218f, 0.0f}, {-0.295520218f, 0.955336486f, 0.0f}, {0.0f, 0.0f, 1.0f}}},
    {{0.5f, -1.20000005f, 2.5f}, {{-0.290300566f, 0.216860996f, 0.932039103f}, {-0.167223021f, -0.970492964f, 0.17372354f}, {0.942211252f, -0.105426353f, 0.317998807f}}},
    {{-2.9000001f, 1.39999998f, -0.100000001f}, {{0.169118038f, -0.0169684032f, -0.985449726f}, {-0.331524311f, -0.942569906f, -0.0406645148f}, {-0.928165244f, 0.333577644f, -0.165031012f}}},
    {{3.0f, -0.200000003f, 1.70000005f}, {{-0.126276229f, 0.971897531f, 0.198669334f}, {0.985353029f, 0.0997525988f, 0.138307003f}, {0.114602453f, 0.213224317f, -0.970258558f}}},
};

TEST(Matrix4, SetEulerAgreesWithElementaryRotations)
{
    for (const EulerCase &c : euler_cases) {
        Matrix4 m;
        m.m[3][0] = 5;  // set_euler writes the whole matrix
        m.set_euler(c.angles[0], c.angles[1], c.angles[2]);
        for (int r = 0; r < 3; ++r) {
            EXPECT_ALL_NEAR(m.row(r), c.rows[r], 1e-5f) << "row " << r;
            EXPECT_EQ(m.m[r][3], 0.0f);
        }
        const float last_row[4] = {0, 0, 0, 1};
        // These four entries are written as constants, not computed, so no tolerance is needed.
        EXPECT_ALL_NEAR(m.m[3], last_row, 0.0f);
    }
}

TEST(Matrix4, SetEulerOfZeroIsTheIdentity)
{
    Matrix4 m;
    m.set_euler(0, 0, 0);
    // Exact comparison works although m[0][2] is computed as -sin 0 = -0.0, because operator==
    // compares floats and -0.0 equals 0.0; a bytewise comparison would fail.
    EXPECT_EQ(m, Matrix4::identity());
}

TEST(Matrix4, GetEulerReturnsTheAnglesAwayFromThePoles)
{
    for (const EulerCase &c : euler_cases) {
        // At a pole a1 and a3 cannot be told apart, so a round trip would not return them. The
        // largest a2 in the table is 1.4, so this matters only for rows added later.
        if (std::fabs(c.angles[1]) >= 1.5707f)
            continue;
        Matrix4 m;
        m.set_euler(c.angles[0], c.angles[1], c.angles[2]);
        float a[3];
        m.get_euler(a[0], a[1], a[2]);
        // The same triple comes back only because the table keeps a1 and a3 within ±π and a2
        // within ±π/2, the ranges of atan2 and asin.
        EXPECT_ALL_NEAR(a, c.angles, 1e-5f);
    }
}

// Here the rows are the input and the angles the expected answer, the reverse of EulerCase.
struct PoleCase {
    float rows[3][3];
    float angles[3];
};
// m[0][2] = -1 means a2 = +π/2, and +1 means -π/2. In the first case a3 = atan2(0.5646, 0.8253) =
// 0.6; the tiny entries are rounding residue and are not read by the pole branch, apart from the
// sign test on m[0][2].
const PoleCase pole_cases[] = {
    {{{3.30839753e-17f, 5.15252359e-17f, -1.0f}, {-0.564642489f, 0.825335622f, 2.38449966e-17f}, {0.825335622f, 0.564642489f, 5.63987226e-17f}}, {0.0f, 1.57079637f, 0.6f}},
    {{{6.00117682e-17f, 1.21649879e-17f, -1.0f}, {-0.783326924f, 0.621609986f, -3.94469563e-17f}, {0.621609986f, 0.783326924f, 4.6833077e-17f}}, {0.0f, 1.57079637f, 0.9f}},
    {{{3.30839753e-17f, 5.15252359e-17f, 1.0f}, {-0.985449731f, 0.169967145f, 2.38449966e-17f}, {-0.169967145f, -0.985449731f, 5.63987226e-17f}}, {0.0f, -1.57079637f, 1.4f}},
    {{{-2.54816445e-17f, -5.56784072e-17f, 1.0f}, {0.891207337f, 0.453596115f, 4.7964938e-17f}, {-0.453596115f, 0.891207337f, 3.80626332e-17f}}, {0.0f, -1.57079637f, -1.1f}},
};

TEST(Matrix4, GetEulerAtThePolesSetsFirstAngleToZero)
{
    for (const PoleCase &c : pole_cases) {
        Matrix4 m;
        for (int r = 0; r < 3; ++r)
            m.set_row(r, {c.rows[r][0], c.rows[r][1], c.rows[r][2]});
        float a[3];
        m.get_euler(a[0], a[1], a[2]);
        EXPECT_EQ(a[0], 0.0f);
        EXPECT_EQ(a[1], c.angles[1]);  // exactly ±1.5707964
        EXPECT_NEAR(a[2], c.angles[2], 1e-5f);
    }
    // Just inside the pole band the general branch still answers.
    Matrix4 m;
    // -0.99998 is still above the -0.99999 limit, so asin runs and gives about 1.5645; the pole
    // branch would answer 1.5708 and fail the tolerance.
    m.m[0][2] = -0.99998f;
    float a1, a2, a3;
    m.get_euler(a1, a2, a3);
    EXPECT_NEAR(a2, std::asin(0.99998f), 1e-6f);
}

TEST(Matrix4, OrthonormalizeIsGramSchmidtOnTheRows)
{
    Matrix4 m({2, 0, 0}, {1, 3, 0}, {5, 5, 5}, {7, 8, 9});
    // Row 1 becomes (1, 3, 0) - 1·(1, 0, 0) = (0, 3, 0), then (0, 1, 0). The (5, 5, 5) in row 2
    // has no influence, and the translation must survive.
    m.orthonormalize();
    const Matrix4 expected({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {7, 8, 9});
    EXPECT_ALL_NEAR(m, expected, 1e-6f);

    // A row too short to normalise becomes zero, and with it the cross product.
    Matrix4 degenerate({0.00005f, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    // With row 0 zero, the projection subtracts nothing and row 1 stays as it was, while row 2 is
    // lost although it came in as a good unit vector.
    degenerate.orthonormalize();
    EXPECT_EQ(degenerate.row(0), Vector3());
    EXPECT_EQ(degenerate.row(1), Vector3(0, 1, 0));
    EXPECT_EQ(degenerate.row(2), Vector3());
}

TEST(Matrix4, RowVectorConvention)
{
    Matrix4 rotate_z;
    rotate_z.set_euler(0, 0, 1.5707964f);  // x axis onto y
    // The offset lies along x so that the order shows: rotating first gives (10, 1, 0), while
    // moving first would give (11, 0, 0) and then (0, 11, 0).
    Matrix4 move({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 0, 0});
    const Vector3 p(1, 0, 0);
    // Rotate first, then translate.
    EXPECT_ALL_NEAR(p * (rotate_z * move), Vector3(10, 1, 0), 1e-6f);
    // A direction must turn but not pick up the offset of 10.
    EXPECT_ALL_NEAR((rotate_z * move).transform_vector(p), Vector3(0, 1, 0), 1e-6f);

    vko::GQuat q;
    q.set_axis_angle({0, 0, 1}, 1.5707964f);
    Matrix4 rt;
    rt.set_rotation_translation(q, {10, 0, 0});
    // Ties the quaternion path to the angle path: a quarter turn about z must have the same sense
    // in both.
    EXPECT_ALL_NEAR(rt, rotate_z * move, 1e-6f);
}

TEST(Matrix4, IdentityIsSharedAndDefault)
{
    // Compares addresses, not contents; the next line compares contents.
    EXPECT_EQ(&Matrix4::identity(), &Matrix4::identity());
    EXPECT_EQ(Matrix4(), Matrix4::identity());
}

} // namespace
