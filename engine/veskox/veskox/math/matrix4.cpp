/*
 * Inverts a matrix with SSE, converts between rotations and three angles, and rebuilds clean axes
 * or a whole rigid transform in place. Results land directly in m, whose rows are the images of
 * the axes, and set_euler and get_euler depend on the same placement of sines and cosines. A
 * change to one of those two has to be mirrored in the other.
 */
#include "veskox/math/matrix4.h"

#include "veskox/math/quaternion.h"

#include <algorithm>
#include <xmmintrin.h>

namespace vko {

const Matrix4 &Matrix4::identity()
{
    // The default member values already form the identity, so the static needs no setup, and
    // callers share one const object by reference.
    static const Matrix4 shared;
    return shared;
}

// Cramer's rule on 4-lane registers, in the layout of Intel's SSE 4x4
// inverse: cofactors from paired lane products of the transposed matrix, one
// refined reciprocal of the determinant.
void Matrix4::invert()
{
    float *src = &m[0][0];
    // Aligned loads need a 16-byte boundary, which the alignas on Matrix4 provides.
    __m128 c0 = _mm_load_ps(src);
    __m128 c1 = _mm_load_ps(src + 4);
    __m128 c2 = _mm_load_ps(src + 8);
    __m128 c3 = _mm_load_ps(src + 12);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    // Columns 1 and 3 with their halves swapped, as the pairing below wants.
    const __m128 row0 = c0;
    const __m128 row1 = _mm_shuffle_ps(c1, c1, 0x4E);
    __m128 row2 = c2;
    const __m128 row3 = _mm_shuffle_ps(c3, c3, 0x4E);

    __m128 tmp = _mm_mul_ps(row2, row3);
    // 0xB1 swaps neighbours, lanes (0,1,2,3) to (1,0,3,2), and 0x4E swaps halves, to (2,3,0,1).
    // Each block below uses its product in both arrangements to cover the cofactor terms.
    tmp = _mm_shuffle_ps(tmp, tmp, 0xB1);
    __m128 minor0 = _mm_mul_ps(row1, tmp);
    __m128 minor1 = _mm_mul_ps(row0, tmp);
    tmp = _mm_shuffle_ps(tmp, tmp, 0x4E);
    minor0 = _mm_sub_ps(_mm_mul_ps(row1, tmp), minor0);
    minor1 = _mm_sub_ps(_mm_mul_ps(row0, tmp), minor1);
    // Sums built from row0 come out with their halves swapped, so they are put back before later
    // blocks add terms in normal lane order.
    minor1 = _mm_shuffle_ps(minor1, minor1, 0x4E);

    tmp = _mm_mul_ps(row1, row2);
    tmp = _mm_shuffle_ps(tmp, tmp, 0xB1);
    minor0 = _mm_add_ps(_mm_mul_ps(row3, tmp), minor0);
    __m128 minor3 = _mm_mul_ps(row0, tmp);
    tmp = _mm_shuffle_ps(tmp, tmp, 0x4E);
    minor0 = _mm_sub_ps(minor0, _mm_mul_ps(row3, tmp));
    minor3 = _mm_sub_ps(_mm_mul_ps(row0, tmp), minor3);
    minor3 = _mm_shuffle_ps(minor3, minor3, 0x4E);

    // Swapping row1 again restores the plain column, for this product only.
    tmp = _mm_mul_ps(_mm_shuffle_ps(row1, row1, 0x4E), row3);
    tmp = _mm_shuffle_ps(tmp, tmp, 0xB1);
    // From here on row2 stays half-swapped; the two blocks above need it unswapped, so this line
    // cannot move up.
    row2 = _mm_shuffle_ps(row2, row2, 0x4E);
    minor0 = _mm_add_ps(_mm_mul_ps(row2, tmp), minor0);
    __m128 minor2 = _mm_mul_ps(row0, tmp);
    tmp = _mm_shuffle_ps(tmp, tmp, 0x4E);
    minor0 = _mm_sub_ps(minor0, _mm_mul_ps(row2, tmp));
    minor2 = _mm_sub_ps(_mm_mul_ps(row0, tmp), minor2);
    minor2 = _mm_shuffle_ps(minor2, minor2, 0x4E);

    tmp = _mm_mul_ps(row0, row1);
    tmp = _mm_shuffle_ps(tmp, tmp, 0xB1);
    minor2 = _mm_add_ps(_mm_mul_ps(row3, tmp), minor2);
    minor3 = _mm_sub_ps(_mm_mul_ps(row2, tmp), minor3);
    tmp = _mm_shuffle_ps(tmp, tmp, 0x4E);
    minor2 = _mm_sub_ps(_mm_mul_ps(row3, tmp), minor2);
    minor3 = _mm_sub_ps(minor3, _mm_mul_ps(row2, tmp));

    tmp = _mm_mul_ps(row0, row3);
    tmp = _mm_shuffle_ps(tmp, tmp, 0xB1);
    minor1 = _mm_sub_ps(minor1, _mm_mul_ps(row2, tmp));
    minor2 = _mm_add_ps(_mm_mul_ps(row1, tmp), minor2);
    tmp = _mm_shuffle_ps(tmp, tmp, 0x4E);
    minor1 = _mm_add_ps(_mm_mul_ps(row2, tmp), minor1);
    minor2 = _mm_sub_ps(minor2, _mm_mul_ps(row1, tmp));

    tmp = _mm_mul_ps(row0, row2);
    tmp = _mm_shuffle_ps(tmp, tmp, 0xB1);
    minor1 = _mm_add_ps(_mm_mul_ps(row3, tmp), minor1);
    minor3 = _mm_sub_ps(minor3, _mm_mul_ps(row1, tmp));
    tmp = _mm_shuffle_ps(tmp, tmp, 0x4E);
    minor1 = _mm_sub_ps(minor1, _mm_mul_ps(row3, tmp));
    minor3 = _mm_add_ps(_mm_mul_ps(row1, tmp), minor3);

    // Determinant: first row times its cofactors, summed across the lanes.
    __m128 det = _mm_mul_ps(row0, minor0);
    det = _mm_add_ps(_mm_shuffle_ps(det, det, 0x4E), det);
    // Only lane 0 now holds the full sum, which is why it is later copied to all four lanes.
    det = _mm_add_ss(_mm_shuffle_ps(det, det, 0xB1), det);
    // Approximate reciprocal r, then one Newton-Raphson step: 2r - d·r².
    const __m128 r = _mm_rcp_ss(det);
    det = _mm_sub_ss(_mm_add_ss(r, r), _mm_mul_ss(det, _mm_mul_ss(r, r)));
    det = _mm_shuffle_ps(det, det, 0x00);

    _mm_store_ps(src, _mm_mul_ps(det, minor0));
    _mm_store_ps(src + 4, _mm_mul_ps(det, minor1));
    _mm_store_ps(src + 8, _mm_mul_ps(det, minor2));
    _mm_store_ps(src + 12, _mm_mul_ps(det, minor3));
}

void Matrix4::set_euler(float a1, float a2, float a3)
{
    // Row 0 depends only on a2 and a3, and column 2 only on a1 and a2; get_euler reads the angles
    // back from those entries.
    const float s1 = std::sin(a1), c1 = std::cos(a1);
    const float s2 = std::sin(a2), c2 = std::cos(a2);
    const float s3 = std::sin(a3), c3 = std::cos(a3);
    m[0][0] = c2 * c3;
    m[0][1] = c2 * s3;
    m[0][2] = -s2;
    m[0][3] = 0.0f;
    m[1][0] = s2 * s1 * c3 - s3 * c1;
    m[1][1] = s2 * s1 * s3 + c3 * c1;
    m[1][2] = c2 * s1;
    m[1][3] = 0.0f;
    m[2][0] = s2 * c1 * c3 + s3 * s1;
    m[2][1] = s2 * c1 * s3 - c3 * s1;
    m[2][2] = c2 * c1;
    m[2][3] = 0.0f;
    m[3][0] = 0.0f;
    m[3][1] = 0.0f;
    m[3][2] = 0.0f;
    m[3][3] = 1.0f;
}

void Matrix4::get_euler(float &a1, float &a2, float &a3) const
{
    const float sin_a2 = -m[0][2];
    // Written as a negated range test so that a NaN also takes this branch. The limit is reached
    // about 0.0045 radians from a quarter turn.
    if (!(m[0][2] > -0.99999f && m[0][2] < 0.99999f)) {
        // Gimbal lock: only a3 - a1 (or a3 + a1) is defined; a1 is taken as 0.
        a2 = m[0][2] < 0.0f ? 1.5707964f : -1.5707964f;
        a1 = 0.0f;
        // With a1 at 0, set_euler's second row starts with -sin a3 and cos a3, hence the minus
        // sign.
        a3 = std::atan2(-m[1][0], m[1][1]);
        return;
    }
    a2 = std::asin(std::clamp(sin_a2, -1.0f, 1.0f));
    // Both arguments carry the factor cos a2, which is positive here and cancels. Angles built
    // with a2 beyond a quarter turn therefore come back as a different triple for the same
    // rotation.
    a1 = std::atan2(m[1][2], m[2][2]);
    a3 = std::atan2(m[0][1], m[0][0]);
}

void Matrix4::orthonormalize()
{
    // Row 0 keeps its direction, row 1 loses its part along row 0, and the old row 2 is discarded
    // for the cross product, so a mirrored basis does not stay mirrored.
    const Vector3 r0 = row(0).normalized();
    Vector3 r1 = row(1);
    r1 = (r1 - r0 * dot(r0, r1)).normalized();
    set_row(0, r0);
    set_row(1, r1);
    set_row(2, cross(r0, r1));
}

void Matrix4::set_rotation_translation(const GQuat &q, const Vector3 &t)
{
    q.to_matrix(*this);
    // The translation follows to_matrix so that nothing written there can replace it; set_row
    // leaves column 3 alone, so m[3][3] is set separately.
    set_row(3, t);
    m[3][3] = 1.0f;
}

} // namespace vko
