#pragma once

// The coloured lights of devices the vendor's LightFX library drives: the
// script class and global "LightFX". The library is optional and loaded only
// by init, from the absolute path the setting "lightfx_library" names (never
// through a search path); until an init succeeds the other methods call
// nothing. Every call acts on all devices; names of locations, colours and
// brightness levels are upper-case words.

#include "qrn/lightfxlibrary.h"

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <string>

class LightFX;

namespace vko {
VKO_SCRIPT_CLASS(LightFX, "LightFX", NoScriptBase);
}

class LightFX : public vko::AutoCreatedSingleton<LightFX>,
                public vko::ScriptReferenceBase,
                public vko::ScriptReference<LightFX>,
                public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 1006438161;
    VKO_SCRIPT_OBJECT(LightFX, push_cached_handle)

    // The masks of the vendor's location names, and the action of a morph.
    static constexpr uint32_t ALL = 0x07FFFFFF;
    static constexpr uint32_t ACTION_MORPH = 1;

    LightFX() = default;
    ~LightFX() override;
    // The singleton is not the script's.
    void on_last_reference() override {}

    // 0 when the library is loaded and initialised, -1 otherwise; another
    // init closes what an earlier one loaded.
    int init();
    int reset();
    int set_color_all_devices(const std::string &location, const std::string &color, const std::string &brightness);
    int set_rgb_all_devices(int red, int green, int blue, int brightness);
    int morph_color_all_devices(const std::string &location, const std::string &from_color,
                                const std::string &from_brightness, const std::string &to_color,
                                const std::string &to_brightness, int timing);

    // Unknown names give all lights, black and full brightness.
    static uint32_t location_from_name(const std::string &name);
    static uint32_t color_from_name(const std::string &name);
    static uint32_t brightness_from_name(const std::string &name);

private:
    struct EntryPoints {
        lightfx::Initialize initialize = nullptr;
        lightfx::Release release = nullptr;
        lightfx::Reset reset = nullptr;
        lightfx::Update update = nullptr;
        lightfx::Light light = nullptr;
        lightfx::ActionColor action_color = nullptr;
        lightfx::ActionColorEx action_color_ex = nullptr;
        lightfx::SetTiming set_timing = nullptr;
        lightfx::GetNumDevices get_num_devices = nullptr;
        lightfx::GetNumLights get_num_lights = nullptr;
        lightfx::SetLightColor set_light_color = nullptr;
    };
    bool usable() const { return _library != nullptr; }
    void unload();

    void *_library = nullptr;   // set while an init has succeeded
    EntryPoints _lfx;
};
