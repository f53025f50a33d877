#pragma once

// Rotation quaternion, vector part first. q and -q are the same rotation;
// the conversions below keep the signs they produce, which saved data and
// interpolation results depend on.

#include "veskox/math/vector3.h"

#include <cmath>

namespace vko {

struct Matrix4;

class GQuat {
public:
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    constexpr GQuat() = default;
    constexpr GQuat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

    static constexpr GQuat identity() { return {0.0f, 0.0f, 0.0f, 1.0f}; }

    constexpr bool operator==(const GQuat &o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
    constexpr GQuat operator+(const GQuat &o) const { return {x + o.x, y + o.y, z + o.z, w + o.w}; }
    constexpr GQuat operator-(const GQuat &o) const { return {x - o.x, y - o.y, z - o.z, w - o.w}; }
    constexpr GQuat operator-() const { return {-x, -y, -z, -w}; }
    constexpr GQuat operator*(float s) const { return {x * s, y * s, z * s, w * s}; }

    // Hamilton product: (a * b) turns by b first, then by a.
    constexpr GQuat operator*(const GQuat &b) const
    {
        return {w * b.x + x * b.w + y * b.z - z * b.y,
                w * b.y - x * b.z + y * b.w + z * b.x,
                w * b.z + x * b.y - y * b.x + z * b.w,
                w * b.w - x * b.x - y * b.y - z * b.z};
    }

    constexpr float dot(const GQuat &o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
    constexpr float length_squared() const { return dot(*this); }
    float length() const { return std::sqrt(length_squared()); }
    constexpr GQuat conjugate() const { return {-x, -y, -z, w}; }
    constexpr Vector3 vector_part() const { return {x, y, z}; }

    // In place: the conjugate over the squared norm; the zero quaternion stays zero.
    void invert()
    {
        float n = length_squared();
        if (n == 0.0f)
            n = 1.0f;
        *this = {-x / n, -y / n, -z / n, w / n};
    }

    // The axis is taken as given, not normalised.
    void set_axis_angle(const Vector3 &axis, float angle)
    {
        const float s = std::sin(angle * 0.5f);
        *this = {axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
    }
    void to_axis_angle(Vector3 &axis, float &angle) const;

    // q·(v, 0)·conj(q) for a unit q.
    Vector3 rotate(const Vector3 &v) const
    {
        // Expanded form of the product: v + 2w(u × v) + 2u × (u × v).
        const Vector3 u{x, y, z};
        const Vector3 t = cross(u, v) * 2.0f;
        return v + t * w + cross(u, t);
    }

    void to_matrix(Matrix4 &out) const;
    // The matrix must be a pure rotation; the result may have w <= 0.
    void from_orthonormal_matrix(const Matrix4 &m);
    // Takes the rotation out of a scaled transform.
    void from_matrix(const Matrix4 &m);

    // Shortest-arc interpolation; nearly equal inputs interpolate linearly.
    void slerp(const GQuat &a, const GQuat &b, float t);
    // Interpolation that adds whole turns on the way; the result is not normalised.
    void slerp_spins(const GQuat &a, const GQuat &b, float t, float spins);

    // The cosine of the angle between the two as 4-vectors.
    float cos_between(const GQuat &o) const;

    // Shortest rotation taking unit vector a to unit vector b.
    void from_vectors(const Vector3 &a, const Vector3 &b);
    // Rotation taking a to c and then the turned b to d.
    void from_vector_pairs(const Vector3 &a, const Vector3 &b, const Vector3 &c, const Vector3 &d);
};

constexpr GQuat operator*(float s, const GQuat &q) { return q * s; }

static_assert(sizeof(GQuat) == 16, "GQuat is four floats in data files");

} // namespace vko
