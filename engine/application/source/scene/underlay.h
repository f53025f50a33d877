#pragma once

// A background scene drawn behind the World.

#include "scene/scenemanager.h"

namespace vko {

class Underlay;
VKO_SCRIPT_CLASS(Underlay, "Underlay", ps3_name_collision::SceneManager);

class Underlay : public ps3_name_collision::SceneManager, public ScriptReference<Underlay> {
public:
    static constexpr uint32_t TYPE_ID = 0xA086C083;
    VKO_SCRIPT_OBJECT(Underlay, push_cached_handle)

    using SceneManager::SceneManager;
};

} // namespace vko
