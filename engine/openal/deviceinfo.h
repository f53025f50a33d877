#pragma once

// What the sound settings choose: the device to open, by name. On the
// server there is none, and the name is "nil".

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

namespace openal {

class DeviceInfo : public vko::AutoCreatedSingleton<DeviceInfo> {
public:
    // Reads the sound settings; the server has no sound renderer to choose.
    void read_settings() { _device = vko::idstring("nil"); }
    vko::idstring device() const { return _device; }
    bool has_device() const { return _device != vko::idstring("nil"); }

private:
    vko::idstring _device{"nil"};
};

} // namespace openal
