#pragma once

// What a level asks of the World's units beyond what the mass-unit
// manager's side gives (spawning, preloading, unit handles): a unit's type,
// editor id and stored pose, the editor-id look-up, and whether this peer
// makes a type's units itself. The network side publishes it, so that
// levels never include the world and the network above them.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class Unit;

class LevelWorld : public Singleton<LevelWorld> {
public:
    struct Placement {
        idstring type;  // the name of its unit data
        int32_t editor_id = -1;
        Vector3 position;  // local
        GQuat rotation;    // local
    };

    virtual Placement placement(Unit &unit) = 0;
    virtual void set_editor_id(Unit &unit, int32_t id) = 0;
    // Null when no unit has the id.
    virtual Unit *find_by_editor_id(int32_t id) = 0;
    // False on a network client for types whose units the server sends.
    virtual bool made_here(idstring type) = 0;
};

} // namespace vko
