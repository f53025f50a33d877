#pragma once

// Three-component float vector, the engine's point and direction type.
// Exactly three floats: files, packets and script data copy it byte for byte.

#include <cmath>
#include <iosfwd>

namespace vko {

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    constexpr Vector3() = default;
    constexpr Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    constexpr float &operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr Vector3 operator+(const Vector3 &o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vector3 operator-(const Vector3 &o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vector3 operator-() const { return {-x, -y, -z}; }
    constexpr Vector3 operator*(float s) const { return {x * s, y * s, z * s}; }
    constexpr Vector3 operator/(float s) const { return {x / s, y / s, z / s}; }
    constexpr Vector3 &operator+=(const Vector3 &o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr Vector3 &operator-=(const Vector3 &o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr Vector3 &operator*=(float s) { x *= s; y *= s; z *= s; return *this; }
    constexpr bool operator==(const Vector3 &o) const { return x == o.x && y == o.y && z == o.z; }

    constexpr float length_squared() const { return x * x + y * y + z * z; }
    // In double, as the x87 did: squares of large components do not
    // overflow, those of small ones do not vanish.
    double precise_length() const
    {
        const double dx = x, dy = y, dz = z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    float length() const { return static_cast<float>(precise_length()); }

    // The engine's one normalisation: shorter than 0.0001 gives the zero
    // vector, otherwise the components times the float reciprocal of the length.
    Vector3 normalized() const
    {
        const double l = precise_length();
        if (l < 0.0001)
            return {};
        const float r = static_cast<float>(1.0 / l);
        return {x * r, y * r, z * r};
    }

    // Some vector perpendicular to this one, not normalised: the smallest
    // component is dropped and the other two swapped, one negated.
    constexpr Vector3 perpendicular() const
    {
        const float ax = x < 0 ? -x : x, ay = y < 0 ? -y : y, az = z < 0 ? -z : z;
        if (ax <= ay)
            return az >= ax ? Vector3{0.0f, z, -y} : Vector3{-y, x, 0.0f};
        return az >= ay ? Vector3{z, 0.0f, -x} : Vector3{y, -x, 0.0f};
    }
};

constexpr Vector3 operator*(float s, const Vector3 &v) { return v * s; }
constexpr float dot(const Vector3 &a, const Vector3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr Vector3 cross(const Vector3 &a, const Vector3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The engine's text of a vector in logs and error texts: "(x ,y ,z)", the
// numbers in the stream's format (the general form unless it was changed).
std::ostream &operator<<(std::ostream &out, const Vector3 &v);
// The three numbers of such a text between open and close, for the texts of
// the other math types too.
std::ostream &write_engine_numbers(std::ostream &out, const char *open, const float (&values)[3],
                                   const char *separator, const char *close);

static_assert(sizeof(Vector3) == 12, "Vector3 is three floats in data files");

} // namespace vko
