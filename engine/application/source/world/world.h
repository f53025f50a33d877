#pragma once

// The game world: the scene of units, the level and their update. The
// Application makes one, with the textures under the Context's texture
// directory followed by "world\", and publishes it as the global "World".
// It owns the occlusion manager of the running game.

#include "scene/scenemanager.h"

#include "veskox/utility/singleton.h"

#include <memory>

namespace vko {

class CullingManager;
class OcclusionManager;
class Unit;
class UnitManager;
class World;
VKO_SCRIPT_CLASS(World, "World", ps3_name_collision::SceneManager);

class World : public ps3_name_collision::SceneManager, public ScriptReference<World>, public Singleton<World> {
public:
    // Scene-table walks tell the World from the other scenes by this id.
    static constexpr uint32_t TYPE_ID = 0xF5A7924E;
    VKO_SCRIPT_OBJECT(World, push_cached_handle)

    explicit World(const std::string &texture_directory);
    ~World() override;

    // Forgets the occluders with the rest of the world.
    void clear() override;

    OcclusionManager *occlusion_manager() const { return _occlusion_manager.get(); }
    CullingManager &culling_manager() const { return *_culling_manager; }
    UnitManager *unit_manager() const { return _unit_manager.get(); }
    // Leaves the unit's highlight behind; the caller deletes it.
    void delete_unit(Unit *unit);

private:
    std::unique_ptr<OcclusionManager> _occlusion_manager;
    std::unique_ptr<CullingManager> _culling_manager;
    std::unique_ptr<UnitManager> _unit_manager;
};

} // namespace vko
