#pragma once

// What a scene model asks of the unit that owns it: its slot, a new look at
// its awake state when the model starts or stops moving, and the unit
// itself, for the callers above that know units and for the search maps the
// model files its objects in. The unit hands itself in as this side, so
// that the scene folder never includes the world above it.

#include "veskox/script/weakpointer.h"

#include <cstdint>

namespace vko {
class Unit;
}

namespace ps3_name_collision {

class SceneModelOwner {
public:
    virtual ~SceneModelOwner() = default;

    // The unit itself, for the callers above that know units.
    virtual vko::Unit *unit() = 0;
    // The unit as a search map's item keeps it.
    virtual vko::WeakPointer<vko::Unit> weak_unit() = 0;
    virtual int32_t slot() const = 0;
    // The model started or stopped moving.
    virtual void refresh_awake() = 0;
};

} // namespace ps3_name_collision
