#pragma once

// The small math of the physics layer: vectors, quaternions, 3x3 matrices,
// poses and the query volumes. Lengths are metres, single precision; the
// callers convert from and to engine units.

#include <cmath>
#include <cstdint>

namespace vko::px {

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    Vec3 operator+(const Vec3 &o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(const Vec3 &o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator-() const { return {-x, -y, -z}; }
    Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
    Vec3 &operator+=(const Vec3 &o) { return *this = *this + o; }
    Vec3 &operator-=(const Vec3 &o) { return *this = *this - o; }
    bool operator==(const Vec3 &) const = default;
    float dot(const Vec3 &o) const { return x * o.x + y * o.y + z * o.z; }
    Vec3 cross(const Vec3 &o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    float magnitude() const { return std::sqrt(dot(*this)); }
};

// Rotation as x, y, z (vector part) and w.
struct Quat {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
    bool operator==(const Quat &) const = default;
};

// Row-major: row[i] is the i-th row, so M * v = (row[0]·v, row[1]·v, row[2]·v).
struct Mat33 {
    Vec3 row[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

    Vec3 operator*(const Vec3 &v) const { return {row[0].dot(v), row[1].dot(v), row[2].dot(v)}; }
    Mat33 operator*(const Mat33 &o) const;
    Mat33 transposed() const;
    Vec3 column(int i) const { return {row[0].*axis(i), row[1].*axis(i), row[2].*axis(i)}; }
    bool operator==(const Mat33 &) const = default;

    static Mat33 from_quat(const Quat &q);
    Quat to_quat() const;

private:
    static float Vec3::*axis(int i) { return i == 0 ? &Vec3::x : i == 1 ? &Vec3::y : &Vec3::z; }
};

// A pose: rotation M then translation t.
struct Mat34 {
    Mat33 M;
    Vec3 t;

    Vec3 operator*(const Vec3 &v) const { return M * v + t; }
    Mat34 operator*(const Mat34 &o) const { return {M * o.M, M * o.t + t}; }
    // For rigid poses only: the transpose undoes the rotation.
    Mat34 inverse_rt() const;
    bool operator==(const Mat34 &) const = default;
};
using Pose = Mat34;

struct Bounds3 {
    Vec3 min{1e30f, 1e30f, 1e30f};
    Vec3 max{-1e30f, -1e30f, -1e30f};
    bool empty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
};

struct Ray {
    Vec3 orig;
    Vec3 dir; // unit length
};

struct Segment {
    Vec3 p0, p1;
};

struct Sphere {
    Vec3 center;
    float radius = 0.0f;
};

struct Capsule {
    Segment segment;
    float radius = 0.0f;
};

// An oriented box: centre, half extents along the columns of rot.
struct Box {
    Vec3 center;
    Vec3 extents;
    Mat33 rot;
};

inline Mat33 Mat33::operator*(const Mat33 &o) const
{
    Mat33 r;
    for (int i = 0; i < 3; ++i)
        r.row[i] = {row[i].dot(o.column(0)), row[i].dot(o.column(1)), row[i].dot(o.column(2))};
    return r;
}

inline Mat33 Mat33::transposed() const
{
    Mat33 r;
    for (int i = 0; i < 3; ++i)
        r.row[i] = column(i);
    return r;
}

inline Mat34 Mat34::inverse_rt() const
{
    Mat33 inv = M.transposed();
    return {inv, -(inv * t)};
}

} // namespace vko::px
