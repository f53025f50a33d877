/*
 * Answers what levels ask about the World's units and decides which of a level's units are made on
 * this machine. One static object publishes itself as the LevelWorld instance, and its methods
 * look up the Network and the UnitDatabase at each call, so either may appear later or be absent.
 */
#include "network/worldlevels.h"

#include "network/network.h"
#include "scene/levelworld.h"
#include "world/unit.h"
#include "world/unitdata.h"
#include "world/unitdatabase.h"

namespace vko {

namespace {

class WorldLevels : public LevelWorld {
public:
    WorldLevels() { publish_instance(); }

    Placement placement(Unit &unit) override
    {
        // The name in the unit's data goes before type().
        const idstring type = unit.data() != nullptr ? unit.data()->name() : unit.type();
        return Placement{type, unit.editor_id(), unit.local_position(), unit.local_rotation()};
    }
    void set_editor_id(Unit &unit, int32_t id) override { unit.set_editor_id(id); }
    Unit *find_by_editor_id(int32_t id) override { return Unit::find_by_editor_id(id); }

    bool made_here(idstring type) override
    {
        // Without a network, or in any role but client, every unit is made here.
        const Network *network = Network::instance();
        if (network == nullptr || !network->is_client())
            return true;
        const UnitDatabase *database = UnitDatabase::instance();
        const unit_database::UnitData *data = database != nullptr ? database->unit_data(type) : nullptr;
        if (data == nullptr)  // the spawn reports the unknown type
            return true;
        // The server sends the units of the other modes.
        switch (data->network_sync()) {
        case unit_database::SYNC_NONE:
        case unit_database::SYNC_CLIENT:
        case unit_database::SYNC_HUSK:
        case unit_database::SYNC_SAVE:
            return true;
        default:
            return false;
        }
    }
};

} // namespace

void publish_world_levels()
{
    // Constructed on the first call, so further calls publish nothing again.
    static WorldLevels side;
}

} // namespace vko
