#include "world/unitdata.h"

#include "physics/mover.h"
#include "world/unitfactory.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include <iterator>

namespace unit_database {

using vko::idstring;
using vko::Node;

namespace {

// Indexed by NetworkSync.
constexpr const char *SYNC_WORDS[] = {"none", "spawn", "bodies", "client", "husk", "unit", "save"};

bool read_network_sync(const Node &root, NetworkSync &out)
{
    std::string word;
    if (!root.read_string(word, idstring("network_sync")))
        return true;  // the default
    for (size_t i = 0; i < std::size(SYNC_WORDS); ++i) {
        if (word == SYNC_WORDS[i]) {
            out = static_cast<NetworkSync>(i);
            return true;
        }
    }
    return false;
}

} // namespace

std::unique_ptr<UnitData> UnitData::read(idstring name, const Node &root, std::string &refusal)
{
    if (root.name() != idstring("unit")) {
        refusal = "the root element is " + root.name().s() + ", not unit";
        return nullptr;
    }
    std::unique_ptr<UnitData> data(new UnitData());
    data->_name = name;
    if (!read_network_sync(root, data->_network_sync)) {
        refusal = "unknown network_sync \"" + root.parameter_ref(idstring("network_sync")) + "\"";
        return nullptr;
    }
    root.read_int(data->_slot, idstring("slot"));
    if (data->_slot < 0 || data->_slot > MAX_SLOT) {
        refusal = "slot " + std::to_string(data->_slot) + " is outside 0 to " + std::to_string(MAX_SLOT);
        return nullptr;
    }
    root.read_string(data->_model, idstring("model"));
    root.read_idstring(data->_alternative, idstring("alternative"));
    root.read_idstring(data->_state_machine, idstring("state_machine"));
    data->read_children(root);
    return data;
}

void UnitData::read_children(const Node &root)
{
    for (const Node &child : root.children()) {
        if (child.name() == idstring("extension"))
            _extensions.push_back({child.parameter_idstring(idstring("name")),
                                   child.parameter_idstring(idstring("class"))});
        else if (child.name() == idstring("mass") && !_mass)
            _mass = child;  // the first, as every lookup of a node takes the first
        else if (child.name() == idstring("mover")) {
            _movers.push_back(child);
            if (std::unique_ptr<vko::MoverData> mover = vko::create_mover_data(child))
                _mover_data.push_back(std::move(mover));
        }
    }
}

UnitData::~UnitData() = default;

vko::idstring UnitData::material_config() const
{
    const vko::World *world = vko::World::instance();
    const vko::UnitManager *units = world != nullptr ? world->unit_manager() : nullptr;
    return units != nullptr ? units->factory().loader().material_config(_model) : vko::idstring();
}

} // namespace unit_database

namespace vko {

void ScriptBinding<unit_database::UnitData>::methods(ScriptMethods<unit_database::UnitData> &m)
{
    m.method<&unit_database::UnitData::model>("model");  // model() -> object file name
    // material_config() -> configuration name ("" until the object file is read)
    m.method<&unit_database::UnitData::material_config>("material_config");
}

} // namespace vko
