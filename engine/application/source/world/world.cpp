#include "world/world.h"

#include "veskox/scene/occlusionmanager.h"

namespace vko {

World::World(const std::string &texture_directory)
    : SceneManager(texture_directory), _occlusion_manager(std::make_unique<OcclusionManager>())
{
    publish_instance();
}

World::~World() = default;

void World::clear()
{
    SceneManager::clear();
    _occlusion_manager->clear();
}

void ScriptBinding<World>::methods(ScriptMethods<World> &m)
{
    m.method<&World::occlusion_manager>("occlusion_manager");  // occlusion_manager() -> OcclusionManager
}

} // namespace vko
