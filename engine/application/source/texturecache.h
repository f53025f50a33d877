#pragma once

// The textures the game asks for by name, loaded on request and shared.
// So far it holds no textures: the server draws nothing, and script
// texture requests come with their own code.

#include "veskox/utility/singleton.h"

namespace vko {

class TextureCache : public Singleton<TextureCache> {
public:
    TextureCache() { publish_instance(); }
};

} // namespace vko
