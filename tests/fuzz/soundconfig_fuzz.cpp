// The sound configuration as the sound settings read it at start-up, and
// the same bytes as the settings file and as the reverb environments: any
// bytes must end in settings (the nil renderer for a broken entry), never
// in a crash. The machine is a scripted OpenAL with three renderers and a
// described sound card, so that workarounds can match. The choice is
// always a renderer the settings accept, every probe is released, and the
// reverb parameters pushed to an effect stay inside the EFX ranges however
// far the environments blend.

#include "openal/deviceinfo.h"
#include "openal/environmentmanager.h"
#include "tests/support/databasetesting.h"
#include "tests/support/fakeopenal.h"
#include "tests/support/memoryfilesystem.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/xmlinput.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void check_in_range(const openal::Environment &e)
{
    const openal::Environment c = e.clamped();
    const float limits[][3] = {
        {c.density, AL_EAXREVERB_MIN_DENSITY, AL_EAXREVERB_MAX_DENSITY},
        {c.gain, AL_EAXREVERB_MIN_GAIN, AL_EAXREVERB_MAX_GAIN},
        {c.decay_time, AL_EAXREVERB_MIN_DECAY_TIME, AL_EAXREVERB_MAX_DECAY_TIME},
        {c.late_reverb_gain, AL_EAXREVERB_MIN_LATE_REVERB_GAIN, AL_EAXREVERB_MAX_LATE_REVERB_GAIN},
        {c.air_absorption_gain_hf, AL_EAXREVERB_MIN_AIR_ABSORPTION_GAINHF, AL_EAXREVERB_MAX_AIR_ABSORPTION_GAINHF},
        {c.hf_reference, AL_EAXREVERB_MIN_HFREFERENCE, AL_EAXREVERB_MAX_HFREFERENCE},
    };
    for (const auto &[value, low, high] : limits)
        check(value >= low && value <= high);
    for (const float *pan : {c.reflections_pan, c.late_reverb_pan}) {
        const float length = std::sqrt(pan[0] * pan[0] + pan[1] * pan[1] + pan[2] * pan[2]);
        check(std::isfinite(length) && length <= 1.0001f);
    }
    check(c.decay_hf_limit == 0 || c.decay_hf_limit == 1);
}

void read_environments(const vko::Node &root)
{
    openal::EnvironmentManager manager;
    for (const vko::Node &child : root.children()) {
        if (child.name() == vko::idstring("environments"))
            manager.load(child);
    }
    check(manager.environments().empty() || manager.find(manager.current().name) >= 0);
    for (const openal::Environment &target : manager.environments()) {
        manager.start_blend(target.name, 1.0f);
        for (int step = 0; step < 4; ++step) {
            manager.update(0.3f);
            check_in_range(manager.current());
        }
        check(manager.remaining_blend_time() == 0.0f);
    }
}

void read_settings(const std::string &input)
{
    auto *files = new vko::testing::MemoryFileSystem();
    files->add("sound/sound_config.xml", input);
    files->add("data/settings/sound_settings.xml", input);
    vko::VirtualFileSystem vfs;
    vfs.set_root(files, true);
    vko::MainDatabase main{false, &vfs, ""};
    vko::testing::read_info_text(main, "<database/>");
    main.add_entry(vko::DatabaseEntry(vko::idstring("sound_config"), vko::idstring("sound_config"), {},
                                      vko::idstring("xml"), "sound/sound_config.xml"),
                   false, true);

    vko::testing::FakeOpenAL al;
    al.devices = {{"Speakers", true, true, 0x1300, 0x1301, true, 64},
                  {"Generic Software", true, true, 0x1300, 0x1301, false, 16},
                  {"custom USB", true, false}};
    al.default_device = "Speakers";
    openal::DeviceInfo info;
    info.load_settings({"Realtek High Definition Audio", "HDAUDIO\\FUNC_01", "RTKVHD64.sys", "6.0.1.5"});
    check(al.counts.devices == 0 && al.counts.contexts == 0 && al.counts.sources == 0 && al.counts.misuses == 0);
    check(info.is_valid_renderer(info.settings_renderer()));
    for (const openal::RendererInfo &renderer : info.renderers())
        check(renderer.voices <= openal::DeviceInfo::MAX_PROBED_VOICES);  // a workaround may clamp below 0
    const openal::DeviceSettings settings = info.current_settings();
    check(!settings.effects || info.settings_effects());
    for (const char *name : {"Speakers", "Generic Software", "custom", "nil", "missing"}) {
        const vko::idstring renderer(name);
        info.enabled(renderer);
        info.supports_effects(renderer);
        info.available_voices(renderer);
        for (const openal::QualitySetting &quality : info.qualities())
            info.supports_quality(renderer, quality.name);
    }
    info.autodetect_settings();
    check(info.is_valid_renderer(info.settings_renderer()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN, &vko::INF});
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    read_environments(root);
    read_settings(std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
