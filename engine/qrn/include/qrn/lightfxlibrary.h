#pragma once

// The entry points of the vendor's LightFX library as the program calls
// them: C functions answering a result code, 0 for success. Both the device
// control and the tests' stand-in library are written against these.

#include <cstdint>

namespace lightfx {

using Result = uint32_t;
constexpr Result SUCCESS = 0;
constexpr Result NO_DEVICES = 3;

// One light's colour as LFX_SetLightColor takes it.
struct Color {
    uint8_t red, green, blue, brightness;
};

using Initialize = Result (*)();
using Release = Result (*)();
using Reset = Result (*)();
using Update = Result (*)();
using Light = Result (*)(uint32_t location, uint32_t color);
using ActionColor = Result (*)(uint32_t location, uint32_t action, uint32_t color);
using ActionColorEx = Result (*)(uint32_t location, uint32_t action, uint32_t primary, uint32_t secondary);
using SetTiming = Result (*)(int32_t timing);
using GetNumDevices = Result (*)(uint32_t *count);
using GetNumLights = Result (*)(uint32_t device, uint32_t *count);
using SetLightColor = Result (*)(uint32_t device, uint32_t light, const Color *color);

} // namespace lightfx
