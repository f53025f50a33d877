#pragma once

// Effect variables: named, typed values that simulators keep per atom and
// that scripts and commands change while an effect runs. A mold holds the
// declarations and the initial values of all its simulators, one block
// each; every atom instance copies the values.
//
// Blocks start at multiples of 16 bytes and instance copies are 16-byte
// aligned, so that four-float values move with aligned four-lane operations.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector2.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace effects_tng {

enum VariableType : int32_t {
    VARIABLE_INT = 0,     // "int"
    VARIABLE_FLOAT = 1,   // "float"
    VARIABLE_VECTOR2 = 2, // "vko::Vector2"
    VARIABLE_VEC4 = 3,    // "vec4"
};

using Vec4 = std::array<float, 4>;

// Raises the engine's internal error "Unknown effect variable type <name>"
// for any other name.
VariableType variable_type_from_name(std::string_view name);
// 4, 4, 8 or 16.
int32_t variable_size(VariableType type);

// How a simulator names one value of its initial-value record.
struct VariableDeclaration {
    vko::idstring name;
    int32_t offset; // inside the record
    const char *type;
};
using DeclarationList = std::vector<VariableDeclaration>;

// One named value of a block: where it lies in the block's record.
struct SimulatorVariable {
    vko::idstring name;
    int32_t offset;
    VariableType type;
};

struct SimulatorStateBlock {
    vko::idstring owner;
    int32_t offset = 0; // a multiple of 16
    // The block's variables: a run of the defs' variables, by name.
    uint32_t first_variable = 0;
    uint32_t variable_count = 0;
};

class SimulatorStateDefs {
public:
    // Adds the block of one declaring simulator, its record's bytes after
    // the data so far padded to 16. A name declared twice keeps its last
    // offset and type; a declaration outside the record raises.
    template <class Record> void declare(vko::idstring owner, const Record &initial, const DeclarationList &list)
    {
        static_assert(std::is_trivially_copyable_v<Record>);
        static_assert(sizeof(Record) == 4 || sizeof(Record) == 8 || sizeof(Record) == 16 || sizeof(Record) == 32,
                      "simulators keep records of 4, 8, 16 or 32 bytes");
        declare_bytes(owner, reinterpret_cast<const uint8_t *>(&initial), sizeof(Record), list);
    }

    const std::vector<uint8_t> &data() const { return _data; }
    const std::vector<SimulatorStateBlock> &blocks() const { return _blocks; }
    // The block's variable of the name; null for a name it does not declare.
    const SimulatorVariable *find(const SimulatorStateBlock &block, vko::idstring name) const;

private:
    void declare_bytes(vko::idstring owner, const uint8_t *bytes, size_t size, const DeclarationList &list);

    std::vector<uint8_t> _data;
    std::vector<SimulatorStateBlock> _blocks;
    // Every block's variables in one array, each block's run sorted by name:
    // a mold's few names are found by a short search, with no table a block.
    std::vector<SimulatorVariable> _variables;
};

// One atom instance's copy of its mold's initial values.
class SimulatorStates {
public:
    explicit SimulatorStates(const SimulatorStateDefs &defs);
    ~SimulatorStates();
    SimulatorStates(const SimulatorStates &) = delete;
    SimulatorStates &operator=(const SimulatorStates &) = delete;

    // Null when the mold declares nothing.
    uint8_t *values() { return _values; }
    const SimulatorStateDefs &defs() const { return *_defs; }

private:
    uint8_t *_values = nullptr;
    const SimulatorStateDefs *_defs;
};

// A view of one block of value bytes (an instance's values, or a mold's
// initial data) for a single access by variable name.
class SimulatorStateAccess {
public:
    SimulatorStateAccess(uint8_t *base, const SimulatorStateDefs &defs, const SimulatorStateBlock &block)
        : _base(base), _defs(&defs), _it(&block)
    {
    }

    // Each raises, writing nothing, for a name the block does not declare or
    // a type other than the declared one.
    void set(vko::idstring name, VariableType type, int32_t value) { copy_in(name, type, &value, sizeof value); }
    void set(vko::idstring name, VariableType type, float value) { copy_in(name, type, &value, sizeof value); }
    void set(vko::idstring name, VariableType type, const vko::Vector2 &value)
    {
        copy_in(name, type, &value, sizeof value);
    }
    void set(vko::idstring name, VariableType type, const Vec4 &value) { copy_in(name, type, &value, sizeof value); }
    uint8_t *get(vko::idstring name, VariableType type) const;

    const SimulatorStateDefs &defs() const { return *_defs; }

private:
    void copy_in(vko::idstring name, VariableType type, const void *value, size_t size);

    uint8_t *_base;
    const SimulatorStateDefs *_defs;
    const SimulatorStateBlock *_it;
};

} // namespace effects_tng
