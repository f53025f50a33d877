#pragma once

// The machine's default sound playback device, as the system information
// describes it: the texts the sound-card workarounds are matched against.
// A text the system does not tell stays empty.

#include <string>

namespace openal {

struct SoundCard {
    std::string description;
    std::string hardware_id;
    std::string driver_name;
    std::string driver_version;
};

} // namespace openal
