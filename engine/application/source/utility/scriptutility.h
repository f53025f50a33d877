#pragma once

// General helpers for scripts.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class ScriptUtility;
VKO_SCRIPT_CLASS(ScriptUtility, "ScriptUtility", NoScriptBase);

class ScriptUtility : public Singleton<ScriptUtility>, public ScriptReferenceBase, public ScriptReference<ScriptUtility> {
public:
    static constexpr uint32_t TYPE_ID = 0x70197F45;
    VKO_SCRIPT_OBJECT(ScriptUtility, push_cached_handle)

    ScriptUtility() { publish_instance(); }
};

} // namespace vko
