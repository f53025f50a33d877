#pragma once

// Units placed in masses by levels; it knows the level being run. Scripts
// reach it as the global "MassUnitManager", of the class
// "MassUnitManagerInterface".

#include "veskox/config/node.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class MassUnitManager;
VKO_SCRIPT_CLASS(MassUnitManager, "MassUnitManagerInterface", NoScriptBase);

class MassUnitManager : public Singleton<MassUnitManager>,
                        public ScriptReferenceBase,
                        public ScriptReference<MassUnitManager> {
public:
    static constexpr uint32_t TYPE_ID = 0xAD116AFD;
    VKO_SCRIPT_OBJECT(MassUnitManager, push_cached_handle)

    struct UnitType {
        idstring type;
        Node element;
    };

    MassUnitManager() { publish_instance(); }
    void set_level(const std::string &level) { _level = level; }
    const std::string &level() const { return _level; }

    // The unit database hands in each type whose unit file has a `mass`
    // element, with that element; kept in the order they came.
    void register_unit_type(idstring type, const Node &element) { _unit_types.push_back({type, element}); }
    const std::vector<UnitType> &unit_types() const { return _unit_types; }

private:
    std::string _level;
    std::vector<UnitType> _unit_types;
};

} // namespace vko
