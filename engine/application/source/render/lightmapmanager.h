#pragma once

// The lightmaps of the level's models. The server has no render target
// for them and resets the list when a program starts.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class LightmapManager;
VKO_SCRIPT_CLASS(LightmapManager, "LightmapManager", NoScriptBase);

class LightmapManager : public Singleton<LightmapManager>,
                        public ScriptReferenceBase,
                        public ScriptReference<LightmapManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x5E0154AE;
    VKO_SCRIPT_OBJECT(LightmapManager, push_cached_handle)

    // Without a render target, as on the server.
    LightmapManager() { publish_instance(); }
    // Resets the lightmaps and forgets every registered model.
    void hard_reset() {}
};

} // namespace vko
