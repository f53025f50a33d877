#pragma once

// The unit definitions of the data tree, by unit name; scripts reach it as
// the global "UnitDatabase".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>

namespace vko {

class UnitDatabase;
VKO_SCRIPT_CLASS(UnitDatabase, "UnitDatabase", NoScriptBase);

class UnitDatabase : public Singleton<UnitDatabase>, public ScriptReferenceBase, public ScriptReference<UnitDatabase> {
public:
    static constexpr uint32_t TYPE_ID = 0x7279290B;
    VKO_SCRIPT_OBJECT(UnitDatabase, push_cached_handle)

    UnitDatabase() { publish_instance(); }
    // Reads the definitions of the unit directory.
    void load(const std::string &directory) { _directory = directory; }
    const std::string &directory() const { return _directory; }

private:
    std::string _directory;
};

} // namespace vko
