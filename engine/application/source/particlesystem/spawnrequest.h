#pragma once

// An effect spawned with a parent object: kept by the particle system that
// owns the effect, so that its start is placed at the parent's transform
// of the system's next command phase and the effect follows the parent
// after. The parent is held weakly: it may go first.

#include "particlesystem/effectid.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/weakpointer.h"

namespace effects_tng {

struct SpawnRequest {
    // No parent, NO_EFFECT, at the origin, unturned.
    SpawnRequest() = default;
    // Takes the parent's weak block (none for no parent); a copy takes one
    // more reference on it.
    SpawnRequest(vko::Object3D *parent_object, EffectId id, const vko::Vector3 &position,
                 const vko::Matrix4 &rotation)
        : parent(parent_object), effect(id), local_position(position), local_rotation(rotation)
    {
    }

    vko::WeakPointer<vko::Object3D> parent;
    EffectId effect = NO_EFFECT;
    vko::Vector3 local_position;
    vko::Matrix4 local_rotation; // translation row (0, 0, 0, 1)
};

} // namespace effects_tng
