/*
 * Carries the synchronised units of the World, and the scripts' own data, into a saved-game block
 * and back. A save gives each unit an id, fills a record from it, runs the save callbacks and then
 * writes, with unit handles in script data turned into references. A load reads the whole block
 * first, deletes the present units, spawns the saved ones, swaps the placeholders in the script
 * tables for them and runs the load callbacks last. SavedUnitMap is the state shared by these
 * steps and the serializer's reference functions; each save or load begins by clearing it, so two
 * must not overlap.
 */
#include "network/savedunits.h"

#include "network/network.h"
#include "network/synchronizer.h"
#include "physics/body.h"
#include "physics/slotmask.h"
#include "scene/massunitmanager.h"
#include "scene/scenemodel.h"
#include "world/unit.h"
#include "world/unitdata.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include "veskox/files/archive.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/scriptcollectors.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/scriptserializer.h"
#include "veskox/xml/stringpool.h"

#include "lua.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <string>

namespace vko {

namespace {

// The kinds of a unit reference in saved script data.
enum ReferenceKind : uint8_t { SAVED_UNIT = 0, EDITOR_UNIT = 1, PLACED_UNIT = 2 };

// The test shared by both filters, for saving and for deleting on load. A unit without data counts
// as not synchronised.
bool synchronised(const Unit &unit)
{
    return unit.data() != nullptr && unit.data()->network_sync() != unit_database::SYNC_NONE;
}

// False without a network, so a game played alone takes the same path as a server.
bool client_spawning()
{
    const Network *network = Network::instance();
    return network != nullptr && network->is_client() && network->client_spawning();
}

// Pushes exactly one value in either case, which the stack arithmetic of its callers relies on.
void push_unit(lua_State *L, Unit *unit)
{
    if (unit != nullptr)
        unit->push(L);
    else
        lua_pushnil(L);
}

// A script failure of a save or load callback is reported, and the rest
// of the save or load goes on; false after a failure.
template <class Call> bool report_script_errors(Call call)
{
    // Catches LuaError alone; any other exception passes through and ends the save or load.
    try {
        call();
        return true;
    } catch (const LuaError &error) {
        ERR << error.what() << std::endl;
        return false;
    }
}

// A script that does not define the global is no failure: nothing is called and the result is
// true. The guard stands inside the call, so the stack is put back when the function raises as
// well.
bool call_global(lua_State *L, const char *name, const ScriptTable &table)
{
    return report_script_errors([&] {
        ScriptStackGuard guard(L);
        lua_getglobal(L, name);
        if (lua_isfunction(L, -1))
            ScriptVar(L, -1).call_with_table(table);
    });
}

// The collectors are chained from the end: the manager feeds the filter, the filter passes a unit
// to the weak converter, and that one appends to the vector. Weak pointers are needed because
// callers delete units or run scripts while they walk the list.
template <class Filter> std::vector<WeakPointer<Unit>> synchronised_units(const World &world)
{
    std::vector<WeakPointer<Unit>> units;
    VectorCollector<WeakPointer<Unit>> into(units);
    WeakConvertCollector<Unit> weak(into);
    Filter filter(weak);
    world.unit_manager()->collect_weak_units(filter, SlotMask::all());
    return units;
}

GQuat rotation_of(const Matrix4 &m)
{
    GQuat q;
    q.from_matrix(m);
    return q;
}

// Takes the body's own enable bit rather than the whole mask, since that is the bit restore_model
// sets again. Pose and velocities are read for each body, though the record keeps them just where
// keeps_motion() holds.
SavedBodyState body_state(const ps3_name_collision::Body &body)
{
    SavedBodyState state;
    state.enabled = (body.enable_bits() & ps3_name_collision::Body::OWN_BIT) != 0;
    state.awake = body.active();
    state.motion = body.motion();
    state.position = body.world_position();
    state.rotation = rotation_of(body.world_matrix());
    state.linear_velocity = body.velocity(); // zero for a body that physics does not move
    state.angular_velocity = body.angular_velocity();
    return state;
}

// Constraints and bodies go in without names, in the model's order, and restore_model matches them
// by index alone. A unit without a scene model leaves both lists empty.
std::unique_ptr<SavedUnitData> record_of(Unit &unit, uint32_t id, lua_State *L)
{
    auto record = std::make_unique<SavedUnitData>(L);
    record->id = id;
    record->unit = WeakPointer<Unit>(&unit);
    record->type = unit.type();
    const Matrix4 transform = unit.transform_matrix();
    record->position = transform.translation();
    record->rotation = rotation_of(transform);
    record->enabled = unit.enabled();
    record->mass_unit = unit.mass_unit();
    record->network_unit_id = unit.network_unit_id();
    record->editor_id = unit.editor_id();
    if (const ps3_name_collision::SceneModel *model = unit.scene_model()) {
        for (const auto &[name, constraint] : model->constraints())
            record->constraints.push_back(model->is_constraint_enabled(name));
        for (const auto &body : model->bodies())
            record->bodies.push_back(body_state(*body));
    }
    return record;
}

// Whether a unit can stand at the record's place: the matrix its position
// and rotation make is finite. Saves are files, so a record may hold any bits.
bool finite_place(const SavedUnitData &record)
{
    // The finished matrix is tested rather than the record's numbers, so an overflow while it is
    // made is caught along with a NaN or infinity that was stored.
    Matrix4 m;
    record.rotation.to_matrix(m);
    m.set_translation(record.position);
    for (const auto &row : m.m)
        for (float value : row)
            if (!std::isfinite(value))
                return false;
    return true;
}

// The saved pose and switches, on a unit of the saved type.
void restore_model(ps3_name_collision::SceneModel &model, const SavedUnitData &record)
{
    const auto &bodies = model.bodies();
    // The counts can differ, since a record holds at most 127 bodies: of a model with 130, the
    // last three stay as they were spawned.
    for (size_t i = 0; i < std::min(bodies.size(), record.bodies.size()); ++i) {
        ps3_name_collision::Body &body = *bodies[i];
        const SavedBodyState &state = record.bodies[i];
        // Zero is the default of a state whose motion was never set, so the body keeps the motion
        // it was spawned with.
        if (state.motion != 0)
            body.set_motion(state.motion);
        body.update_enabled(ps3_name_collision::Body::OWN_BIT, state.enabled, true);
        // The other bodies come back with a zero pose, because none was stored for them;
        // teleporting them would move them to the origin.
        if (state.keeps_motion())
            body.teleport_to_state(state.position, state.rotation, state.linear_velocity, state.angular_velocity);
        // Done after the body has its pose and velocities. A model with a vehicle is left out, so
        // its bodies stay awake even if they were saved asleep.
        if (state.enabled && !state.awake && model.vehicle() == nullptr)
            body.put_to_sleep();
    }
    // The index picks the name, and the name does the switching, so the order of constraint_name
    // must match the order record_of walked.
    for (size_t i = 0; i < std::min(model.num_constraints(), record.constraints.size()); ++i) {
        if (record.constraints[i])
            model.enable_constraint(model.constraint_name(i));
        else
            model.disable_constraint(model.constraint_name(i));
    }
    for (size_t i = 0; i < model.object_count(); ++i)
        model.object_at(i)->update_world_transform();
    model.mark_dirty(1);
}

// Tries the id of this save first, so a saved unit that also has an editor id is still referred to
// by its record. Ids are entered before anything is written, which lets a record refer to a unit
// whose own record comes later. The bytes after the kind must match what read_reference takes for
// that kind.
void write_reference(ScriptSerializer &, Archive &out, lua_State *L, int index)
{
    const Unit &unit = *dynamic_cast<Unit *>(script::handle_object(L, index)); // the writer of Unit's type id
    uint32_t id = 0;
    if (SavedUnitMap::instance().saved_id(&unit, id)) {
        const uint8_t kind = SAVED_UNIT;
        out.checked_write(&kind, 1);
        out.checked_write(&id, 4);
    } else if (unit.editor_id() == Unit::NO_EDITOR_ID) { // neither saved nor placed by the editor: found by place on load
        const uint8_t kind = PLACED_UNIT;
        const uint32_t slot = static_cast<uint32_t>(unit.slot());
        const Vector3 position = unit.position();
        const float place[3] = {position.x, position.y, position.z};
        out.checked_write(&kind, 1);
        out.checked_write(&slot, 4);
        out.write_cstring(unit.type().s());
        out.checked_write(place, sizeof place);
    } else {
        const uint8_t kind = EDITOR_UNIT;
        const int32_t editor_id = unit.editor_id();
        out.checked_write(&kind, 1);
        out.checked_write(&editor_id, 4);
    }
}

// The unit of the type nearest to the place among the units of the slot.
Unit *nearest_unit(uint32_t slot, idstring type, const Vector3 &place)
{
    const World *world = World::instance();
    // The slot comes from the file and is compared as unsigned, so 0xFFFFFFFF is refused here
    // instead of becoming slot -1 in the cast below.
    if (world == nullptr || slot >= static_cast<uint32_t>(UnitManager::SLOTS))
        return nullptr;
    Unit *best = nullptr;
    float best_distance = std::numeric_limits<float>::max();
    for (Unit *unit : world->unit_manager()->units_in_slot(static_cast<int32_t>(slot))) {
        const Vector3 d = unit->position() - place;
        const float distance = d.x * d.x + d.y * d.y + d.z * d.z;
        // There is no limit on how far off the unit may be. On equal distances the first one found
        // stays, and a place holding NaN matches nothing because the comparison is false, so the
        // reference becomes nil.
        if (unit->type() == type && distance < best_distance) {
            best = unit;
            best_distance = distance;
        }
    }
    return best;
}

// Runs while the block is being read, before any saved unit exists. A reference to a saved unit
// therefore becomes a placeholder for now, while the other two kinds are looked up at once among
// the units already in the World and become nil when none is found.
ScriptVar read_reference(ScriptSerializer &, Archive &in, lua_State *L)
{
    uint8_t kind = 0;
    in.checked_read(&kind, 1);
    switch (kind) {
    case SAVED_UNIT: {
        uint32_t id = 0;
        in.checked_read(&id, 4);
        SavedUnitMap::instance().push_reference(L, id);
        break;
    }
    case EDITOR_UNIT: {
        int32_t editor_id = 0;
        in.checked_read(&editor_id, 4);
        push_unit(L, Unit::find_by_editor_id(editor_id));
        break;
    }
    case PLACED_UNIT: {
        uint32_t slot = 0;
        std::string type;
        float place[3];
        in.checked_read(&slot, 4);
        read_terminated(in, type);
        in.checked_read(place, sizeof place);
        push_unit(L, nearest_unit(slot, idstring(type), Vector3(place[0], place[1], place[2])));
        break;
    }
    default:
        throw SerializerError("[Save] Unknown kind " + std::to_string(kind) + " of a saved unit reference");
    }
    // Each case above leaves one value on top of the stack, and that value is the result.
    return ScriptVar(L, lua_gettop(L));
}

// Null for plain values and for handles to other classes, so a unit that was already put in place
// is passed over.
const UnitReference *placeholder_at(lua_State *L, int slot)
{
    return script::is_handle(L, slot) ? dynamic_cast<const UnitReference *>(script::handle_object(L, slot)) : nullptr;
}

// The unit spawned for the placeholder's id, or nil.
void push_spawned(lua_State *L, const UnitReference &placeholder, const std::map<uint32_t, WeakPointer<Unit>> &spawned)
{
    auto found = spawned.find(placeholder.id());
    push_unit(L, found != spawned.end() ? found->second.get() : nullptr);
}

// Replaces placeholders in two steps. Values are swapped during the walk, and nested tables are
// resolved on the way, whether they are values or keys. A placeholder used as a key is just noted,
// because Lua does not allow new fields to be added to a table while lua_next walks it.
void resolve_table(lua_State *L, int table, const std::map<uint32_t, WeakPointer<Unit>> &spawned,
                   std::set<const void *> &seen)
{
    // Each table once: saved data may hold cycles, and deep nesting stops at the stack's end.
    if (!seen.insert(lua_topointer(L, table)).second || !lua_checkstack(L, 8))
        return;
    lua_newtable(L); // the placeholders met as keys, moved once the walk is over
    const int keys = lua_gettop(L);
    int key_count = 0;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        const int value = lua_gettop(L);
        const int key = value - 1;
        if (lua_istable(L, value)) {
            resolve_table(L, value, spawned, seen);
        } else if (const UnitReference *placeholder = placeholder_at(L, value)) {
            lua_pushvalue(L, key);
            push_spawned(L, *placeholder, spawned);
            lua_rawset(L, table); // an existing field changes or clears: the walk goes on safely
        }
        if (lua_istable(L, key)) {
            resolve_table(L, key, spawned, seen);
        } else if (placeholder_at(L, key) != nullptr) {
            lua_pushvalue(L, key);
            lua_rawseti(L, keys, ++key_count);
        }
        // Drops the value and leaves the key on top, which lua_next needs to find the next pair.
        lua_settop(L, key);
    }
    // For data[placeholder 3] = 'x' the value is fetched, the old pair is cleared and data[unit 3]
    // = 'x' is set. A value that the walk cleared is nil here, so setting it adds nothing.
    for (int i = 1; i <= key_count; ++i) {
        lua_rawgeti(L, keys, i);
        const int old_key = keys + 1;
        lua_pushvalue(L, old_key);
        lua_rawget(L, table); // the value, already resolved
        lua_pushvalue(L, old_key);
        lua_pushnil(L);
        lua_rawset(L, table);
        push_spawned(L, *placeholder_at(L, old_key), spawned);
        // Nil cannot be a table key, so a pair whose key unit was not spawned is dropped along
        // with its value.
        if (!lua_isnil(L, -1)) {
            // The stack holds the old key, the value and the new key; lua_rawset wants the value
            // on top, so the new key moves below it.
            lua_insert(L, -2);
            lua_rawset(L, table);
        }
        lua_settop(L, keys);
    }
    lua_settop(L, keys - 1);
}

} // namespace

// Only the members every script class has.
void ScriptBinding<UnitReference>::methods(ScriptMethods<UnitReference> &) {}

// A detached unit gets no record, so it has no id in the save either.
void UnitsToSave::collect(Unit *const &unit)
{
    if (synchronised(*unit) && !unit->detached())
        next().collect(unit);
}

// Takes detached units too, unlike UnitsToSave: what a load clears away is more than what a save
// writes.
void UnitsToDeleteOnLoad::collect(Unit *const &unit)
{
    if (synchronised(*unit))
        next().collect(unit);
}

// The serializer calls write_reference and read_reference without any word of the save or load in
// progress, so they reach the ids through this one map.
SavedUnitMap &SavedUnitMap::instance()
{
    static SavedUnitMap *map = new SavedUnitMap; // lives to program end, past every static user
    return *map;
}

// Saved units are keyed by plain address. An entry left from an earlier save could match a new
// unit that was given the same address.
void SavedUnitMap::clear()
{
    _saved.clear();
    _spawned.clear();
    _pending.clear();
}

void SavedUnitMap::enter_saved(const Unit *unit, uint32_t id)
{
    _saved[unit] = id;
}

// Searches by id because the units are already deleted and their records can no longer give the
// address that is the key.
void SavedUnitMap::forget_saved(const std::set<uint32_t> &ids)
{
    for (auto entry = _saved.begin(); entry != _saved.end();)
        entry = ids.count(entry->second) != 0 ? _saved.erase(entry) : std::next(entry);
}

// Leaves id untouched when the unit has no record.
bool SavedUnitMap::saved_id(const Unit *unit, uint32_t &id) const
{
    auto found = _saved.find(unit);
    if (found == _saved.end())
        return false;
    id = found->second;
    return true;
}

// The unit may be null when its record could not be restored; references to it then become nil, as
// they do for an unknown id. If two records share an id, the later one wins.
void SavedUnitMap::enter_spawned(uint32_t id, Unit *unit)
{
    _spawned[id] = WeakPointer<Unit>(unit);
}

// Each reference gets a placeholder of its own, even for the same id. _pending owns them, and they
// must live until resolve has read their ids.
void SavedUnitMap::push_reference(lua_State *L, uint32_t id)
{
    _pending.push_back(std::make_unique<UnitReference>(id));
    _pending.back()->push(L);
}

void SavedUnitMap::resolve(const std::vector<const ScriptTable *> &tables)
{
    // Shared by the whole list, so a table reached from two records is walked once.
    std::set<const void *> seen;
    for (const ScriptTable *table : tables) {
        lua_State *L = table->state();
        ScriptStackGuard guard(L);
        table->push(L);
        resolve_table(L, lua_gettop(L), _spawned, seen);
    }
    // Comes after the last table, since the walk reads the ids out of these objects.
    _pending.clear();
}

// An empty function means there is no replacement, and the MassUnitManagerInterface is used
// instead.
void SavedUnits::set_mass_units(MassSpawn spawn, MassDelete remove)
{
    _mass_spawn = std::move(spawn);
    _mass_delete = std::move(remove);
}

// Both functions go under the same type id, so what the writer puts out for a unit handle is what
// the reader gets. A serializer needs this before it handles saved data that holds units.
void SavedUnits::register_references(ScriptSerializer &serializer)
{
    serializer.object_writers()[Unit::TYPE_ID] = &write_reference;
    serializer.object_readers()[Unit::TYPE_ID] = &read_reference;
}

bool SavedUnits::save_block(Archive &archive, ScriptSerializer &serializer)
{
    SavedUnitMap::instance().clear(); // ids are this save's own, counted from 1
    SavedGame game(LuaInterpreter::main_state(), serializer);
    const bool collected = collect_saved_units(game);
    return game.save(archive) && collected; // written whole either way: a failed callback still fails the save
}

void SavedUnits::load_block(Archive &archive, ScriptSerializer &serializer)
{
    SavedUnitMap::instance().clear();
    SavedGame game(LuaInterpreter::main_state(), serializer);
    archive.set_position(0, 0);
    game.load(archive); // whole before anything changes
    restore_saved_units(game);
}

// Goes over the units three times: ids and records first, then the save callbacks, then removal of
// the records whose unit is gone. World must exist.
bool SavedUnits::collect_saved_units(SavedGame &game)
{
    lua_State *L = LuaInterpreter::main_state();
    std::vector<WeakPointer<Unit>> units = synchronised_units<UnitsToSave>(*World::instance());
    uint32_t next_id = 0;
    for (const WeakPointer<Unit> &unit : units) {
        if (unit.get() == nullptr)
            continue;
        SavedUnitMap::instance().enter_saved(unit.get(), ++next_id);
        // The state is taken before any callback runs, so a pose or flag that a save callback
        // changes is not in the record; callbacks add to the save through the tables they are
        // given.
        game.units().push_back(record_of(*unit.get(), next_id, L));
    }
    bool called = true;
    for (const auto &record : game.units())
        if (Unit *unit = record->unit.get())
            if (!report_script_errors([&] { unit->call_extensions_with_table("save", record->saved_data); }))
                called = false;
    if (!call_global(L, "save", game.global_data()))
        called = false;
    // A unit a callback deleted is gone from the World the save leaves, so
    // the save does not bring it back; a reference to it reads as none.
    std::set<uint32_t> gone;
    // The remaining ids are not renumbered: if unit 2 of three is deleted, records 1 and 3 stay as
    // they are, in step with the map.
    auto &records = game.units();
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&gone](const std::unique_ptr<SavedUnitData> &record) {
                                     if (record->unit.get() != nullptr)
                                         return false;
                                     gone.insert(record->id);
                                     return true;
                                 }),
                  records.end());
    SavedUnitMap::instance().forget_saved(gone);
    return called;
}

void SavedUnits::restore_saved_units(SavedGame &game)
{
    Synchronizer &synchronizer = *Synchronizer::instance();
    synchronizer.raise_save_load_counter();
    // Lowers the counter on the way out through an exception as well, so a failed load does not
    // leave it raised.
    struct Lower {
        Synchronizer &synchronizer;
        ~Lower() { synchronizer.lower_save_load_counter(); }
    } lower{synchronizer};

    std::vector<idstring> mass_types;
    // The list is complete before the first deletion, and deleting a unit also deletes its
    // children, so later entries may already be empty.
    for (const WeakPointer<Unit> &unit : synchronised_units<UnitsToDeleteOnLoad>(*World::instance()))
        if (unit.get() != nullptr)
            delete_for_load(unit.get(), mass_types);
    // Mass units go by type, after the walk has gathered each type once. This has to happen before
    // spawning, or the restored units of the type would be deleted too.
    for (idstring type : mass_types) {
        if (_mass_delete)
            _mass_delete(type);
        else if (MassUnitManagerInterface *manager = MassUnitManagerInterface::instance())
            manager->delete_units(type);
    }

    // A record that cannot be restored costs its own unit only: the others
    // come back and the scripts get their tables.
    std::vector<const ScriptTable *> tables;
    for (const auto &record : game.units()) {
        // A null result is entered as well, so references to that record resolve to nil.
        SavedUnitMap::instance().enter_spawned(record->id, restore_unit(*record));
        tables.push_back(&record->saved_data);
    }
    tables.push_back(&game.global_data());
    // Stands between spawning and callbacks: a table may refer to a unit from a later record, so
    // all records are tried first, and the load callbacks must find units in their tables, not
    // placeholders.
    SavedUnitMap::instance().resolve(tables);

    for (const auto &record : game.units())
        if (Unit *unit = record->unit.get()) // an earlier callback may have deleted it
            report_script_errors([&] { unit->call_extensions_with_table("load", record->saved_data); });
    // Runs after the units' own callbacks. A failure here is reported and has no further effect,
    // since a load returns no result.
    call_global(LuaInterpreter::main_state(), "load", game.global_data());
}

// A client takes each unit out of the synchronizer and deletes it singly, mass unit or not, and
// leaves its children to their own entries in the list. Elsewhere children go before their parent,
// whether or not they are synchronised themselves.
void SavedUnits::delete_for_load(Unit *unit, std::vector<idstring> &mass_types)
{
    World &world = *World::instance();
    if (client_spawning()) {
        // The synchronizer is told first, while the unit and its network id can still be read.
        Synchronizer::instance()->drop(unit, unit->network_unit_id());
        world.unit_manager()->delete_unit(unit);
        return;
    }
    // A copy, because deleting a child may change the parent's own list.
    const std::vector<WeakPointer<Unit>> children = unit->children();
    for (const WeakPointer<Unit> &child : children)
        if (child.get() != nullptr)
            delete_for_load(child.get(), mass_types);
    if (!unit->mass_unit())
        world.delete_unit(unit);
    else if (std::find(mass_types.begin(), mass_types.end(), unit->type()) == mass_types.end())
        mass_types.push_back(unit->type());
}

// Null when there is neither a replacement function nor a manager; spawn_saved_unit then reports
// the record as not spawned.
Unit *SavedUnits::spawn_mass_unit(const SavedUnitData &record) const
{
    if (_mass_spawn)
        return _mass_spawn(record.type, record.position, record.rotation);
    MassUnitManagerInterface *manager = MassUnitManagerInterface::instance();
    return manager != nullptr ? manager->spawn_unit(record.type, record.position, record.rotation) : nullptr;
}

Unit *SavedUnits::restore_unit(SavedUnitData &record)
{
    const auto refuse = [&record](const char *reason) -> Unit * {
        ERR << "[Save] Could not restore saved unit " << record.id << " (" << record.type.c_str() << "): " << reason
            << std::endl;
        return nullptr;
    };
    // Checked before anything is spawned, so a refused place leaves no unit behind.
    if (!finite_place(record))
        return refuse("its place is not finite");
    // Refusals of what the record names, and failures of the new unit's
    // inits; any other error is the engine's own.
    try {
        return spawn_saved_unit(record);
    } catch (const ArgumentError &error) {
        return refuse(error.what());
    } catch (const DataError &error) {
        return refuse(error.what());
    } catch (const ScriptFailure &error) {
        return refuse(error.what());
    }
}

// The client path comes first and covers mass units too, passing on the network id that the record
// holds. The other two paths do not use that id.
Unit *SavedUnits::spawn_saved_unit(SavedUnitData &record)
{
    Unit *unit = nullptr;
    if (client_spawning())
        unit = Synchronizer::instance()->client_spawn(record.type, record.position, record.rotation,
                                                      record.network_unit_id, record.mass_unit);
    else if (record.mass_unit)
        unit = spawn_mass_unit(record);
    else
        unit = World::instance()->spawn_unit(record.type, record.position, record.rotation);
    // Assigned even when null: the record then has no unit and its load callback is skipped.
    record.unit.assign(unit);
    if (unit == nullptr) {
        ERR << "[Save] Could not spawn saved unit " << record.type.c_str() << "\n";
        return nullptr;
    }
    unit->set_editor_id(record.editor_id);
    // Bodies and constraints are matched by index, which means nothing on another type's model.
    // Such a unit keeps its own enabled state as well, but it already has the record's editor id.
    if (!(unit->type() == record.type)) // a client may spawn another type for it
        return unit;
    if (ps3_name_collision::SceneModel *model = unit->scene_model())
        restore_model(*model, record);
    // The saved flag of a mass unit is not applied; it stays as its manager spawned it.
    if (!record.mass_unit)
        unit->set_enabled(record.enabled);
    return unit;
}

} // namespace vko
