/*
 * Lays out the state data of a simulator stack and gives named access to it. Each declaring kind
 * adds one block: its bytes go into a shared buffer and its variables into a shared list, sorted
 * by name within the block. SimulatorStates copies the buffer for its own use but only points to
 * the defs, which have to outlive it. SimulatorStateAccess finds a variable through the defs and
 * turns its offset into an address in such a copy.
 */
#include "particlesystem/simulatorstate.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <new>
#include <string>

namespace effects_tng {

namespace {

constexpr const char *SOURCE = "engine/application/source/particlesystem/particlesystem";
constexpr int UNKNOWN_TYPE_LINE = 2012;
constexpr int OUTSIDE_RECORD_LINE = 2041;
constexpr int UNKNOWN_NAME_LINE = 2087;
constexpr int MISMATCH_LINE = 2088;

constexpr size_t BLOCK_ALIGNMENT = 16;

} // namespace

// The match is exact: "vko::Vector2" needs its prefix and "vec4" has none.
VariableType variable_type_from_name(std::string_view name)
{
    if (name == "float")
        return VARIABLE_FLOAT;
    if (name == "int")
        return VARIABLE_INT;
    if (name == "vko::Vector2")
        return VARIABLE_VECTOR2;
    if (name == "vec4")
        return VARIABLE_VEC4;
    vko::raise_assertion(SOURCE, UNKNOWN_TYPE_LINE, "false", "Unknown effect variable type " + std::string(name));
}

int32_t variable_size(VariableType type)
{
    switch (type) {
    case VARIABLE_VECTOR2:
        return 8;
    case VARIABLE_VEC4:
        return 16;
    // Float and int, 4 bytes each; a new type of another size needs its own case.
    default:
        return 4;
    }
}

void SimulatorStateDefs::declare_bytes(vko::idstring owner, const uint8_t *bytes, size_t size,
                                       const DeclarationList &list)
{
    if (_blocks.empty()) { // room for a stack's usual few blocks at once
        _blocks.reserve(4);
        _data.reserve(4 * BLOCK_ALIGNMENT);
    }
    // Lookups start here, so two blocks may use the same variable name.
    const size_t first = _variables.size();
    try {
        for (const VariableDeclaration &d : list) {
            const VariableType type = variable_type_from_name(d.type);
            // The sign is tested before the cast, which would turn a negative offset into a huge
            // one. In a record of 8 bytes a Vector2 fits at 0, but at 4 it would end at 12 and is
            // refused.
            if (d.offset < 0 || static_cast<size_t>(d.offset) + static_cast<size_t>(variable_size(type)) > size)
                vko::raise_assertion(SOURCE, OUTSIDE_RECORD_LINE, "offset + size <= record size",
                                     "Effect variable outside its simulator's record " + d.name.s());
            // Found anew for each declaration, since an insert may move the list.
            const auto run = _variables.begin() + static_cast<ptrdiff_t>(first);
            const auto at = std::lower_bound(run, _variables.end(), d.name,
                                             [](const SimulatorVariable &v, vko::idstring n) { return v.name < n; });
            if (at != _variables.end() && at->name == d.name)
                *at = {d.name, d.offset, type}; // declared again: the last one holds
            else
                _variables.insert(at, {d.name, d.offset, type});
        }
    } catch (...) {
        _variables.resize(first); // a refused declaration adds nothing
        throw;
    }
    SimulatorStateBlock block;
    block.owner = owner;
    block.first_variable = static_cast<uint32_t>(first);
    block.variable_count = static_cast<uint32_t>(_variables.size() - first);
    // Pads to the next multiple of 16: after 8 bytes of data the next block starts at 16.
    _data.resize((_data.size() + BLOCK_ALIGNMENT - 1) / BLOCK_ALIGNMENT * BLOCK_ALIGNMENT, 0);
    block.offset = static_cast<int32_t>(_data.size());
    _data.insert(_data.end(), bytes, bytes + size);
    _blocks.push_back(block);
}

// The block has to come from these defs. One without variables finds nothing.
const SimulatorVariable *SimulatorStateDefs::find(const SimulatorStateBlock &block, vko::idstring name) const
{
    const SimulatorVariable *first = _variables.data() + block.first_variable;
    const SimulatorVariable *end = first + block.variable_count;
    const SimulatorVariable *at =
        std::lower_bound(first, end, name, [](const SimulatorVariable &v, vko::idstring n) { return v.name < n; });
    return at != end && at->name == name ? at : nullptr;
}

SimulatorStates::SimulatorStates(const SimulatorStateDefs &defs) : _defs(&defs)
{
    const std::vector<uint8_t> &data = defs.data();
    if (data.empty())
        return;
    _values = static_cast<uint8_t *>(::operator new(data.size(), std::align_val_t(BLOCK_ALIGNMENT)));
    std::memcpy(_values, data.data(), data.size());
}

SimulatorStates::~SimulatorStates()
{
    // Has to name the same alignment as the allocation.
    if (_values)
        ::operator delete(_values, std::align_val_t(BLOCK_ALIGNMENT));
}

// Types have to match exactly: an int is refused for a float although both take 4 bytes. A
// variable at 4 in a block at 16 lies at base + 20.
uint8_t *SimulatorStateAccess::get(vko::idstring name, VariableType type) const
{
    const SimulatorVariable *variable = _defs->find(*_it, name);
    if (variable == nullptr)
        vko::raise_assertion(SOURCE, UNKNOWN_NAME_LINE, "_it->_lookup.has(name)",
                             "Failure finding effect variable name " + name.s());
    if (variable->type != type)
        vko::raise_assertion(SOURCE, MISMATCH_LINE, "offset_type.second == type",
                             "Mismatching types for effect variable " + name.s());
    return _base + _it->offset + variable->offset;
}

void SimulatorStateAccess::copy_in(vko::idstring name, VariableType type, const void *value, size_t size)
{
    // get() checks name and type only, so size has to be that of the type.
    std::memcpy(get(name, type), value, size);
}

} // namespace effects_tng
