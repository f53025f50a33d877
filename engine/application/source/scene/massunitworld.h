#pragma once

// What the mass-unit manager asks of the World and of its units: spawning,
// deleting and preloading through the World, and the few things it reads
// and sets on a unit. The World publishes this side beside itself, so that
// the manager never includes the world above it.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/singleton.h"

struct lua_State;

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class SparseArray;
class Unit;

class MassUnitWorld : public Singleton<MassUnitWorld> {
public:
    // World:spawn_unit; null when it fails.
    virtual Unit *spawn_unit(idstring type, const Vector3 &position, const GQuat &rotation) = 0;
    virtual void delete_unit(Unit &unit) = 0;
    virtual void preload_unit(idstring type) = 0;

    virtual WeakPointer<Unit> weak(Unit &unit) = 0;
    // Null once the unit is gone.
    virtual Unit *live(const WeakPointer<Unit> &unit) = 0;
    // Handed to deferred deletion.
    virtual bool garbage(Unit &unit) = 0;
    virtual idstring name(Unit &unit) = 0;
    virtual Vector3 position(Unit &unit) = 0;
    virtual GQuat rotation(Unit &unit) = 0;
    // The local position and rotation.
    virtual void place(Unit &unit, const Vector3 &position, const GQuat &rotation) = 0;
    virtual void set_enabled(Unit &unit, bool enabled) = 0;
    virtual void set_visible(Unit &unit, bool visible) = 0;
    virtual void set_mass_unit(Unit &unit) = 0;
    // Entries 8 (in²), 9 (out²) and 10 (no body was awake) are the manager's.
    virtual SparseArray &table(Unit &unit) = 0;
    virtual ps3_name_collision::SceneModel *scene_model(Unit &unit) = 0;

    // A Unit handle, nil for none; and the unit a script argument names,
    // null for nil or a dead one.
    virtual void push_unit(lua_State *L, Unit *unit) = 0;
    virtual Unit *unit_argument(lua_State *L, int index) = 0;
};

} // namespace vko
