#pragma once

// Two-component float vector: screen points, polygon vertices, texture
// coordinates. Two floats and nothing else, so arrays of it match the 8-byte
// records of data files.

#include <cmath>

namespace vko {

struct Vector2 {
    float x = 0.0f;
    float y = 0.0f;

    constexpr Vector2() = default;
    constexpr Vector2(float x_, float y_) : x(x_), y(y_) {}

    constexpr Vector2 operator+(const Vector2 &o) const { return {x + o.x, y + o.y}; }
    constexpr Vector2 operator-(const Vector2 &o) const { return {x - o.x, y - o.y}; }
    constexpr Vector2 operator-() const { return {-x, -y}; }
    constexpr Vector2 operator*(float s) const { return {x * s, y * s}; }
    constexpr Vector2 operator/(float s) const { return {x / s, y / s}; }
    constexpr Vector2 &operator+=(const Vector2 &o) { x += o.x; y += o.y; return *this; }
    constexpr Vector2 &operator-=(const Vector2 &o) { x -= o.x; y -= o.y; return *this; }
    constexpr Vector2 &operator*=(float s) { x *= s; y *= s; return *this; }
    constexpr bool operator==(const Vector2 &o) const { return x == o.x && y == o.y; }

    constexpr float length_squared() const { return x * x + y * y; }
    float length() const { return std::sqrt(length_squared()); }
};

constexpr Vector2 operator*(float s, const Vector2 &v) { return v * s; }
constexpr float dot(const Vector2 &a, const Vector2 &b) { return a.x * b.x + a.y * b.y; }

static_assert(sizeof(Vector2) == 8, "Vector2 is two floats in data files");

} // namespace vko
