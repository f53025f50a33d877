#pragma once

// The network synchronizer: the table of network unit ids and their units.
// On a server, a unit of a synchronised type gets the lowest free id when it
// is spawned and gives it back when it is deleted, and both are announced to
// the clients; a client spawns what a server announced under the server's
// id. While a save is restored the counter is raised and nothing is
// announced. The units stay the World's, which tells the synchronizer of
// every spawn and deletion.

#include "network/savedgametransfer.h"
#include "world/world.h"

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace vko {

class Unit;

class Synchronizer : public AutoCreatedSingleton<Synchronizer>, public UnitSync {
public:
    // Hands itself to the World as its unit sync while it lives.
    Synchronizer();
    ~Synchronizer() override;

    static constexpr int32_t NO_ID = -1;
    static constexpr int32_t ID_COUNT = 4094; // ids 0 to 4093

    // What a client spawn asks of the world it spawns into.
    class Spawner {
    public:
        virtual ~Spawner() = default;
        // False for a type the unit database does not know.
        virtual bool unit_type(idstring type, int32_t &sync_mode, idstring &alternative) const = 0;
        // The new unit, already carrying the id; null when it cannot be made.
        virtual Unit *spawn(idstring type, const Vector3 &position, const GQuat &rotation, int32_t id) = 0;
        // Hands a unit spawned as a mass unit to the mass units.
        virtual void adopt_mass_unit(Unit &unit) = 0;
    };

    // What the server's packets will send to the clients, then empty.
    struct Announcement {
        enum Kind { SPAWN, DELETE } kind;
        int32_t id;
        idstring type;
        Vector3 position;
        GQuat rotation;
    };

    // The World's spawns and deletions, with the sync mode of the unit's data.
    void unit_spawned(Unit &unit, const Vector3 &position, const GQuat &rotation) override;
    void unit_deleted(Unit &unit) override;

    // A unit spawned: on a server, a unit whose sync mode is not none gets
    // the lowest free id (NO_ID, with one WRN line, when none is left) and
    // its spawn is announced. Answers the unit's id.
    int32_t assign_id(Unit *unit, int32_t sync_mode, idstring type, const Vector3 &position, const GQuat &rotation);
    // A unit deleted: its id is free again and, on a server, the deletion is
    // announced.
    void release_id(Unit *unit, int32_t id);
    // A client's deletion: the unit leaves the table without an
    // announcement; its manager deletes it.
    void drop(Unit *unit, int32_t id);

    // What a server announced, spawned on this client under its id: only
    // types whose sync mode is bodies, client, husk, unit or save (the
    // alternative type when the data names one). The id is outside data: one
    // out of range or already taken is refused with one WRN line.
    Unit *client_spawn(Spawner &world, idstring type, const Vector3 &position, const GQuat &rotation, int32_t id,
                       bool mass_unit);
    // The same into the program's World and unit database.
    Unit *client_spawn(idstring type, const Vector3 &position, const GQuat &rotation, int32_t id, bool mass_unit);

    // The unit holding the id; null when it is free.
    Unit *unit(int32_t id) const;

    // Raised and lowered by the restore of a save; above zero nothing is
    // announced.
    void raise_save_load_counter() { ++_save_load_counter; }
    void lower_save_load_counter();
    int save_load_counter() const { return _save_load_counter; }

    const std::vector<Announcement> &announcements() const { return _announcements; }
    void clear_announcements() { _announcements.clear(); }

    // At teardown: forgets every unit and announcement.
    void cleanup();

    // A client drops in. The server's side: the World's saved game, as Save
    // writes it into a memory archive, in pieces to send.
    std::vector<SavedGameSegment> drop_in_segments();
    // The client's side: the pieces of one transfer, loaded once all are
    // there. True for the piece that completed a game that loaded; a game
    // that does not read is logged on ERR and changes nothing.
    bool receive_drop_in(const SavedGameSegment &segment);

private:
    bool serving() const;
    void announce(const Announcement &announcement);

    bool take(int32_t id, Unit *unit);
    void give_back(int32_t id, Unit *unit);

    std::vector<Unit *> _units = std::vector<Unit *>(ID_COUNT, nullptr);
    std::set<int32_t> _free; // of the ids, lowest first
    std::vector<Announcement> _announcements;
    int _save_load_counter = 0;
    std::unique_ptr<SavedGameAssembly> _drop_in;
};

} // namespace vko
