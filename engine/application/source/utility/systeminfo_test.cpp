/*
 * Checks the system-information object from both sides: through Lua calls on the global info, and
 * directly in C++ for the sound card. The expected power values come from the same shared
 * PowerStatus the object reads, so the tests hold on machines with or without a battery.
 */
#include "utility/systeminfo.h"

#include "veskox/script/scripthost.h"
#include "veskox/crash/crashinfo.h"
#include "veskox/profiling/powerstatus.h"
#include "tests/support/scripttesting.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::testing::run;

class ApplicationScripts : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        // Made before the program starts, because the start callback pushes it into the main
        // state.
        info = std::make_unique<vko::SystemInfo>();
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            info->push(main.state());
            main.set_global("info");
        });
    }
    // Declared before the host so that it outlives the Lua states that hold its handle.
    std::unique_ptr<vko::SystemInfo> info;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(ApplicationScripts, SystemInfoAnswersFromThePowerStatus)
{
    // A reference, not a copy, so it shows what the getters' refreshes leave behind.
    const vko::PowerStatus &status = vko::PowerStatus::instance();
    EXPECT_EQ(run(host->main(), "return info:is_laptop()"), status.has_battery ? "true" : "false");
    EXPECT_EQ(run(host->main(), "return info:power_src()"), status.power_source.c_str());
    EXPECT_EQ(run(host->main(), "return info:battery_life()"), std::to_string(status.battery_percent));
    EXPECT_EQ(run(host->main(), "return info:wireless_signalstrength()"), std::to_string(status.wireless_quality));
    EXPECT_EQ(run(host->main(), "return tostring(SystemInfo.type_id) .. SystemInfo.type_name"), "userdata: 0x747dbff7SystemInfo");
    // The entry is there because SetUp constructed a SystemInfo.
    EXPECT_NE(vko::CrashInfoTable::to_text().find("\tMemory : "), std::string::npos);
}

// Linux has nothing to tell: only workarounds that match every machine apply.
TEST_F(ApplicationScripts, TheDefaultSoundCardIsUndescribedUntilSet)
{
    const openal::SoundCard &card = info->default_sound_card();
    // The joined text is empty only if all four fields are.
    EXPECT_EQ(card.description + card.hardware_id + card.driver_name + card.driver_version, "");
    info->set_default_sound_card({"Speakers", "HDAUDIO\\FUNC_01", "snd_hda_intel", "6.1"});
    EXPECT_EQ(info->default_sound_card().description, "Speakers");
    EXPECT_EQ(info->default_sound_card().driver_version, "6.1");
}

} // namespace
