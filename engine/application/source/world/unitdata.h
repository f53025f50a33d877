#pragma once

// The description of one unit type, read once from its unit file and
// read-only afterwards: the object file its model comes from, its slot, how
// the network keeps it in step, the type a client spawns in its place, its
// animation state machine, its script extensions, and its `mass` and `mover`
// elements as the file has them. Scripts see it as the class "UnitData".

#include "veskox/collections/symboltable.h"
#include "veskox/config/node.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vko {
class MoverData;
}

namespace unit_database {
class UnitData;
}

namespace vko {
VKO_SCRIPT_CLASS(unit_database::UnitData, "UnitData", NoScriptBase);
}

namespace unit_database {

// The words of the "network_sync" attribute, in this order.
enum NetworkSync : int32_t {
    SYNC_NONE = 0,
    SYNC_SPAWN = 1,
    SYNC_BODIES = 2,
    SYNC_CLIENT = 3,
    SYNC_HUSK = 4,
    SYNC_UNIT = 5,
    SYNC_SAVE = 6,
};

class UnitData : public vko::ScriptReferenceBase, public vko::ScriptReference<UnitData> {
public:
    static constexpr uint32_t TYPE_ID = 0x62A015FA;
    static constexpr int32_t MAX_SLOT = 63;
    VKO_SCRIPT_OBJECT(UnitData, push_cached_handle)

    struct Extension {
        vko::idstring name;
        vko::idstring class_name;
    };

    // The type of that name from the root of its unit file; null, with the
    // reason in `refusal`, when the file is not one it can take.
    static std::unique_ptr<UnitData> read(vko::idstring name, const vko::Node &root, std::string &refusal);

    vko::idstring name() const;
    // A database "object" name or a path ending in ".xml" under the objects
    // directory, as the file gives it.
    const std::string &model() const;
    // The material configuration of the object file as the World's unit
    // factory has read it; empty before the file is loaded.
    vko::idstring material_config() const;
    int32_t slot() const;
    NetworkSync network_sync() const;
    // Empty when clients spawn the type itself.
    vko::idstring alternative() const;
    vko::idstring state_machine() const;
    // In file order.
    const std::vector<Extension> &extensions() const;
    bool has_mass() const;
    // Null without one.
    const vko::Node *mass() const;
    // The `mover` elements in file order.
    const std::vector<vko::Node> &movers() const;
    // Their descriptions, in the same order without the elements of an
    // unknown type.
    const std::vector<std::unique_ptr<vko::MoverData>> &mover_data() const;
    ~UnitData() override;

    struct State;

private:
    UnitData();
    void read_children(const vko::Node &root);

    std::unique_ptr<State> _state;
};

} // namespace unit_database
