#pragma once

// The World's units in saved games: which units a save takes and what of
// each (pose, ids, bodies, constraint switches, the table their script
// extensions fill), and how a load clears the World's synchronised units
// and spawns the saved ones again. Saved script data may hold units: a
// unit of the same block travels as its saved-unit id and comes back as
// the unit spawned for it (nil when none could be), a unit placed with an
// editor id as that unit, any other as the nearest unit of its type in its
// slot at the saved place.

#include "network/savedgame.h"
#include "scene/save.h"

#include "veskox/collections/collector.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace vko {

class Unit;

class UnitReference;
VKO_SCRIPT_CLASS(UnitReference, "UnitReference", NoScriptBase);

// What the reader of a saved unit pushes until the load replaces it.
class UnitReference : public ScriptReferenceBase, public ScriptReference<UnitReference> {
public:
    static constexpr uint32_t TYPE_ID = 0xD33D5E91;
    VKO_SCRIPT_OBJECT(UnitReference, push_cached_handle)

    explicit UnitReference(uint32_t id) : _id(id) {}
    uint32_t id() const { return _id; }

private:
    uint32_t _id;
};

// The units of synchronised types that the network still keeps in step.
class UnitsToSave : public Filter<Unit *, Unit *> {
public:
    using Filter::Filter;
    void collect(Unit *const &unit) override;
};

// The units of synchronised types, detached or not.
class UnitsToDeleteOnLoad : public Filter<Unit *, Unit *> {
public:
    using Filter::Filter;
    void collect(Unit *const &unit) override;
};

// The program's one map of saved units: emptied at the start of every save
// and load. A save enters the units it takes, a load the units it spawned
// and the placeholders its reads pushed.
class SavedUnitMap {
public:
    static SavedUnitMap &instance();

    void clear();
    void enter_saved(const Unit *unit, uint32_t id);
    // The units of the ids are no longer taken: their addresses may be
    // other units' by now.
    void forget_saved(const std::set<uint32_t> &ids);
    // False for a unit this save does not take.
    bool saved_id(const Unit *unit, uint32_t &id) const;
    void enter_spawned(uint32_t id, Unit *unit);
    // Pushes a new placeholder of the id.
    void push_reference(lua_State *L, uint32_t id);
    // Every placeholder in the tables, at any depth and as key or value,
    // becomes the unit spawned for its id, or goes when there is none.
    void resolve(const std::vector<const ScriptTable *> &tables);

private:
    std::map<const Unit *, uint32_t> _saved;
    std::map<uint32_t, WeakPointer<Unit>> _spawned;
    std::vector<std::unique_ptr<UnitReference>> _pending;
};

class SavedUnits : public Save::Units {
public:
    // Mass units are spawned and deleted through the mass-unit manager, or
    // through these when they are set.
    using MassSpawn = std::function<Unit *(idstring type, const Vector3 &position, const GQuat &rotation)>;
    using MassDelete = std::function<void(idstring type)>;
    void set_mass_units(MassSpawn spawn, MassDelete remove);

    void register_references(ScriptSerializer &serializer) override;
    bool save_block(Archive &archive, ScriptSerializer &serializer) override;
    void load_block(Archive &archive, ScriptSerializer &serializer) override;

    // The World's units and the scripts' tables into the game; false when
    // a script callback failed (logged), after all of them ran.
    bool collect_saved_units(SavedGame &game);
    // The World's synchronised units go, the game's come back, then the
    // scripts get their tables.
    void restore_saved_units(SavedGame &game);
    // The record's unit, placed as saved; null, logged, when it cannot be made.
    Unit *spawn_saved_unit(SavedUnitData &record);

private:
    // The record's unit, or null with one line naming the record when its
    // place is not finite or its spawn is refused.
    Unit *restore_unit(SavedUnitData &record);
    void delete_for_load(Unit *unit, std::vector<idstring> &mass_types);
    Unit *spawn_mass_unit(const SavedUnitData &record) const;

    MassSpawn _mass_spawn;
    MassDelete _mass_delete;
};

} // namespace vko
