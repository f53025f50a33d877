#pragma once

// The physics world of the game.

#include "veskox/utility/singleton.h"

namespace vko {

class Physics : public Singleton<Physics> {
public:
    Physics() { publish_instance(); }
};

} // namespace vko
