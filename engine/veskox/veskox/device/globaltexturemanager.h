#pragma once

// Textures that every material may read by name (global textures).
// Empty until a global texture is set. Scripts reach it as the global
// "GlobalTextureManager".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class GlobalTextureManager;
VKO_SCRIPT_CLASS(GlobalTextureManager, "GlobalTextureManager", NoScriptBase);

class GlobalTextureManager : public Singleton<GlobalTextureManager>,
                             public ScriptReferenceBase,
                             public ScriptReference<GlobalTextureManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x34DD9FE1;
    VKO_SCRIPT_OBJECT(GlobalTextureManager, push_cached_handle)

    GlobalTextureManager() { publish_instance(); }
};

} // namespace vko
