#pragma once

// What the sound settings choose: the device to open, by name. On the
// server there is none, and the name is "nil".

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace openal {
class DeviceInfo;
}

namespace vko {
VKO_SCRIPT_CLASS(openal::DeviceInfo, "DeviceInfo", NoScriptBase);
}

namespace openal {

class DeviceInfo : public vko::AutoCreatedSingleton<DeviceInfo>,
                   public vko::ScriptReferenceBase,
                   public vko::ScriptReference<DeviceInfo> {
public:
    static constexpr uint32_t TYPE_ID = 0x8A74F6C5;
    VKO_SCRIPT_OBJECT(DeviceInfo, push_cached_handle)

    // Reads the sound settings; the server has no sound renderer to choose.
    void read_settings() { _device = vko::idstring("nil"); }
    vko::idstring device() const { return _device; }
    bool has_device() const { return _device != vko::idstring("nil"); }

private:
    vko::idstring _device{"nil"};
};

} // namespace openal
