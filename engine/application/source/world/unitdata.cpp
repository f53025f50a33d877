/*
 * Turns the root element of a unit file into a UnitData and answers from it afterwards. Reading
 * checks the element's name, network_sync and slot in that order and gives up at the first that
 * does not fit, with a reason; after that come the optional attributes and then the child
 * elements. All of it is kept in one State, which the getters hand out without changing it. The
 * material configuration is not kept there but looked up in the running World at each call.
 */
#include "world/unitdata.h"

#include "physics/mover.h"
#include "world/unitfactory.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include <iterator>
#include <string>

namespace unit_database {

using vko::idstring;
using vko::Node;

namespace {

// Indexed by NetworkSync.
constexpr const char *SYNC_WORDS[] = {"none", "spawn", "bodies", "client", "husk", "unit", "save"};

// Leaves `out` alone when the attribute is missing, so the caller's preset stands. False means a
// word that is not in the table.
bool read_network_sync(const Node &root, NetworkSync &out)
{
    std::string word;
    if (!root.read_string(word, idstring("network_sync")))
        return true;  // the default
    for (size_t i = 0; i < std::size(SYNC_WORDS); ++i) {
        if (word == SYNC_WORDS[i]) {
            // The position is the value, so the table and the enum must keep the same order:
            // "bodies" at 2 gives SYNC_BODIES.
            out = static_cast<NetworkSync>(i);
            return true;
        }
    }
    return false;
}

// A text with no number at its start would read as slot 0 without a word.
bool starts_with_number(const std::string &text)
{
    size_t at = text.find_first_not_of(" \t\n\r\f\v");
    if (at != std::string::npos && (text[at] == '-' || text[at] == '+'))
        ++at;
    // A text that is empty or all blanks leaves `at` at npos, which fails the first test before a
    // character is read. " -5" passes here and is refused by the range check.
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

} // namespace

// The initial values are what a type has when its file leaves the attribute out.
struct UnitData::State {
    idstring name;
    std::string model;
    int32_t slot = 0;
    NetworkSync network_sync = SYNC_NONE;
    idstring alternative;
    idstring state_machine;
    std::vector<Extension> extensions;
    std::optional<Node> mass;
    std::vector<Node> movers;
    std::vector<std::unique_ptr<vko::MoverData>> mover_data;
};

UnitData::UnitData() : _state(std::make_unique<State>()) {}

std::unique_ptr<UnitData> UnitData::read(idstring name, const Node &root, std::string &refusal)
{
    if (root.name() != idstring("unit")) {
        refusal = "the root element is " + root.name().s() + ", not unit";
        return nullptr;
    }
    // The constructor is private, so make_unique could not call it.
    std::unique_ptr<UnitData> data(new UnitData());
    State &fields = *data->_state;
    fields.name = name;
    if (!read_network_sync(root, fields.network_sync)) {
        refusal = "unknown network_sync \"" + root.parameter_ref(idstring("network_sync")) + "\"";
        return nullptr;
    }
    const idstring slot("slot");
    if (root.has_parameter(slot) && !starts_with_number(root.parameter_ref(slot))) {
        refusal = "slot \"" + root.parameter_ref(slot) + "\" is no number from 0 to " + std::to_string(MAX_SLOT);
        return nullptr;
    }
    root.read_int(fields.slot, slot);
    // Both ends are allowed: 63 is taken and 64 refused. A missing slot stays 0 and passes.
    if (fields.slot < 0 || fields.slot > MAX_SLOT) {
        refusal = "slot " + std::to_string(fields.slot) + " is outside 0 to " + std::to_string(MAX_SLOT);
        return nullptr;
    }
    root.read_string(fields.model, idstring("model"));
    root.read_idstring(fields.alternative, idstring("alternative"));
    root.read_idstring(fields.state_machine, idstring("state_machine"));
    data->read_children(root);
    return data;
}

void UnitData::read_children(const Node &root)
{
    for (const Node &child : root.children()) {
        if (child.name() == idstring("extension"))
            _state->extensions.push_back({child.parameter_idstring(idstring("name")),
                                          child.parameter_idstring(idstring("class"))});
        else if (child.name() == idstring("mass") && !_state->mass)
            _state->mass = child;  // the first, as every lookup of a node takes the first
        else if (child.name() == idstring("mover")) {
            // Kept even when no description can be made from it, so the two lists may differ in
            // length and an index into one does not fit the other: three movers with an unknown
            // second give 3 and 2.
            _state->movers.push_back(child);
            if (std::unique_ptr<vko::MoverData> mover = vko::create_mover_data(child))
                _state->mover_data.push_back(std::move(mover));
        }
    }
}

// Defined here because State is complete only in this file, and deleting it needs the full type.
UnitData::~UnitData() = default;

// Gives the empty name when there is no World or it has no unit manager.
vko::idstring UnitData::material_config() const
{
    const vko::World *world = vko::World::instance();
    const vko::UnitManager *units = world != nullptr ? world->unit_manager() : nullptr;
    return units != nullptr ? units->factory().loader().material_config(_state->model) : vko::idstring();
}

idstring UnitData::name() const { return _state->name; }
const std::string &UnitData::model() const { return _state->model; }
int32_t UnitData::slot() const { return _state->slot; }
NetworkSync UnitData::network_sync() const { return _state->network_sync; }
idstring UnitData::alternative() const { return _state->alternative; }
idstring UnitData::state_machine() const { return _state->state_machine; }
const std::vector<UnitData::Extension> &UnitData::extensions() const { return _state->extensions; }
bool UnitData::has_mass() const { return _state->mass.has_value(); }
// Points into this object's State, so it is good for as long as the UnitData lives.
const Node *UnitData::mass() const { return _state->mass ? &*_state->mass : nullptr; }
const std::vector<Node> &UnitData::movers() const { return _state->movers; }
const std::vector<std::unique_ptr<vko::MoverData>> &UnitData::mover_data() const { return _state->mover_data; }

} // namespace unit_database

namespace vko {

void ScriptBinding<unit_database::UnitData>::methods(ScriptMethods<unit_database::UnitData> &m)
{
    m.method<&unit_database::UnitData::model>("model");  // model() -> object file name
    // material_config() -> configuration name ("" until the object file is read)
    m.method<&unit_database::UnitData::material_config>("material_config");
}

} // namespace vko
