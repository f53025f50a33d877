#pragma once

// What the brush asks of a unit it draws: its model's box, placed as the
// unit stands. The unit answers it, so that render never includes the world
// above it.

#include "veskox/math/oobb.h"

namespace vko {

class UnitBounds {
public:
    virtual ~UnitBounds() = default;
    // Empty without a model.
    virtual OOBB bounding_box() const = 0;
};

} // namespace vko
