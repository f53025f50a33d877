#pragma once

// The script class of sounds attached to objects. Recorded when the
// Application first publishes its globals.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace openal {
class SoundObject;
}

namespace vko {
VKO_SCRIPT_CLASS(openal::SoundObject, "SoundObject", NoScriptBase);
}

namespace openal {

class SoundObject : public vko::ScriptReferenceBase, public vko::ScriptReference<SoundObject> {
public:
    static constexpr uint32_t TYPE_ID = 0x90172CED;
    VKO_SCRIPT_OBJECT(SoundObject, push_new_handle)
};

} // namespace openal
