#pragma once

// The copy of a particle event that script listeners receive; it lives for
// one script call. Its script class is recorded when the Application first
// publishes its globals.

#include "veskox/script/scripthandleclass.h"

#include <cstdint>

namespace effects_tng {
class ScriptEvent;
}

namespace vko {
VKO_SCRIPT_CLASS(effects_tng::ScriptEvent, "ScriptEvent", NoScriptBase);
}

namespace effects_tng {

class ScriptEvent : public vko::ScriptHandleClass<ScriptEvent, 0x93FF37E4> {};

} // namespace effects_tng
