#pragma once

// The script class of sounds attached to objects. Recorded when the
// Application first publishes its globals.

#include "veskox/script/scripthandleclass.h"

#include <cstdint>

namespace openal {
class SoundObject;
}

namespace vko {
VKO_SCRIPT_CLASS(openal::SoundObject, "SoundObject", NoScriptBase);
}

namespace openal {

class SoundObject : public vko::ScriptHandleClass<SoundObject, 0x90172CED> {};

} // namespace openal
