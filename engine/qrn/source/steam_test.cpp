/*
 * Tests the Steam wrapper mostly through Lua, with two fixtures. SteamScript runs without a client
 * side and checks the neutral answers, the handlers and the game server; FakeSteamScript supplies
 * a described world, so that real values come back. SteamScript makes a new interpreter for each
 * test while the Steam instance lives on for the whole process, so its state carries over from
 * test to test. Tests therefore call Steam:init() themselves, and the test of the time before init
 * uses an object of its own.
 */
#include "qrn/steam.h"

#include "qrn/steamgameserverhandler.h"
#include "qrn/steamlbhandler.h"
#include "qrn/steamsahandler.h"

#include "tests/support/fakesteam.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::testing::FakeSteamScript;
using vko::testing::ScriptTestEnvironment;

// Publishes the globals into an interpreter of its own; the helper show turns nil, true and false
// into 'nil', 'T' and 'F', because run hands its results back as text.
class SteamScript : public vko::testing::ScriptTest {
protected:
    SteamScript() : interpreter(vko::MAIN_THREAD, false, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        qrn::publish_script_globals(interpreter);
        run("show = function(b) if b == nil then return 'nil' end return b and 'T' or 'F' end");
    }
    ~SteamScript() override
    {
        // The handler outlives this interpreter and may still hold a Lua function from it. The
        // destructor body runs before the interpreter member is destroyed, so a callback made by
        // stop() still has a live state.
        if (qrn::SteamGameServerHandler *handler = qrn::Steam::instance()->gs_handler()) {
            handler->setup_callbacks(interpreter.state(), 1);   // nothing on the stack: keeps the last one
            handler->stop();
        }
    }
    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }

    vko::LuaInterpreter interpreter;
};

TEST_F(SteamScript, InitRunsOnceAndMakesTheHandlers)
{
    EXPECT_EQ(run("return show(Steam:init())"), "T");
    qrn::Steam &steam = *qrn::Steam::instance();
    qrn::SteamGameServerHandler *handler = steam.gs_handler();
    qrn::SteamSAHandler *stats = steam.stats_handler();
    qrn::SteamLBHandler *boards = steam.lb_handler();
    ASSERT_NE(handler, nullptr);
    ASSERT_NE(stats, nullptr);
    ASSERT_NE(boards, nullptr);
    // The second way in must not make new handlers either; the pointers taken above would dangle
    // if it did.
    EXPECT_TRUE(qrn::Steam::create_and_init());
    EXPECT_EQ(run("return show(Steam:init())"), "T");
    EXPECT_EQ(steam.gs_handler(), handler) << "nothing new";
    EXPECT_EQ(steam.stats_handler(), stats);
    EXPECT_EQ(steam.lb_handler(), boards);
    for (const char *name : {"gs_handler", "sa_handler", "lb_handler"}) {
        SCOPED_TRACE(name);
        // Two calls have to give handles that Lua compares as equal, although the handler is
        // pushed each time.
        EXPECT_EQ(run(std::string("return show(Steam:") + name + "() == Steam:" + name + "())"), "T");
    }
    EXPECT_EQ(run("return Steam:gs_handler().type_name"), "SteamGameServerHandler");
    EXPECT_EQ(run("return Steam:sa_handler().type_name"), "SteamSAHandler");
    EXPECT_EQ(run("return Steam:lb_handler().type_name"), "SteamLBHandler");
}

// The classes of the family are there before any object of theirs.
TEST_F(SteamScript, GlobalsPublishTheFamilysClasses)
{
    // These are the script names, which can differ from the C++ ones: ScriptSteamLobbyBrowser
    // appears as LobbyBrowser.
    for (const char *name : {"Steam", "SteamId", "ScriptSteamUser", "SteamSAHandler", "ScriptSteamLobby",
                             "LobbyBrowser", "LobbyHandler", "ScriptSteamOverlayListener",
                             "ScriptSteamRequestListener", "SteamUserSAViewer", "GSBrowser", "ScriptGSQuery",
                             "LightFX"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(std::string("return show(") + name + ")"), "T");
    }
    EXPECT_EQ(run("return LightFX.type_name"), "LightFX");
}

// Without the client side every user, application and waiting method
// answers its neutral value.
TEST_F(SteamScript, ClientSideAnswersNeutrally)
{
    // Needed for the cases that expect handlers: before init, sa_handler and lb_handler would give
    // nil.
    run("Steam:init()");
    struct Case {
        const char *call;
        const char *result;
    } cases[] = {
        {"Steam:userid()", "invalid_id"},
        {"show(Steam:is_local_account('abc'))", "F"},
        {"show(Steam:is_local_account('76561197960265729'))", "F"},
        {"Steam:username()", ""},
        {"Steam:username('abc')", "abc"},
        {"Steam:username('123', 'x')", ""},
        {"Steam:username('76561197960265729')", ""},
        {"Steam:username(5)", ""},
        {"show(Steam:logged_on())", "F"},
        {"Steam:current_language()", ""},
        {"Steam:available_languages()", ""},
        {"show(Steam:is_low_violence())", "F"},
        {"show(Steam:client_running())", "F"},
        {"show(Steam:sa_handler())", "T"},   // the handlers exist, without a platform to talk to
        {"show(Steam:lb_handler())", "T"},
        {"show(Steam:create_lobby(function() end))", "F"},
        {"show(Steam:join_lobby('1', function() end))", "F"},
        {"show(Steam:lobby('abc'))", "nil"},
        {"show(Steam:friends())", "nil"},
        {"show(Steam:overlay_open())", "F"},
        {"show(Steam:overlay_listener(function() end))", "nil"},
        {"Steam:usa_viewer('1'):state()", "invalid"},
        {"show(Steam:usa_viewer('abc'))", "nil"},
        {"show(Steam:overlay_activate('friends'))", "nil"},
    };
    // The cases cover each way through username: no argument, text that is no id, an id without a
    // platform, a number, and two arguments.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(std::string("return ") + c.call), c.result);
    }
}

// Where the platform has the user and application sides, the wrapper reads
// them; persona names are cut to 40 bytes without splitting a character.
TEST_F(FakeSteamScript, UserAndApplicationSidesComeFromThePlatform)
{
    using vko::testing::user_id;
    const std::string long_name = std::string(39, 'a') + "\xC3\xA9";   // 41 bytes, the last character two
    // The friend's 41 one-byte letters are cut to exactly 40, while the user's own name drops to
    // 39, because byte 40 is only the first half of its last character.
    use_world("", "<user id='" + user_id(1) + "' name='" + long_name +
                      "' language='german' languages='english,german' low_violence='true'/>"
                      "<friend id='" + user_id(2) + "' name='" + std::string(41, 'b') + "'/>");
    struct Case {
        std::string call;
        std::string result;
    } cases[] = {
        {"Steam:userid()", user_id(1)},
        {"show(Steam:is_local_account('" + user_id(1) + "'))", "T"},
        {"show(Steam:is_local_account('" + user_id(2) + "'))", "F"},
        {"show(Steam:is_local_account('abc'))", "F"},
        {"Steam:username()", std::string(39, 'a')},
        {"Steam:username('" + user_id(2) + "')", std::string(40, 'b')},
        {"Steam:username('" + user_id(3) + "')", ""},
        {"Steam:username('abc')", "abc"},
        {"Steam:username('123', 'x')", ""},
        {"show(Steam:logged_on())", "T"},
        {"Steam:current_language()", "german"},
        {"Steam:available_languages()", "english,german"},
        {"show(Steam:is_low_violence())", "T"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run("return " + c.call), c.result);
    }
    // A second world replaces the first within the test; this one differs in being logged off,
    // which shows that logged_on asks the platform anew.
    use_world("", "<user id='" + user_id(1) + "' logged_on='false'/>");
    EXPECT_EQ(run("return show(Steam:logged_on())"), "F");
}

TEST_F(SteamScript, GameServerStartsStopsAndReportsThroughTheWrapper)
{
    run("Steam:init()");
    // The log collects one entry per callback, connected first and secure second: 'TF;' means
    // connected but not secure.
    run("log = '' f = function(c, s) log = log .. show(c) .. show(s) .. ';' end");
    EXPECT_EQ(run("return show(Steam:gameserver_start(f, {ip_address = '127.0.0.1', port_master_server_update = 0}))"),
              "T");
    EXPECT_EQ(run("return log"), "") << "the stop before the start tells the callback held so far";
    EXPECT_NE(run("return Steam:gameserver_id()"), "0");
    // The callback comes only when the server's callbacks are run, which is why the log was still
    // empty above.
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(run("return log"), "TF;");
    // The details reach the fake server through update, which drives the game server handler, so
    // both calls are needed before the check.
    run("Steam:gs_handler():set_server_details{server_name = 't'} Steam:update()");
    EXPECT_EQ(vko::platform::steam::server_state()->server_name, "t");
    run("Steam:gameserver_stop()");
    // Stopping reports at once, without another callback run, and adds 'FF;' to the earlier entry.
    EXPECT_EQ(run("return log"), "TF;FF;");
    EXPECT_EQ(run("return Steam:gameserver_id()"), "0");
}

// Only a function, or a second argument that is not a table: the defaults.
TEST_F(SteamScript, GameServerStartWithoutATableTakesTheDefaults)
{
    run("Steam:init()");
    for (const char *call : {"Steam:gameserver_start(function() end)", "Steam:gameserver_start(nil, 'x')"}) {
        SCOPED_TRACE(call);
        // Starts once with port 9, so that the 0 expected below proves the defaults replaced the
        // old parameters and were not simply never changed.
        run(std::string("Steam:gs_handler():start{port_spectator = 9} Steam:gameserver_stop()"));
        run(call);
        EXPECT_EQ(qrn::Steam::instance()->gs_handler()->parameters().port_spectator, 0);
        EXPECT_EQ(qrn::Steam::instance()->gs_handler()->parameters().port_master_server_update, 27016);
        run("Steam:gameserver_stop()");
    }
}

// A wrapper of the test's own: the process's was initialised long ago.
TEST_F(FakeSteamScript, BeforeInitUpdateDoesNothingAndWarningsReachTheLog)
{
    auto &fake = use_world("app_id='480'", "<user id='" + vko::testing::user_id(1) + "'/><stat name='kills'/>");
    // Not initialised yet, so update returns early and no handler exists.
    qrn::Steam steam;
    steam.update();
    EXPECT_EQ(steam.stats_handler(), nullptr);
    fake.warn(1, "low disk");
    EXPECT_EQ(lines("INF|[STEAM] : low disk"), 0u) << "no hook before init";
    ASSERT_TRUE(steam.init());
    fake.warn(1, "low disk");
    // The same warning was sent twice, but only the one after init reaches the log, so the count
    // is 1.
    EXPECT_EQ(lines("INF|[STEAM] : low disk"), 1u);
    // The update runs the statistics handler's: its store goes out.
    ASSERT_TRUE(steam.stats_handler()->init());
    pump();
    steam.stats_handler()->set_stat("kills", 2);
    steam.stats_handler()->store_data();
    // The call under test: the count of one store below shows that the wrapper's update reached
    // the statistics handler.
    steam.update();
    EXPECT_EQ(fake.record().stores, 1);
    pump();
}

TEST_F(SteamScript, OneIpcFailureGivesTwentyErrorLines)
{
    run("Steam:init()");
    // The value 1 is the failure type, which the logged line repeats after the colon.
    IPCFailure_t failure{1};
    // Called directly, so the test needs no platform that fails.
    qrn::Steam::instance()->on_ipc_failure_callback(&failure);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Steam::on_ipc_failure_callback( ... ) : 1"), 20u);
}

} // namespace
