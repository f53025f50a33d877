#include "world/world.h"

#include "render/cullingmanager.h"
#include "world/unitmanager.h"

#include "veskox/scene/occlusionmanager.h"

namespace vko {

World::World(const std::string &texture_directory)
    : SceneManager(texture_directory), _occlusion_manager(std::make_unique<OcclusionManager>()),
      _culling_manager(std::make_unique<CullingManager>()),
      _unit_manager(std::make_unique<UnitManager>(*_culling_manager))
{
    publish_instance();
}

World::~World() = default;

void World::clear()
{
    SceneManager::clear();
    _occlusion_manager->clear();
}

void World::delete_unit(Unit *unit) { _unit_manager->forget_unit(unit); }

void ScriptBinding<World>::methods(ScriptMethods<World> &m)
{
    m.method<&World::occlusion_manager>("occlusion_manager");  // occlusion_manager() -> OcclusionManager
    m.method<&World::unit_manager>("unit_manager");            // unit_manager() -> UnitManager
}

} // namespace vko
