#pragma once

// Optimised helpers scripts call in their inner loops.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class ScriptOpt;
VKO_SCRIPT_CLASS(ScriptOpt, "ScriptOpt", NoScriptBase);

class ScriptOpt : public Singleton<ScriptOpt>, public ScriptReferenceBase, public ScriptReference<ScriptOpt> {
public:
    static constexpr uint32_t TYPE_ID = 0xFB736D20;
    VKO_SCRIPT_OBJECT(ScriptOpt, push_cached_handle)

    ScriptOpt() { publish_instance(); }
};

} // namespace vko
