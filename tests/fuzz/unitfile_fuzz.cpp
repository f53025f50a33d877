// A unit file as the unit database reads it: any bytes give a unit type
// whose slot and network synchronisation are in range, with no more mover
// descriptions than "mover" elements, or a refusal that says why, never a
// crash or a hang.

#include "world/unitdata.h"

#include "tests/fuzz/xmlinput.h"
#include "veskox/config/node.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    std::string refusal;
    std::unique_ptr<unit_database::UnitData> type =
        unit_database::UnitData::read(vko::idstring("fuzz"), root, refusal);
    if (type == nullptr) {
        if (refusal.empty())
            std::abort();
        return 0;
    }
    if (type->slot() < 0 || type->slot() > unit_database::UnitData::MAX_SLOT ||
        type->network_sync() < unit_database::SYNC_NONE || type->network_sync() > unit_database::SYNC_SAVE ||
        type->has_mass() != (type->mass() != nullptr) || type->mover_data().size() > type->movers().size())
        std::abort();
    return 0;
}
