#pragma once

// Direction and distance as length, pitch and spin (radians): pitch is the
// elevation above the xy plane, spin the azimuth in it from the x axis
// toward the y axis. Cameras and scripts aim things in this form.

#include "veskox/math/vector3.h"

#include <iosfwd>

namespace vko {

struct Polar {
    float r = 0.0f;
    float pitch = 0.0f;
    float spin = 0.0f;

    constexpr Polar() = default;
    constexpr Polar(float r_, float pitch_, float spin_) : r(r_), pitch(pitch_), spin(spin_) {}

    constexpr bool operator==(const Polar &o) const { return r == o.r && pitch == o.pitch && spin == o.spin; }
};

bool nice(const Polar &p);

// The Polar of point seen from origin, and back. A value that is not nice
// on the way in or out raises an engine error naming it.
Polar rect_to_polar(const Vector3 &point, const Vector3 &origin);
Vector3 polar_to_rect(const Polar &p, const Vector3 &origin);
// The same without the checks, for callers that test what comes out: a
// value that is not nice on the way in, or an offset whose length is no
// float, gives one that is not nice.
Polar rect_to_polar_unchecked(const Vector3 &point, const Vector3 &origin);
Vector3 polar_to_rect_unchecked(const Polar &p, const Vector3 &origin);

// The same in the frame whose x axis is forward and whose z axis is up
// with its forward part taken out. A zero forward gives the zero vector and
// the zero Polar; for an up along forward the Polar takes a side of its own.
Vector3 polar_to_rect_with_reference(const Polar &p, const Vector3 &forward, const Vector3 &up);
Polar rect_to_polar_with_reference(const Vector3 &point, const Vector3 &forward, const Vector3 &up);

// a.spin − b.spin taken into [−π, π] by whole turns.
float spin_difference(float a, float b);

// "Polar {r, pitch, spin}", radians, numbers as Vector3's engine text.
std::ostream &operator<<(std::ostream &out, const Polar &p);

} // namespace vko
