#pragma once

// Script tests of the platform-service wrapper against the fake client
// backend: an interpreter with the wrapper's globals, the wrapper
// initialised, and a fake serving a world given as XML text, removed again
// afterwards.

#include "qrn/steam.h"

#include "platform/steam/fake/fakeplatform.h"

#include "veskox/script/scriptref.h"

#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace vko::testing {

// Ids of the platform's published layout: individual users and lobbies.
inline std::string user_id(int account) { return std::to_string(76561197960265728ull + unsigned(account)); }
inline std::string lobby_id(int account) { return std::to_string(109212290963734528ull + unsigned(account)); }

class FakeSteamScript : public ScriptTest {
protected:
    FakeSteamScript() : interpreter(MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        set_script_shutdown(false);   // a script host torn down before leaves it set
        qrn::publish_script_globals(interpreter);
        qrn::Steam::instance()->init();
        run("show = function(b) if b == nil then return 'nil' end return b and 'T' or 'F' end");
    }
    ~FakeSteamScript() override { platform::steam::install_fake_platform(nullptr); }

    // The fake serving the world inside <world ...>: attributes, then records.
    platform::steam::FakePlatform &use_world(const std::string &attributes, const std::string &records)
    {
        TempDir dir;
        dir.write("world.xml", "<world " + attributes + ">" + records + "</world>");
        std::string error;
        EXPECT_TRUE(platform::steam::use_fake_world(dir / "world.xml", error)) << error;
        return *platform::steam::fake_platform();
    }
    std::string run(const std::string &code) { return testing::run(interpreter, code.c_str()); }
    static void pump() { SteamGameServer_RunCallbacks(); }
    static size_t lines(const std::string &prefix) { return ScriptTestEnvironment::count_lines_starting(prefix); }

    LuaInterpreter interpreter;
};

} // namespace vko::testing
