#pragma once

// The bounds of an object in its own space: a box and a sphere about the
// origin, each valid when its flag is set.

#include "veskox/math/vector3.h"

#include <cstdint>

namespace vko {

struct BoundingVolume {
    static constexpr uint32_t BOX_VALID = 2;
    static constexpr uint32_t SPHERE_VALID = 4;
    // An object whose volume carries this is never culled.
    static constexpr uint32_t NOT_CULLED = 8;

    Vector3 min;
    Vector3 max;
    float radius = 0.0f;
    uint32_t flags = 0;
};
static_assert(sizeof(BoundingVolume) == 32, "files hold the volume as it lies in memory");

} // namespace vko
