#pragma once

// The description a force field is made from: where it stands, how its
// space is measured, whom it acts on and with what kernel. The physics
// effects fill one per force-field action when they read their files.

#include "platform/physx/shape.h"
#include "platform/physx/types.h"

#include <cstdint>

namespace vko::px {

class Actor;

enum ForceFieldCoordinates : int32_t {
    FF_CARTESIAN = 0,
    FF_SPHERICAL = 1,
    FF_CYLINDRICAL = 2,
    FF_TOROIDAL = 3,
};

struct ForceFieldDesc {
    Pose pose;
    int32_t coordinates = FF_CARTESIAN;
    uint16_t group = 0;
    GroupsMask groups_mask;
    uint32_t flags = 0;
    // How the field meets each kind of object: fluids, cloths, soft bodies, rigid bodies.
    int32_t fluid_type = 0;
    int32_t cloth_type = 0;
    int32_t soft_body_type = 0;
    int32_t rigid_body_type = 0;
    uint32_t variety = 0;
    Actor *actor = nullptr;
    void *kernel = nullptr;
    const char *name = nullptr;
    void *user_data = nullptr;
};

} // namespace vko::px
