#pragma once

// The system-information service scripts ask about the machine: whether it
// runs on a battery, its charge and its wireless signal. It also describes
// the machine's default sound device to the sound settings.

#include "openal/soundcard.h"

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

class SystemInfo;
VKO_SCRIPT_CLASS(SystemInfo, "SystemInfo", NoScriptBase);

class SystemInfo : public ScriptReferenceBase, public ScriptReference<SystemInfo> {
public:
    static constexpr uint32_t TYPE_ID = 0x747DBFF7;
    VKO_SCRIPT_OBJECT(SystemInfo, push_cached_handle)

    // Records the machine's total physical memory for crash texts.
    SystemInfo();

    // Without a refresh.
    bool is_laptop() const;
    // Each refreshes the power status unless it was sampled lately.
    idstring power_src() const;
    int32_t battery_life() const;
    int32_t wireless_signalstrength() const;

    // Linux has no diagnostics that describe the default playback device:
    // the texts are empty unless they were set (as tests do), and only the
    // sound-card workarounds that match every machine apply.
    const openal::SoundCard &default_sound_card() const { return _sound_card; }
    void set_default_sound_card(const openal::SoundCard &card) { _sound_card = card; }

private:
    openal::SoundCard _sound_card;
};

} // namespace vko
