#pragma once

// The running system's version, in the fields the crash reports of the
// engine's Windows heritage carry.

#include <string>

namespace vko::platform {

struct OsVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
    std::string service_pack;   // the kernel's build text
    unsigned suite_mask = 0;    // no Linux equivalent: 0
    unsigned product_type = 0;  // no Linux equivalent: 0
    int bits = 0;               // of the system, not of the process
};

// From the kernel's release ("6.1.0-18-amd64" gives 6, 1, 0). False when the
// system cannot be asked.
bool os_version(OsVersion &out);

} // namespace vko::platform
