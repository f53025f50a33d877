#pragma once

// Optimised helpers scripts call in their inner loops.

#include "veskox/script/scripthandleclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class ScriptOpt;
VKO_SCRIPT_CLASS(ScriptOpt, "ScriptOpt", NoScriptBase);

class ScriptOpt : public Singleton<ScriptOpt>, public ScriptHandleClass<ScriptOpt, 0xFB736D20, HandlePush::CACHED> {
public:
    ScriptOpt() { publish_instance(); }
};

} // namespace vko
