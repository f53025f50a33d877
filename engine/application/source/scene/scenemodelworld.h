#pragma once

// What scene models ask of the World they stand in: the scene whose culling
// their groups join and whose light sets hold their lights while they are
// enabled, and the occlusion manager their occluders go to. The World
// publishes itself as this side too, so that scene models never include
// the world above them.

#include "veskox/utility/singleton.h"

namespace vko {
class OcclusionManager;
}

namespace ps3_name_collision {

class SceneManager;

class SceneModelWorld : public vko::Singleton<SceneModelWorld> {
public:
    virtual SceneManager &model_scene() = 0;
    // Null without one.
    virtual vko::OcclusionManager *occlusion_manager() const = 0;
};

} // namespace ps3_name_collision
