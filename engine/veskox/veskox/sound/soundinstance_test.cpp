/*
 * Checks how a sound instance that plays nothing looks to Lua, by its class name, type id and
 * metatable, and when its class gets recorded. The recording check needs a process in which no
 * instance has been built yet, so it runs as a death test whose exit code carries the result.
 */
#include "veskox/sound/soundinstance.h"

#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using vko::NilSoundInstance;
using vko::SoundInstance;

TEST(SoundInstance, ANullInstanceReachesScriptsAsTheBase)
{
    vko::testing::ScriptTestEnvironment environment;
    NilSoundInstance instance;
    vko::ScriptHost host(vko::ScriptHost::Settings{});
    host.start_program([&](vko::LuaInterpreter &main) {
        instance.push(main.state());
        main.set_global("instance");
    });
    EXPECT_EQ(vko::testing::run(host.main(), "return instance.type_name .. ' ' .. tostring(instance.type_id)"),
              "SoundInstanceBase userdata: 0x41a00a44");
    EXPECT_EQ(vko::testing::run(host.main(), "return tostring(getmetatable(instance) == SoundInstanceBase)"), "true");
    struct Case {
        uint32_t id;
        bool is_a;
    } cases[] = {{0x41A00A44, true}, {0x0024AA91, true}, {0x1CDA2F08, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(instance.is_a(c.id), c.is_a);
    }
    EXPECT_EQ(instance.type_id(), 0x41A00A44u);
}

// Exits with 0 when every check held.
void exit_with_the_class_recorded_on_the_main_thread()
{
    vko::testing::ScriptTestEnvironment environment;
    EXPECT_FALSE(vko::ScriptReference<SoundInstance>::registered());
    // The join makes sure that the worker's construction and destruction are over before the flag
    // is read again.
    std::thread([] { NilSoundInstance on_a_worker; }).join();
    EXPECT_FALSE(vko::ScriptReference<SoundInstance>::registered());
    {
        NilSoundInstance on_the_main_thread;
        EXPECT_TRUE(vko::ScriptReference<SoundInstance>::registered());
    }
    // The parent sees only the exit code, so failed expectations in this process have to be turned
    // into 1.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

using SoundInstanceDeathTest = ::testing::Test;

// The class is recorded once per process: a process of its own, in which
// no earlier test recorded it.
TEST_F(SoundInstanceDeathTest, TheFirstConstructionOnTheMainThreadRecordsTheClass)
{
    // This style starts the test binary afresh for the child; a plain fork would inherit a class
    // recorded by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_the_class_recorded_on_the_main_thread(), ::testing::ExitedWithCode(0), "");
}

} // namespace
