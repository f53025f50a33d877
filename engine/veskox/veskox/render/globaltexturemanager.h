#pragma once

// Textures that every material may read by name (global textures).
// Empty until a global texture is set.

#include "veskox/utility/singleton.h"

namespace vko {

class GlobalTextureManager : public Singleton<GlobalTextureManager> {
public:
    GlobalTextureManager() { publish_instance(); }
};

} // namespace vko
