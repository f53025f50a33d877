#pragma once

// One bone of the blender's pose: the local transform the animations mixed
// for it this frame, which the modifiers may then change. A pose holds one
// record per bone of the animatable set, in set order.

#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstdint>

namespace animation {

struct BonePose {
    vko::Vector3 position;
    vko::GQuat rotation;
    uint8_t valid = 0;  // position and rotation hold this frame's value
    uint8_t active = 1; // the blender's own; modifiers leave it
};

} // namespace animation
