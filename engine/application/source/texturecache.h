#pragma once

// The textures the game asks for by name, loaded on request and shared.
// So far it holds no textures: the server draws nothing, and script
// texture requests come with their own code.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class TextureCache;
VKO_SCRIPT_CLASS(TextureCache, "TextureCache", NoScriptBase);

class TextureCache : public Singleton<TextureCache>,
                     public ScriptReferenceBase,
                     public ScriptReference<TextureCache> {
public:
    static constexpr uint32_t TYPE_ID = 0xCFB8C84D;
    VKO_SCRIPT_OBJECT(TextureCache, push_cached_handle)

    TextureCache() { publish_instance(); }
};

} // namespace vko
