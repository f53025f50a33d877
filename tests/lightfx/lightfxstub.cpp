// A stand-in for the vendor's LightFX library, built from its entry points
// only: two devices of three and two lights. Each call is appended as one
// line to the file that LIGHTFX_STUB_RECORD names; LFX_Initialize answers
// the number in LIGHTFX_STUB_INIT_RESULT (0 without it). Built a second
// time without LFX_Update, which the program cannot do without.

#include "qrn/lightfxlibrary.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t DEVICES = 2;
constexpr uint32_t LIGHTS[DEVICES] = {3, 2};

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void record(const std::string &call)
{
    const char *path = std::getenv("LIGHTFX_STUB_RECORD");
    if (path == nullptr)
        return;
    if (FILE *file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", call.c_str());
        std::fclose(file);
    }
}

} // namespace

extern "C" {

lightfx::Result LFX_Initialize()
{
    record("Initialize()");
    const char *result = std::getenv("LIGHTFX_STUB_INIT_RESULT");
    return result ? lightfx::Result(std::atoi(result)) : lightfx::SUCCESS;
}

lightfx::Result LFX_Release()
{
    record("Release()");
    return lightfx::SUCCESS;
}

lightfx::Result LFX_Reset()
{
    record("Reset()");
    return lightfx::SUCCESS;
}

#ifndef LIGHTFX_STUB_WITHOUT_UPDATE
lightfx::Result LFX_Update()
{
    record("Update()");
    return lightfx::SUCCESS;
}
#endif

lightfx::Result LFX_Light(uint32_t location, uint32_t color)
{
    record("Light(" + hex(location) + ", " + hex(color) + ")");
    return lightfx::SUCCESS;
}

lightfx::Result LFX_ActionColor(uint32_t location, uint32_t action, uint32_t color)
{
    record("ActionColor(" + hex(location) + ", " + std::to_string(action) + ", " + hex(color) + ")");
    return lightfx::SUCCESS;
}

lightfx::Result LFX_ActionColorEx(uint32_t location, uint32_t action, uint32_t primary, uint32_t secondary)
{
    record("ActionColorEx(" + hex(location) + ", " + std::to_string(action) + ", " + hex(primary) + ", " +
           hex(secondary) + ")");
    return lightfx::SUCCESS;
}

lightfx::Result LFX_SetTiming(int32_t timing)
{
    record("SetTiming(" + std::to_string(timing) + ")");
    return lightfx::SUCCESS;
}

lightfx::Result LFX_GetNumDevices(uint32_t *count)
{
    record("GetNumDevices()");
    *count = DEVICES;
    return lightfx::SUCCESS;
}

lightfx::Result LFX_GetNumLights(uint32_t device, uint32_t *count)
{
    record("GetNumLights(" + std::to_string(device) + ")");
    *count = device < DEVICES ? LIGHTS[device] : 0;
    return lightfx::SUCCESS;
}

lightfx::Result LFX_SetLightColor(uint32_t device, uint32_t light, const lightfx::Color *color)
{
    record("SetLightColor(" + std::to_string(device) + ", " + std::to_string(light) + ", " +
           std::to_string(color->red) + " " + std::to_string(color->green) + " " + std::to_string(color->blue) + " " +
           std::to_string(color->brightness) + ")");
    return lightfx::SUCCESS;
}

} // extern "C"
