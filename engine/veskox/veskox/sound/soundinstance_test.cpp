#include "veskox/sound/soundinstance.h"

#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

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

TEST(SoundInstance, TheFirstConstructionOnTheMainThreadRecordsTheClass)
{
    vko::testing::ScriptTestEnvironment environment;
    if (vko::ScriptReference<SoundInstance>::registered())
        GTEST_SKIP() << "an earlier test of this process recorded the class";
    std::thread([] { NilSoundInstance on_a_worker; }).join();
    EXPECT_FALSE(vko::ScriptReference<SoundInstance>::registered());
    NilSoundInstance on_the_main_thread;
    EXPECT_TRUE(vko::ScriptReference<SoundInstance>::registered());
}

} // namespace
