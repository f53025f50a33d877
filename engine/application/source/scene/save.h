#pragma once

// Saving and loading games; a load asked for by scripts runs at the next
// frame. Scripts reach it as the global "Save".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>

namespace vko {

class Save;
VKO_SCRIPT_CLASS(Save, "Save", NoScriptBase);

class Save : public Singleton<Save>, public ScriptReferenceBase, public ScriptReference<Save> {
public:
    static constexpr uint32_t TYPE_ID = 0xC9CC8CCE;
    VKO_SCRIPT_OBJECT(Save, push_cached_handle)

    Save() { publish_instance(); }
    const std::string &pending_load() const { return _pending_load; }

private:
    std::string _pending_load;
};

} // namespace vko
