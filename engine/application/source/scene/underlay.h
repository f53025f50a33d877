#pragma once

// A background scene drawn behind the World.

#include "scene/scenemanager.h"

namespace vko {

class Underlay : public ps3_name_collision::SceneManager {
public:
    using SceneManager::SceneManager;
};

} // namespace vko
