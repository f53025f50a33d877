/*
 * Gives scripts one shared helper object: constructing it publishes the single instance, and
 * scripts receive it through a cached handle.
 */
#pragma once

// General helpers for scripts.

#include "veskox/script/scripthandleclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class ScriptUtility;
VKO_SCRIPT_CLASS(ScriptUtility, "ScriptUtility", NoScriptBase);

class ScriptUtility : public Singleton<ScriptUtility>,
                      public ScriptHandleClass<ScriptUtility, 0x70197F45, HandlePush::CACHED> {
public:
    ScriptUtility() { publish_instance(); }
};

} // namespace vko
