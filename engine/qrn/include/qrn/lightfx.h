#pragma once

// The coloured lights of devices the vendor's LightFX library drives. The
// library is optional; made on first use and published to scripts as the
// global "LightFX".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

class LightFX;

namespace vko {
VKO_SCRIPT_CLASS(LightFX, "LightFX", NoScriptBase);
}

class LightFX : public vko::AutoCreatedSingleton<LightFX>,
                public vko::ScriptReferenceBase,
                public vko::ScriptReference<LightFX> {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0711;
    VKO_SCRIPT_OBJECT(LightFX, push_cached_handle)
};
