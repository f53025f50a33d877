#include "utility/systeminfo.h"

#include "physics/slotmask.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/variant.h"
#include "veskox/files/archive.h"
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
        info = std::make_unique<vko::SystemInfo>();
        vko::SlotMask mask;
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            info->push(main.state());
            main.set_global("info");
        });
    }
    std::unique_ptr<vko::SystemInfo> info;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(ApplicationScripts, SystemInfoAnswersFromThePowerStatus)
{
    const vko::PowerStatus &status = vko::PowerStatus::instance();
    EXPECT_EQ(run(host->main(), "return info:is_laptop()"), status.has_battery ? "true" : "false");
    EXPECT_EQ(run(host->main(), "return info:power_src()"), status.power_source.c_str());
    EXPECT_EQ(run(host->main(), "return info:battery_life()"), std::to_string(status.battery_percent));
    EXPECT_EQ(run(host->main(), "return info:wireless_signalstrength()"), std::to_string(status.wireless_quality));
    EXPECT_EQ(run(host->main(), "return tostring(SystemInfo.type_id) .. SystemInfo.type_name"), "userdata: 0x747dbff7SystemInfo");
    EXPECT_NE(vko::CrashInfoTable::to_text().find("\tMemory : "), std::string::npos);
}

TEST_F(ApplicationScripts, SlotMaskIsAValueOfTwoWords)
{
    lua_State *L = host->main().state();
    vko::SlotMask(0x12345678, 0x9ABCDEF0).push(L);
    host->main().set_global("mask");
    EXPECT_EQ(run(host->main(), "return SlotMask.script_value and SlotMask.type_name .. tostring(mask)"),
              "SlotMask[SlotMask 3 4 5 6 9 10 12 14 18 20 21 25 28 36 37 38 39 41 42 43 44 46 47 50 51 52 53 55 57 59 "
              "60 63]");
    EXPECT_EQ(run(host->main(), "return tostring(SlotMask.type_id)"), "userdata: 0x362752e8");
    // Read back through a variant, it is an independent copy.
    lua_getglobal(L, "mask");
    const vko::Variant read(L, -1);
    lua_pop(L, 1);
    ASSERT_EQ(read.kind(), vko::Variant::VALUE);
    const vko::SlotMask *copy = read.as_value<vko::SlotMask>();
    EXPECT_EQ(*copy, vko::SlotMask(0x12345678, 0x9ABCDEF0));
    EXPECT_EQ(copy->type_id(), 0x362752E8u);

    // Its archive form is the two words, first word first.
    vko::Archive archive("mask", new vko::MemoryDataStore(), 0, 0, true);
    copy->write(archive);
    EXPECT_EQ(archive.size(), 8u);
    archive.set_position(0, 0);
    uint32_t words[2] = {};
    archive.checked_read(words, 8);
    EXPECT_EQ(words[0], 0x12345678u);
    EXPECT_EQ(words[1], 0x9ABCDEF0u);
    archive.set_position(0, 0);
    vko::SlotMask back;
    back.read(archive);
    EXPECT_EQ(back, *copy);
}

} // namespace
