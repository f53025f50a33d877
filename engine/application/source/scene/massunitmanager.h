#pragma once

// Units placed in masses by levels; it knows the level being run. Scripts
// reach it as the global "MassUnitManager", of the class
// "MassUnitManagerInterface".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>

namespace vko {

class MassUnitManager;
VKO_SCRIPT_CLASS(MassUnitManager, "MassUnitManagerInterface", NoScriptBase);

class MassUnitManager : public Singleton<MassUnitManager>,
                        public ScriptReferenceBase,
                        public ScriptReference<MassUnitManager> {
public:
    static constexpr uint32_t TYPE_ID = 0xAD116AFD;
    VKO_SCRIPT_OBJECT(MassUnitManager, push_cached_handle)

    MassUnitManager() { publish_instance(); }
    void set_level(const std::string &level) { _level = level; }
    const std::string &level() const { return _level; }

private:
    std::string _level;
};

} // namespace vko
