#pragma once

// Physics-driven effects (debris, cloth, fluids); made when the Context
// enables them.

#include "veskox/utility/singleton.h"

namespace vko {

class PhysicsEffects : public Singleton<PhysicsEffects> {
public:
    PhysicsEffects() { publish_instance(); }
};

} // namespace vko
