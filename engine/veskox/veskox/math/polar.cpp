/*
 * Converts between points and polar coordinates. The checked forms wrap the unchecked arithmetic
 * in a test before and after it; the reference forms build an orthonormal frame and go through the
 * checked ones. Spin differences are reduced on their own, without any check.
 */
#include "veskox/math/polar.h"

#include "veskox/math/nice.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace vko {

namespace {

// The source and lines the conversion checks report; logs and error
// reports of scripts have always shown these.
constexpr const char *SOURCE = "utility/polar";
// These are fixed numbers, not positions in this file. They end up in message text such as
// utility/polar:77, which the tests compare whole.
constexpr int RECT_INPUT_LINE = 77;
constexpr int RECT_RESULT_LINE = 90;
constexpr int POLAR_INPUT_LINE = 106;
constexpr int POLAR_RESULT_LINE = 113;

constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;

} // namespace

bool nice(const Polar &p) { return nice(p.r) && nice(p.pitch) && nice(p.spin); }

Polar rect_to_polar_unchecked(const Vector3 &point, const Vector3 &origin)
{
    const Vector3 v = point - origin;
    Polar p;
    p.r = v.length();
    // At zero length both angles stay 0 and nothing is divided by zero. A NaN length differs from
    // 0, so it carries on into the angles.
    if (p.r != 0.0f) {
        p.pitch = std::asin(std::clamp(v.z / p.r, -1.0f, 1.0f));
        p.spin = std::atan2(v.y, v.x);
    }
    return p;
}

Vector3 polar_to_rect_unchecked(const Polar &p, const Vector3 &origin)
{
    const float across = std::cos(p.pitch);
    return origin + Vector3(p.r * std::cos(p.spin) * across, p.r * std::sin(p.spin) * across, p.r * std::sin(p.pitch));
}

Polar rect_to_polar(const Vector3 &point, const Vector3 &origin)
{
    const Vector3 v = point - origin;
    VKO_ASSERT_AT(SOURCE, RECT_INPUT_LINE, nice(v), "rect_to_polar " << v);
    const Polar p = rect_to_polar_unchecked(point, origin);
    VKO_ASSERT_AT(SOURCE, RECT_RESULT_LINE, nice(p), "rect_to_polar " << p);
    return p;
}

Vector3 polar_to_rect(const Polar &p, const Vector3 &origin)
{
    VKO_ASSERT_AT(SOURCE, POLAR_INPUT_LINE, nice(p), "polar_to_rect " << p);
    // Taken about a zero origin, so the check covers the offset alone; an infinite origin raises
    // nothing.
    const Vector3 v = polar_to_rect_unchecked(p, Vector3());
    VKO_ASSERT_AT(SOURCE, POLAR_RESULT_LINE, nice(v), "polar_to_rect " << v);
    return origin + v;
}

Vector3 polar_to_rect_with_reference(const Polar &p, const Vector3 &forward, const Vector3 &up)
{
    const Vector3 f = forward.normalized();
    if (f == Vector3())
        return {};
    const Vector3 u = (up - f * dot(f, up)).normalized();
    const Vector3 s = cross(u, f);
    const Vector3 q = polar_to_rect(p, Vector3());
    return f * q.x + s * q.y + u * q.z;
}

Polar rect_to_polar_with_reference(const Vector3 &point, const Vector3 &forward, const Vector3 &up)
{
    const Vector3 f = forward.normalized();
    if (f == Vector3())
        return {};
    Vector3 u = (up - f * dot(f, up)).normalized();
    Vector3 s = cross(u, f);
    if (u == Vector3()) {  // up along forward: any side will do
        s = f.perpendicular().normalized();
        u = cross(f, s);
    }
    return rect_to_polar(Vector3(dot(point, f), dot(point, s), dot(point, u)), Vector3());
}

float spin_difference(float a, float b)
{
    float d = a - b;
    // Whole turns in one step: a huge or infinite spin cannot be walked
    // there turn by turn.
    if (d > PI || d < -PI) {
        // fmod keeps the sign of d and leaves less than a full turn, so one correction is enough:
        // 3.5π becomes 1.5π, then −0.5π. An infinite d becomes NaN, fails both comparisons and is
        // returned as NaN.
        d = std::fmod(d, TWO_PI);
        if (d > PI)
            d -= TWO_PI;
        else if (d < -PI)
            d += TWO_PI;
    }
    return d;
}

std::ostream &operator<<(std::ostream &out, const Polar &p)
{
    return write_engine_numbers(out, "Polar {", {p.r, p.pitch, p.spin}, ", ", "}");
}

} // namespace vko
