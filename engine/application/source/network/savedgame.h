#pragma once

// The saved-game block: what Save writes into a save file before its info
// value and trailer, and what the network hands a client that drops in.
//
//   uint32 version (2), uint32 string-table offset, uint32 unit count,
//   the unit records, the global table, the string table (2-byte
//   references, the first string used gets index 0).
//
// A unit record is its id, its type name's reference, the bit-packed state
// (pose, flags, ids, constraint flags, body states) and, when the packed
// state says so, its saved-data table. Blocks come from files and peers:
// a read that runs out of data raises the archive's past-end error or
// UnpackError, and nothing in the block is trusted before it is checked.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/weakpointer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct lua_State;

namespace vko {

class Archive;
class ScriptSerializer;
class Unit;
class XmlReferenceTable;

// One body of a saved unit. The pose and velocities are kept only for an
// enabled dynamic body; centimetres, centimetres and radians per second.
struct SavedBodyState {
    Vector3 position;
    GQuat rotation;
    Vector3 linear_velocity;
    Vector3 angular_velocity;
    bool enabled = false;
    bool awake = false;
    int32_t motion = 0; // 1 dynamic, 2 keyframed, 3 fixed

    bool keeps_motion() const { return enabled && motion == 1; }
};

class SavedUnitData {
public:
    // Bytes the packed state may take.
    static constexpr size_t PACKED_LIMIT = 8000;
    // Constraints and bodies a record holds; the first ones of a model
    // with more are saved.
    static constexpr size_t MAX_ENTRIES = 127;

    // With a new empty saved-data table in L.
    explicit SavedUnitData(lua_State *L);

    // False when the saved data could not be written (logged on ERR): the
    // record then promises a value it lacks.
    bool save(Archive &archive, XmlReferenceTable &strings, ScriptSerializer &serializer) const;
    void load(Archive &archive, XmlReferenceTable &strings, ScriptSerializer &serializer);

    uint32_t id = 0;
    // The saved unit while saving, the spawned one after a load: held weakly,
    // since the scripts' callbacks in between may delete any unit.
    WeakPointer<Unit> unit;
    idstring type;
    Vector3 position;
    GQuat rotation;
    bool enabled = true;
    bool mass_unit = false;
    int32_t network_unit_id = -1;
    int32_t editor_id = -1;
    std::vector<SavedBodyState> bodies;
    std::vector<bool> constraints;
    ScriptTable saved_data;
};

class SavedGame {
public:
    static constexpr uint32_t VERSION = 2;

    // Empty, with a new global table in L; strings and unit references go
    // through the serializer.
    SavedGame(lua_State *L, ScriptSerializer &serializer);
    ~SavedGame();
    SavedGame(const SavedGame &) = delete;
    SavedGame &operator=(const SavedGame &) = delete;

    // Writes the block at the archive's position; the string-table offset
    // is an archive position. False when a value could not be written
    // (logged on ERR).
    bool save(Archive &archive);
    // Reads the block at the archive's position: "Unknown save file
    // version." for another version; a block that ends early raises.
    void load(Archive &archive);

    std::vector<std::unique_ptr<SavedUnitData>> &units() { return _units; }
    const ScriptTable &global_data() const { return _global_data; }

private:
    lua_State *_state;
    ScriptSerializer &_serializer;
    std::vector<std::unique_ptr<SavedUnitData>> _units;
    ScriptTable _global_data;
};

} // namespace vko
