#pragma once

// What the sound device is opened with: which OpenAL renderer, how many
// voices, which quality level and whether with reverb. It knows the
// renderers the machine offers and what a probe found each can do, applies
// the sound-card workarounds of the sound configuration, reads the user's
// settings file and, when those are missing or unusable, chooses by itself.
// Scripts see it as "SoundSettings" (class "DeviceInfo"). The renderer
// "nil" is no output at all; "custom" stands for the first renderer that
// is neither of OpenAL's own two. Main thread only.

#include "openal/soundcard.h"

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace openal {
class DeviceInfo;
}

namespace vko {
VKO_SCRIPT_CLASS(openal::DeviceInfo, "DeviceInfo", NoScriptBase);
}

namespace openal {

// What the sound configuration allows on a renderer, and one quality level
// of the settings file: both a name with a range of voices.
struct DeviceSetting {
    vko::idstring name;
    int32_t min_voices = 0;
    int32_t max_voices = 32;
};
using QualitySetting = DeviceSetting;

// One renderer and what its probe found.
struct RendererInfo {
    enum Kind : int32_t { GENERIC_SOFTWARE = 0, GENERIC_HARDWARE = 1, OTHER_DEVICE = 2 };

    vko::idstring name;
    int32_t kind = GENERIC_SOFTWARE;
    int32_t voices = 0;  // sources it granted, at most DeviceInfo::MAX_PROBED_VOICES
    int32_t mono_ima4_format = 0;  // 0: the format is unknown
    int32_t stereo_ima4_format = 0;
    bool available = true;
    bool stereo_gain_workaround = false;
    float adjust_mono_2d_sounds = 0.0f;
    bool efx = false;
};

// What the device is opened with.
struct DeviceSettings {
    vko::idstring renderer;
    int32_t voices = 0;
    bool effects = false;
    int32_t mono_ima4_format = 0;
    int32_t stereo_ima4_format = 0;
    bool stereo_gain_workaround = false;
    float adjust_mono_2d_sounds = 0.0f;
};

class DeviceInfo : public vko::AutoCreatedSingleton<DeviceInfo>,
                   public vko::ScriptReferenceBase,
                   public vko::ScriptReference<DeviceInfo> {
public:
    static constexpr uint32_t TYPE_ID = 0x8A74F6C5;
    VKO_SCRIPT_OBJECT(DeviceInfo, push_cached_handle)

    static constexpr int32_t MAX_PROBED_VOICES = 128;
    static constexpr const char *SETTINGS_FILE = "/data/settings/sound_settings.xml";

    DeviceInfo();
    ~DeviceInfo() override;

    // The start-up load: the "sound_config" entry of the main database, the
    // renderers and their probes, the workarounds for this sound card, the
    // settings file. Without the entry the renderer is "nil" and nothing
    // else happens.
    void load_settings(const SoundCard &card);
    // Lists and probes the renderers again (load_settings does it once).
    void enumerate_renderers();
    // Opens the renderer (no name: the system's default), makes a context
    // and as many voices as it grants, up to MAX_PROBED_VOICES, and releases
    // all of it again.
    static RendererInfo probe(vko::idstring name, int32_t kind);

    void autodetect_settings();
    DeviceSettings current_settings() const;
    // False until a load chose "nil".
    bool uses_nil_device() const;

    // The lookups, each with its fallback (and a line on ERR where the name
    // is not known).
    RendererInfo renderer_info(vko::idstring name) const;
    DeviceSetting device_setting(vko::idstring name) const;
    QualitySetting quality_setting(vko::idstring name) const;
    bool is_valid_renderer(vko::idstring name) const;

    bool enabled(vko::idstring renderer) const;
    bool supports_quality(vko::idstring renderer, vko::idstring quality) const;
    bool supports_effects(vko::idstring renderer) const;
    int32_t available_voices(vko::idstring renderer) const;

    vko::idstring settings_renderer() const;
    bool settings_effects() const;
    vko::idstring settings_quality() const;
    // Stored as given: nothing is checked, saved or told to the device.
    void set_settings(vko::idstring renderer, bool effects, vko::idstring quality);

    vko::idstring default_renderer() const;
    const std::vector<DeviceSetting> &devices() const;
    const std::vector<RendererInfo> &renderers() const;
    const std::vector<QualitySetting> &qualities() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace openal
