#pragma once

// What a render device keeps on a resource it prepared: a handle and a
// flag, both the device's business. The null device never sets them.

#include <cstdint>

namespace vko {

struct DeviceResource {
    uint32_t device_handle = 0;
    uint8_t device_flag = 0;
};

} // namespace vko
