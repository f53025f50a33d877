#pragma once

// The program's one entry to the platform service: made on first use and
// published to scripts as the global "Steam", with the LightFX control as
// "LightFX".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {
class LuaInterpreter;
}

namespace qrn {
class Steam;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::Steam, "Steam", NoScriptBase);
}

namespace qrn {

class Steam : public vko::AutoCreatedSingleton<Steam>,
              public vko::ScriptReferenceBase,
              public vko::ScriptReference<Steam> {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0511;
    VKO_SCRIPT_OBJECT(Steam, push_cached_handle)
};

// Registers the wrapper's script classes in the interpreter and sets the
// globals "Steam" and "LightFX", making both services when missing.
void publish_script_globals(vko::LuaInterpreter &interpreter);

} // namespace qrn
