#pragma once

// 4x4 float matrix, row-major and 16-byte aligned for the SIMD inverse.
// Row-vector convention: a point transforms as v·M, rows 0 to 2 are the images
// of the x, y and z axes, row 3 is the translation. m[r][c] is row r, column c.

#include "veskox/math/vector3.h"

namespace vko {

class GQuat;

struct alignas(16) Matrix4 {
    float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

    constexpr Matrix4() = default;

    // Rows 0 to 2 and the translation; the fourth column is (0, 0, 0, 1).
    constexpr Matrix4(const Vector3 &r0, const Vector3 &r1, const Vector3 &r2, const Vector3 &r3)
        : m{{r0.x, r0.y, r0.z, 0}, {r1.x, r1.y, r1.z, 0}, {r2.x, r2.y, r2.z, 0}, {r3.x, r3.y, r3.z, 1}}
    {
    }

    // One shared identity, built on first request.
    static const Matrix4 &identity();

    constexpr Vector3 row(int r) const { return {m[r][0], m[r][1], m[r][2]}; }
    // Writes columns 0 to 2 of the row; column 3 stays.
    constexpr void set_row(int r, const Vector3 &v) { m[r][0] = v.x; m[r][1] = v.y; m[r][2] = v.z; }
    constexpr Vector3 translation() const { return row(3); }
    constexpr void set_translation(const Vector3 &t) { set_row(3, t); }

    // v·M with w = 1 (the translation applies) and with w = 0 (it does not).
    constexpr Vector3 transform_point(const Vector3 &v) const
    {
        return {v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0] + m[3][0],
                v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1] + m[3][1],
                v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2] + m[3][2]};
    }
    constexpr Vector3 transform_vector(const Vector3 &v) const
    {
        return {v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0],
                v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
                v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]};
    }

    // A·B transforms by A first, then by B.
    constexpr Matrix4 operator*(const Matrix4 &b) const
    {
        Matrix4 r;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                r.m[i][j] = m[i][0] * b.m[0][j] + m[i][1] * b.m[1][j] + m[i][2] * b.m[2][j] + m[i][3] * b.m[3][j];
        return r;
    }

    constexpr bool operator==(const Matrix4 &o) const
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                if (m[i][j] != o.m[i][j])
                    return false;
        return true;
    }

    // General inverse in place. A singular matrix is not detected: its
    // entries become infinities or NaNs.
    void invert();

    // Rotation by a1 about x, then a2 about y, then a3 about z (radians), no
    // translation.
    void set_euler(float a1, float a2, float a3);
    // The angles back; near the gimbal poles a1 is 0.
    void get_euler(float &a1, float &a2, float &a3) const;

    // Gram-Schmidt on rows 0 to 2; row 3 is untouched.
    void orthonormalize();

    void set_rotation_translation(const GQuat &q, const Vector3 &t);
};

constexpr Vector3 operator*(const Vector3 &v, const Matrix4 &m) { return m.transform_point(v); }

static_assert(sizeof(Matrix4) == 64 && alignof(Matrix4) == 16, "Matrix4 is sixteen aligned floats");

} // namespace vko
