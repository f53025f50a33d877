#pragma once

// The engine's finiteness test: a value is nice when none of its numbers is
// infinite or NaN. Positions, directions and transforms are checked with it
// before they reach code that would spread a bad number.

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"

#include <cmath>
#include <initializer_list>
#include <string>

namespace vko {

// Widened first, as the checks always have been.
inline bool nice(float value) { return std::isfinite(static_cast<double>(value)); }

inline bool nice(const Vector3 &v) { return nice(v.x) && nice(v.y) && nice(v.z); }

// The three axes and the translation; the fourth column is not looked at.
inline bool nice(const Matrix4 &m)
{
    for (int r = 0; r < 4; ++r)
        if (!nice(m.row(r)))
            return false;
    return true;
}

// Every entry, the fourth column too: a general inverse (Matrix4::invert)
// may leave any of them infinite.
inline bool every_entry_nice(const Matrix4 &m)
{
    for (const auto &row : m.m)
        for (float v : row)
            if (!nice(v))
                return false;
    return true;
}

// Whether every one of the values is nice: finite(position, velocity, time).
template <class... Values> bool finite(const Values &...values) { return (nice(values) && ...); }

// "" when every value is nice, else the words a warning about them uses:
// "a value that is not finite (1, nan, 3)".
std::string not_finite_text(std::initializer_list<float> values);

} // namespace vko
