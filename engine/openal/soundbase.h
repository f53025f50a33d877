#pragma once

// The script class of sound sources placed in the world. Recorded when the
// Application first publishes its globals.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace openal {
class SoundBase;
}

namespace vko {
VKO_SCRIPT_CLASS(openal::SoundBase, "SoundBase", NoScriptBase);
}

namespace openal {

class SoundBase : public vko::ScriptReferenceBase, public vko::ScriptReference<SoundBase> {
public:
    static constexpr uint32_t TYPE_ID = 0x9D07E0E0;
    VKO_SCRIPT_OBJECT(SoundBase, push_new_handle)
};

} // namespace openal
