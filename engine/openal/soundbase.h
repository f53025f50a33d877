#pragma once

// The script class of sound sources placed in the world. Recorded when the
// Application first publishes its globals.

#include "veskox/script/scripthandleclass.h"

#include <cstdint>

namespace openal {
class SoundBase;
}

namespace vko {
VKO_SCRIPT_CLASS(openal::SoundBase, "SoundBase", NoScriptBase);
}

namespace openal {

class SoundBase : public vko::ScriptHandleClass<SoundBase, 0x9D07E0E0> {};

} // namespace openal
