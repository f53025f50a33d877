#pragma once

// The game world: the scene of units, the level and their update. The
// Application makes one, with the textures under the Context's texture
// directory followed by "world\".

#include "scene/scenemanager.h"

#include "veskox/utility/singleton.h"

namespace vko {

class World : public ps3_name_collision::SceneManager, public Singleton<World> {
public:
    explicit World(const std::string &texture_directory) : SceneManager(texture_directory) { publish_instance(); }
};

} // namespace vko
