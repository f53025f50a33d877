/*
 * Keeps a table from network unit id to unit, together with the set of ids still free. On a server
 * the World's spawn and deletion calls lead to assign_id and release_id, which update both and
 * queue announcements. On a client client_spawn fills the same table under the ids it is given. A
 * raised save-load counter silences the queue but not the table. The drop-in functions carry a
 * whole saved game from server to client in segments, and loading starts when the last one is in.
 */
#include "network/synchronizer.h"

#include "network/network.h"
#include "scene/massunitmanager.h"
#include "scene/save.h"
#include "world/unit.h"
#include "world/unitdata.h"
#include "world/unitdatabase.h"

#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <ostream>

namespace vko {

namespace {

// The sync modes a client spawns from a server's word: "bodies", "client",
// "husk", "unit" and "save"; "none" and "spawn" are the server's alone.
bool client_spawns(int32_t sync_mode) { return sync_mode >= 2 && sync_mode <= 6; }

// Client spawns into the program's World, with the types of its unit database.
class WorldSpawner : public Synchronizer::Spawner {
public:
    bool unit_type(idstring type, int32_t &sync_mode, idstring &alternative) const override
    {
        const UnitDatabase *database = UnitDatabase::instance();
        // Without a database each type counts as unknown.
        const unit_database::UnitData *data = database != nullptr ? database->unit_data(type) : nullptr;
        if (data == nullptr)
            return false;
        sync_mode = data->network_sync();
        alternative = data->alternative();
        return true;
    }
    Unit *spawn(idstring type, const Vector3 &position, const GQuat &rotation, int32_t id) override
    {
        World *world = World::instance();
        Unit *unit = world != nullptr ? world->spawn_unit(type, position, rotation) : nullptr;
        // The id must be set here: on a client assign_id answers NO_ID, so unit_spawned leaves the
        // unit without one.
        if (unit != nullptr)
            unit->set_network_unit_id(id);
        return unit;
    }
    // An enable type's unit comes under the mass-unit manager.
    void adopt_mass_unit(Unit &unit) override
    {
        unit.set_mass_unit(true);
        if (MassUnitManagerInterface *mass_units = MassUnitManagerInterface::instance())
            mass_units->adopt_unit(unit);
    }
};

} // namespace

Synchronizer::Synchronizer()
{
    // The free set starts empty and cleanup fills it, so this comes before the World can report a
    // spawn.
    cleanup();
    World::set_unit_sync(this);
}

Synchronizer::~Synchronizer()
{
    // Another synchronizer may have been registered since, and that one must stay.
    if (World::unit_sync() == this)
        World::set_unit_sync(nullptr);
}

void Synchronizer::unit_spawned(Unit &unit, const Vector3 &position, const GQuat &rotation)
{
    // A unit without data counts as mode 0 and gets no id.
    const int32_t sync_mode = unit.data() != nullptr ? unit.data()->network_sync() : 0;
    const int32_t id = assign_id(&unit, sync_mode, unit.type(), position, rotation);
    if (id != NO_ID)
        unit.set_network_unit_id(id);
}

// The id comes from the unit itself, and release_id checks it against the table before freeing
// anything.
void Synchronizer::unit_deleted(Unit &unit) { release_id(&unit, unit.network_unit_id()); }

Unit *Synchronizer::client_spawn(idstring type, const Vector3 &position, const GQuat &rotation, int32_t id,
                                 bool mass_unit)
{
    WorldSpawner world;
    return client_spawn(world, type, position, rotation, id, mass_unit);
}

bool Synchronizer::serving() const
{
    // Without a Network the program does not serve, so no ids are given out.
    const Network *network = Network::instance();
    return network != nullptr && network->mode() == Network::SERVER;
}

void Synchronizer::announce(const Announcement &announcement)
{
    if (_save_load_counter == 0) // a restore's deletions and spawns are not announced: peers get the saved game itself
        _announcements.push_back(announcement);
}

bool Synchronizer::take(int32_t id, Unit *unit)
{
    if (id < 0 || id >= ID_COUNT || _units[id] != nullptr)
        return false;
    // The slot and the free set change together, here and in give_back. If they fell out of step,
    // assign_id could pick an id that is in use.
    _units[id] = unit;
    _free.erase(id);
    return true;
}

void Synchronizer::give_back(int32_t id, Unit *unit)
{
    // If unit A still carries id 5 after 5 has passed to unit B, giving it back for A changes
    // nothing and B keeps it.
    if (id < 0 || id >= ID_COUNT || _units[id] != unit || unit == nullptr) // only its holder gives an id back
        return;
    _units[id] = nullptr;
    _free.insert(id);
}

int32_t Synchronizer::assign_id(Unit *unit, int32_t sync_mode, idstring type, const Vector3 &position,
                                const GQuat &rotation)
{
    if (!serving() || sync_mode == 0) // clients take the ids the server gives; mode 0 is never synced
        return NO_ID;
    if (_free.empty()) {
        WRN << "[Synchronizer] No network unit id is free: " << type.c_str() << " is spawned without one" << std::endl;
        return NO_ID;
    }
    // With 0, 1 and 2 taken and 1 given back, the next unit gets 1, not 3.
    const int32_t id = *_free.begin(); // the lowest free: ids stay small and are reused soon
    take(id, unit);
    announce({Announcement::SPAWN, id, type, position, rotation});
    return id;
}

void Synchronizer::release_id(Unit *unit, int32_t id)
{
    // Units that never had an id pass through here on deletion and are ignored, as are those no
    // longer in the table.
    if (id == NO_ID || unit == nullptr || unit != this->unit(id))
        return;
    give_back(id, unit);
    // A client frees the id too, but queues nothing. A deletion is identified by its id alone, so
    // the other fields stay at their defaults.
    if (serving())
        announce({Announcement::DELETE, id, idstring(), Vector3(), GQuat()});
}

// When the World later reports the deletion, release_id no longer finds this unit under the id and
// does nothing.
void Synchronizer::drop(Unit *unit, int32_t id) { give_back(id, unit); }

Unit *Synchronizer::client_spawn(Spawner &world, idstring type, const Vector3 &position, const GQuat &rotation,
                                 int32_t id, bool mass_unit)
{
    // Checked before anything is spawned, so a refusal leaves no unit behind in the world.
    if (id < 0 || id >= ID_COUNT || _units[id] != nullptr) {
        WRN << "[Synchronizer] Refused a spawn of " << type.c_str() << " under network unit id " << id
            << (id < 0 || id >= ID_COUNT ? ": out of range" : ": already taken") << std::endl;
        return nullptr;
    }
    int32_t sync_mode = 0;
    idstring alternative;
    if (!world.unit_type(type, sync_mode, alternative))
        return world.spawn(type, position, rotation, id); // unknown: the World says so and answers null
    // The mode is that of the announced type, even when an alternative is spawned in its place.
    // Other modes are turned down without a log line.
    if (!client_spawns(sync_mode))
        return nullptr;
    // A type may name what a client shows in its place.
    Unit *unit = world.spawn(alternative != idstring() ? alternative : type, position, rotation, id);
    if (unit == nullptr)
        return nullptr;
    // The id is taken after the spawn has succeeded, so a failed one leaves it free.
    take(id, unit);
    if (mass_unit)
        world.adopt_mass_unit(*unit);
    return unit;
}

// The range check also makes NO_ID answer null.
Unit *Synchronizer::unit(int32_t id) const { return id >= 0 && id < ID_COUNT ? _units[id] : nullptr; }

void Synchronizer::lower_save_load_counter()
{
    // The counter stops at 0. Below that, announce would stay silent, since it tests for exactly
    // 0.
    if (_save_load_counter > 0)
        --_save_load_counter;
}

void Synchronizer::cleanup()
{
    // The units themselves are not deleted, as they belong to the World.
    std::fill(_units.begin(), _units.end(), nullptr);
    _free.clear();
    // The ids come in ascending order, so the end is the right hint and each insertion avoids a
    // search.
    for (int32_t id = 0; id < ID_COUNT; ++id)
        _free.insert(_free.end(), id);
    _announcements.clear();
    _save_load_counter = 0;
}

std::vector<SavedGameSegment> Synchronizer::drop_in_segments()
{
    Archive archive("memory", new MemoryDataStore(), 0, 0, true);
    if (!Save::instance()->save_game(archive))
        return {};
    std::vector<uint8_t> block(static_cast<size_t>(archive.size()));
    // Writing has moved the position, so it goes back to the start before the block is read.
    archive.set_position(0, 0);
    archive.checked_read(block.data(), static_cast<uint32_t>(block.size()));
    return cut_saved_game(block);
}

bool Synchronizer::receive_drop_in(const SavedGameSegment &segment)
{
    // The assembly is made with the first segment and kept between calls until the transfer is
    // complete.
    if (_drop_in == nullptr)
        _drop_in = std::make_unique<SavedGameAssembly>();
    // False covers both a segment that is not accepted and one after which others are still
    // awaited.
    if (!_drop_in->add(segment) || !_drop_in->complete())
        return false;
    // The bytes are copied out and the assembly is dropped before loading, so the next transfer
    // starts anew even when this game fails to load.
    const std::vector<uint8_t> block = _drop_in->bytes();
    _drop_in.reset();
    void *copy = ::operator new(std::max<size_t>(block.size(), 1));
    std::copy(block.begin(), block.end(), static_cast<uint8_t *>(copy));
    Archive archive("memory", new ConstMemoryDataStore(copy, static_cast<uint32_t>(block.size()), true), 0,
                    block.size(), false);
    // The bytes come from the network, so an exception while reading them is logged and answered
    // with false instead of reaching the caller.
    try {
        return Save::instance()->load_game(archive);
    } catch (const std::exception &error) {
        ERR << "[Network] The saved game of the server does not load: " << error.what() << std::endl;
        return false;
    }
}

} // namespace vko
