/*
 * Converts rotations between quaternions, matrices, axis and angle, and vector pairs, and
 * interpolates between them. to_axis_angle, to_matrix and cos_between only read the object; the
 * other methods overwrite it. Matrix rows hold the images of the axes, and both directions of the
 * matrix conversion depend on that.
 */
#include "veskox/math/quaternion.h"

#include "veskox/math/matrix4.h"

#include <algorithm>
#include <cfloat>

namespace vko {

void GQuat::to_axis_angle(Vector3 &axis, float &angle) const
{
    const Vector3 v{x, y, z};
    const float l = v.length();
    // l is not negative, so the angle falls in [0, 2π]. A common scale of l and w cancels out.
    angle = 2.0f * std::atan2(l, w);
    axis = l == 0.0f ? v : v / l;
}

void GQuat::to_matrix(Matrix4 &out) const
{
    const float n = length_squared();
    // For the zero quaternion the products below are all 0, so the result is the identity.
    const float s = n == 0.0f ? 1.0f : 2.0f / n;
    const float xs = x * s, ys = y * s, zs = z * s;
    out.m[0][0] = 1.0f - y * ys - z * zs;
    out.m[0][1] = x * ys + w * zs;
    out.m[0][2] = x * zs - w * ys;
    out.m[0][3] = 0.0f;
    out.m[1][0] = x * ys - w * zs;
    out.m[1][1] = 1.0f - x * xs - z * zs;
    out.m[1][2] = y * zs + w * xs;
    out.m[1][3] = 0.0f;
    out.m[2][0] = x * zs + w * ys;
    out.m[2][1] = y * zs - w * xs;
    out.m[2][2] = 1.0f - x * xs - y * ys;
    out.m[2][3] = 0.0f;
    out.m[3][0] = 0.0f;
    out.m[3][1] = 0.0f;
    out.m[3][2] = 0.0f;
    out.m[3][3] = 1.0f;
}

void GQuat::from_orthonormal_matrix(const Matrix4 &mat)
{
    const auto &m = mat.m;
    // For a rotation with m[3][3] equal to 1 this sum is 4w². From 1 upward |w| is at least 1/2,
    // and dividing by s = 4|w| is well conditioned. This branch takes the negative root: the
    // identity gives t = 4, s = 4, w = −1.
    const float t = m[0][0] + m[1][1] + m[2][2] + m[3][3];
    if (t >= 1.0f) {
        const float s = 2.0f * std::sqrt(t);
        w = -s / 4.0f;
        x = (m[2][1] - m[1][2]) / s;
        y = (m[0][2] - m[2][0]) / s;
        z = (m[1][0] - m[0][1]) / s;
        return;
    }
    // Take the largest diagonal entry for the best-conditioned square root.
    int i = m[0][0] > m[1][1] ? 0 : 1;
    if (m[2][2] > m[i][i])
        i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    // For a rotation h is twice the size of component i, and above 1 on this branch.
    const float h = std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1.0f);
    float q[3];
    q[i] = h / 2.0f;
    q[j] = (m[j][i] + m[i][j]) / (2.0f * h);
    q[k] = (m[k][i] + m[i][k]) / (2.0f * h);
    x = q[0];
    y = q[1];
    z = q[2];
    w = (m[j][k] - m[k][j]) / (2.0f * h);
}

void GQuat::from_matrix(const Matrix4 &m)
{
    // Only the three axis rows are normalised; m[3][3] still enters the trace and must be 1.
    Matrix4 unscaled = m;
    for (int r = 0; r < 3; ++r)
        unscaled.set_row(r, m.row(r).normalized());
    from_orthonormal_matrix(unscaled);
}

void GQuat::slerp(const GQuat &a, const GQuat &b_in, float t)
{
    GQuat b = b_in;
    float c = a.dot(b);
    if (c < 0.0f) {
        b = -b;
        c = -c;
    }
    if (c < 0.95f) {
        const float theta = std::acos(std::clamp(c, -1.0f, 1.0f));
        const float inv_sin = 1.0f / std::sin(theta);
        *this = (a * std::sin((1.0f - t) * theta) + b * std::sin(t * theta)) * inv_sin;
        return;
    }
    // Nearly equal: the sine ratio loses precision, a normalised lerp does not.
    const GQuat l = a + (b - a) * t;
    const float len = l.length();
    *this = len == 0.0f ? identity() : l * (1.0f / len);
}

void GQuat::slerp_spins(const GQuat &a, const GQuat &b, float t, float spins)
{
    const float raw = a.cos_between(b);
    const float sign = raw < 0.0f ? -1.0f : 1.0f;
    const float c = std::fabs(raw);
    float wa, wb;
    // Nearly parallel inputs define no plane to turn in, so spins is ignored here.
    if (1.0f - c < FLT_EPSILON) {
        wa = 1.0f - t;
        wb = t;
    } else {
        const float theta = std::acos(std::min(c, 1.0f));
        // Each spin adds π between the 4-vectors, which is a full turn of the object.
        const float phi = (spins * 3.1415927f + theta) * t;
        const float s = std::sin(theta);
        wa = std::sin(theta - phi) / s;
        wb = std::sin(phi) / s;
    }
    *this = a * wa + b * (sign * wb);
}

float GQuat::cos_between(const GQuat &o) const
{
    float la = length();
    float lb = o.length();
    if (la == 0.0f)
        la = 1.0f;
    if (lb == 0.0f)
        lb = 1.0f;
    return dot(o) / (la * lb);
}

void GQuat::from_vectors(const Vector3 &a, const Vector3 &b)
{
    const float d = std::clamp(vko::dot(a, b), -1.0f, 1.0f);
    // s is twice the cosine of half the angle. For a quarter turn d = 0, s = √2 and w = 0.7071.
    const float s = std::sqrt(2.0f * (1.0f + d));
    if (s > 1e-9f) {
        const Vector3 v = cross(a, b) / s;
        *this = {v.x, v.y, v.z, s / 2.0f};
    } else {
        // Opposite vectors: any half turn serves; x is the engine's choice.
        *this = {1.0f, 0.0f, 0.0f, 0.0f};
    }
}

void GQuat::from_vector_pairs(const Vector3 &a, const Vector3 &b, const Vector3 &c, const Vector3 &d)
{
    GQuat q1, q2;
    q1.from_vectors(a, c);
    // a stays on c when the axis of this second turn lies along c, as the cross product gives for
    // a turned b and a d both perpendicular to c.
    q2.from_vectors(q1.rotate(b), d);
    *this = q2 * q1;
}

} // namespace vko
