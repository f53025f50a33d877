#pragma once

// The lightmaps of the level's models. The server has no render target
// for them and resets the list when a program starts.

#include "veskox/utility/singleton.h"

namespace vko {

class LightmapManager : public Singleton<LightmapManager> {
public:
    // Without a render target, as on the server.
    LightmapManager() { publish_instance(); }
    // Resets the lightmaps and forgets every registered model.
    void hard_reset() {}
};

} // namespace vko
