/*
 * Connects the mass units to the World through the MassUnitWorld interface.
 * publish_world_mass_units creates a single adapter object, and its constructor publishes it.
 * Calls made through the interface are then forwarded either to World::instance() or to the unit
 * passed in. The adapter has no fields of its own and looks the World up again on each call that
 * needs it.
 */
#include "world/worldmassunits.h"

#include "scene/massunitworld.h"
#include "world/unit.h"
#include "world/world.h"

#include "veskox/script/scriptclass.h"

namespace vko {

namespace {

class WorldMassUnits : public MassUnitWorld {
public:
    WorldMassUnits() { publish_instance(); }

    // Gives null when there is no World, so a caller has to check the result before using it.
    Unit *spawn_unit(idstring type, const Vector3 &position, const GQuat &rotation) override
    {
        World *world = World::instance();
        return world != nullptr ? world->spawn_unit(type, position, rotation) : nullptr;
    }
    void delete_unit(Unit &unit) override
    {
        // With no World there is nothing to delete from, and the call does nothing.
        if (World *world = World::instance())
            world->delete_unit(&unit);
    }
    void preload_unit(idstring type) override
    {
        if (World *world = World::instance())
            world->preload_unit(type);
    }

    // Counterpart of live(): a reference made here is turned back into a pointer there. Since the
    // reference does not keep the unit alive, the pointer has to be checked at each use.
    WeakPointer<Unit> weak(Unit &unit) override { return WeakPointer<Unit>(&unit); }
    Unit *live(const WeakPointer<Unit> &unit) override { return unit.get(); }
    bool garbage(Unit &unit) override { return unit.garbage(); }
    idstring name(Unit &unit) override { return unit.name(); }
    Vector3 position(Unit &unit) override { return unit.position(); }
    GQuat rotation(Unit &unit) override { return unit.rotation(); }
    void place(Unit &unit, const Vector3 &position, const GQuat &rotation) override
    {
        unit.set_local_position(position);
        unit.set_local_rotation(rotation);
    }
    void set_enabled(Unit &unit, bool enabled) override { unit.set_enabled(enabled); }
    void set_visible(Unit &unit, bool visible) override { unit.set_visible(visible); }
    void set_mass_unit(Unit &unit) override { unit.set_mass_unit(true); }
    SparseArray &table(Unit &unit) override { return unit.sparse_array(); }
    ps3_name_collision::SceneModel *scene_model(Unit &unit) override { return unit.scene_model(); }

    void push_unit(lua_State *L, Unit *unit) override { script::Result<Unit *>::push(L, unit); }
    Unit *unit_argument(lua_State *L, int index) override { return script::Arg<Unit *>::read(L, index); }
};

} // namespace

void publish_world_mass_units()
{
    // Construction happens the first time control reaches this line, and the constructor does the
    // publishing. The object then lasts until static destruction at program exit.
    static WorldMassUnits side; // scene/ sits below world/: the mass units reach units only through this
}

} // namespace vko
