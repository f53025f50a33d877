/*
 * Tests the game server handler through the script calls a game would make, against a platform
 * whose server state can be inspected. Each test runs short Lua snippets on the global h, then
 * checks their returned text, the handler's stored values, the platform's state or the number of
 * log lines. Steam events reach the handler only when a test runs the platform's callbacks. The
 * platform server is shared by the whole process, so the fixture stops it after each test.
 */
#include "qrn/steamgameserverhandler.h"

#include "platform/steam/steam_api.h"
#include "platform/steam/steamid.h"

#include "veskox/script/scriptvalue.h"

#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::network::steam::make_steam_id;
using vko::network::steam::steam_id_to_string;
using vko::testing::ScriptTestEnvironment;

// Ids in text form, as scripts pass them. They differ only in their first part, so later checks
// can rebuild one with make_steam_id(13, 1, 1, 1).
const std::string BOB = steam_id_to_string(make_steam_id(11, 1, 1, 1));
const std::string ANN = steam_id_to_string(make_steam_id(12, 1, 1, 1));
const std::string CY = steam_id_to_string(make_steam_id(13, 1, 1, 1));
// A complete call, so a test can put "return " in front of it and check for "true". The loopback
// address also makes the result of h:ip() predictable.
constexpr const char *LOOPBACK_START = "h:start({ip_address = '127.0.0.1', port_master_server_update = 0})";

// Gives each test its own interpreter and handler, with the handler reachable as h. The
// interpreter is declared first and so destroyed last, which keeps the Lua state alive while the
// handler still holds a callback.
class GameServerHandler : public vko::testing::ScriptTest {
protected:
    GameServerHandler() : interpreter(vko::MAIN_THREAD, false, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        // The class has to be known to the interpreter before a handler can be pushed as an object
        // of it.
        vko::script::register_class_in<qrn::SteamGameServerHandler>(interpreter.state());
        handler.push(interpreter.state());
        interpreter.set_global("h");
    }
    // stop() calls the status callback, so it has to run while the interpreter lives; members are
    // destroyed only after this body.
    ~GameServerHandler() override { handler.stop(); }

    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }
    // Prefixes begin with the log level and a bar, as in "WRN|", so a message logged at another
    // level is not counted.
    size_t count(const std::string &prefix) { return ScriptTestEnvironment::count_lines_starting(prefix); }

    vko::LuaInterpreter interpreter;
    qrn::SteamGameServerHandler handler;
};

TEST_F(GameServerHandler, StartReadsItsParametersOverTheDefaults)
{
    struct Case {
        const char *table;
        uint32_t ip;
        int32_t spectator;
        const char *game_dir;
    } cases[] = {
        {"{}", 0, 0, "zizovozezeduradevaza"},
        {"{ip_address = '10.0.0.300'}", 0, 0, "zizovozezeduradevaza"},
        {"{ip_address = '1.2.3'}", 0, 0, "zizovozezeduradevaza"},
        {"{ip_address = 3232235796}", 0, 0, "zizovozezeduradevaza"},   // only a text is an address
        {"{ip_address = '192.168.1.20'}", 0xC0A80114u, 0, "zizovozezeduradevaza"},
        {"{ip_address = '10..0.1'}", 0x0A000001u, 0, "zizovozezeduradevaza"},
        {"{port_spectator = 70000, game_dir = 12}", 0, 70000, "12"},
        {"{port_spectator = '5', game_dir = {}}", 0, 5, ""},
        {"'not a table'", 0, 0, "zizovozezeduradevaza"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        // Any free query port on an address that may not be this machine's:
        // the start may fail, the parameters are read all the same.
        run(std::string("h:start(") + c.table + ")");
        EXPECT_EQ(handler.parameters().ip_address, c.ip);
        EXPECT_EQ(handler.parameters().port_spectator, c.spectator);
        EXPECT_EQ(handler.parameters().game_dir, c.game_dir);
        EXPECT_EQ(handler.parameters().port_authentication, 8766);
        EXPECT_EQ(handler.parameters().server_version, "1.0.0.0");
        // Needed between cases: if this start succeeded, the next one would be refused before it
        // read or logged its parameters, and the count below would fall short.
        handler.stop();
    }
    EXPECT_EQ(count("INF|GameServer Startup params :"), std::size(cases));
    EXPECT_EQ(count("INF|port_spectator : 70000"), 1u);
}

// Ports pass cut to 16 bits and are logged as given.
TEST_F(GameServerHandler, PortsPassCutTo16Bits)
{
    // The port wraps to 70000 - 65536 = 4464. This test needs that one port, so a failed start
    // skips it instead of failing it.
    if (run("return h:start{ip_address = '127.0.0.1', port_master_server_update = 70000}") != "true")
        GTEST_SKIP() << "port 4464 is taken on this machine";
    EXPECT_EQ(vko::platform::steam::server_state()->query_port, 4464);
    EXPECT_EQ(handler.parameters().port_master_server_update, 70000);
    EXPECT_EQ(count("INF|port_master_server_update : 70000"), 1u);
}

// Follows one server through its life and records each status call in the Lua global log, as a
// connected and a secure letter with a semicolon.
TEST_F(GameServerHandler, StartsOnceStopsAndReportsItsStatus)
{
    EXPECT_EQ(run("return h:id()"), "0");
    EXPECT_EQ(count("WRN|SteamGameServerHandler::GetSteamID() Cannot retrieve steam id"), 1u);
    run("log = '' h:setup_callbacks(function(c, s) log = log .. tostring(c) .. tostring(s) .. ';' end)");
    // The callback looks up the global tostring when it is called, so replacing it now still
    // shortens its output to T and F.
    run("tostring = function(b) return b and 'T' or 'F' end");
    EXPECT_EQ(run("return log"), "");
    run("h:set_server_details{server_name = 'early'}");
    EXPECT_EQ(run(std::string("return ") + LOOPBACK_START), "true");
    EXPECT_EQ(handler.details().server_name, "") << "start wipes the details";
    EXPECT_EQ(run("return h:start({})"), "false");
    EXPECT_EQ(count("WRN|SteamGameServerHandler::start(), server already started"), 1u);
    EXPECT_NE(run("return h:id()"), "0");
    EXPECT_EQ(run("return h:ip()"), "127.0.0.1");
    // Started but not yet connected, because the platform's events have not been run.
    EXPECT_EQ(run("local s, c = h:status() return tostring(s) .. tostring(c)"), "TF");
    // Delivers the policy response, which sets the connection flag and makes the first entry,
    // "TF;".
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(run("return log"), "TF;");
    // Every handler of the process hears the platform (the wrapper's too).
    EXPECT_GE(count("INF|qrn::SteamGameServerHandler::on_policy_response_callback, is secure : 0, ip : 127.0.0.1"), 1u);
    EXPECT_EQ(run("local s, c = h:status() return tostring(s) .. tostring(c)"), "TT");
    const SteamServersDisconnected_t lost{3};
    // The event only waits in the queue here; the handler hears of it in the next
    // SteamGameServer_RunCallbacks.
    vko::platform::steam::post_event(k_iSteamServersDisconnected, &lost, sizeof lost);
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(run("return log"), "TF;FF;");
    // stop() notifies even though the connection was already lost, hence a second "FF;".
    run("h:stop()");
    EXPECT_EQ(run("return log"), "TF;FF;FF;");
    EXPECT_EQ(SteamGameServer(), nullptr);
    // A failing callback is logged; the handler carries on.
    run("h:setup_callbacks(function() error('boom') end)");
    // The server is already stopped, but stop() still calls the status callback and so reaches the
    // error.
    run("h:stop()");
    EXPECT_EQ(count("ERR|[SteamGameServerHandler] status : callback failed"), 1u);
}

// Checks what enters the list, what Steam is told from it, and what removal leaves behind.
TEST_F(GameServerHandler, PlayersAreReportedFromTheList)
{
    ASSERT_EQ(run(std::string("return ") + LOOPBACK_START), "true");
    // The second call has the same id, so 'bob' with score 3 stays and only one line is logged.
    run("h:add_player('" + BOB + "', 'bob', 3) h:add_player('" + BOB + "', 'other', 9)");
    // A number is not taken as a name nor a text as a score, so ANN is added with an empty name;
    // CY comes with an id alone.
    run("h:add_player('" + ANN + "', 7, 'x') h:add_player('" + CY + "')");
    // One call without arguments and two whose argument is no id: 'abc' does not parse, and 5 is
    // not text.
    run("h:add_player() h:add_player('abc') h:add_player(5)");
    run("h:set_server_details{server_name = 't', map_name = 'm', max_num_players = 8, current_num_players = 10}");
    run("h:update()");
    const vko::platform::steam::ServerState &state = *vko::platform::steam::server_state();
    // Three from the list, although the details claim 10 players.
    EXPECT_EQ(state.players, 3);
    EXPECT_EQ(state.max_players, 8);
    EXPECT_EQ(state.server_name, "t");
    ASSERT_EQ(state.player_data.size(), 3u);
    EXPECT_EQ(state.player_data[0].name, "bob");
    EXPECT_EQ(state.player_data[0].score, 3u);
    EXPECT_EQ(state.player_data[1].name, "");
    EXPECT_EQ(count("INF|qrn::SteamGameServerHandler::add_player : adding player(" + BOB + ")"), 1u);
    EXPECT_EQ(count("ERR|qrn::SteamGameServerHandler::add_player : invalid num args"), 1u);
    EXPECT_EQ(count("ERR|qrn::SteamGameServerHandler::add_player : first argument is not a SteamId"), 2u);
    EXPECT_EQ(run("return h:players()['" + BOB + "']"), "bob");

    // Three outcomes: 'abc' is no id, '12345' is an id that is not in the list, and ANN is found
    // and removed, logged with an empty name.
    run("h:remove_player('abc') h:remove_player('12345') h:remove_player('" + ANN + "')");
    EXPECT_EQ(count("ERR|qrn::SteamGameServerHandler::script_remove_player : provided id(abc) is not a SteamId"), 1u);
    EXPECT_EQ(count("ERR|qrn::SteamGameServerHandler::remove_player : player(12345) NOT found!"), 1u);
    EXPECT_EQ(count("INF|qrn::SteamGameServerHandler::remove_player : player(" + ANN + ", )"), 1u);
    run("h:update()");
    EXPECT_EQ(state.players, 2);
    // Slot 1 held ANN before; CY has moved up from slot 2.
    EXPECT_EQ(state.player_data[1].id, make_steam_id(13, 1, 1, 1)) << "the others keep their order";
}

TEST_F(GameServerHandler, FailedPlayerUpdatesAreLoggedFiveTimes)
{
    ASSERT_EQ(run(std::string("return ") + LOOPBACK_START), "true");
    run("h:add_player('12345', 'invalid id')");   // the platform refuses its data
    // Eight updates, all failing, give five error lines: the player is still sent each time, but
    // the logging stops at the limit.
    for (int i = 0; i < 8; ++i)
        run("h:update()");
    EXPECT_EQ(count("ERR|qrn::SteamGameServerHandler::update_server_details : update userdata for id(12345) failed!"), 5u);
}

TEST_F(GameServerHandler, GameDataSetsAndDeletesRules)
{
    run("h:set_game_data('a', 'b')");
    EXPECT_EQ(count("WRN|qrn::SteamGameServerHandler::set_game_data - Steam is not initialized"), 1u);
    ASSERT_EQ(run(std::string("return ") + LOOPBACK_START), "true");
    using Rules = std::map<std::string, std::string>;
    // The cases build on each other, since rules stay until deleted or cleared: mode = ctf from
    // the first case is still expected in the fifth. Their order must be kept.
    struct Case {
        const char *call;
        Rules rules;   // after the call
    } cases[] = {
        {"h:set_game_data('mode', 'ctf', 'map', 'x')", {{"map", "x"}, {"mode", "ctf"}}},
        {"h:set_game_data('map')", {{"mode", "ctf"}}},
        {"h:set_game_data('a', 'b', 'c')", {{"mode", "ctf"}}},
        {"h:set_game_data(5)", {{"mode", "ctf"}}},
        {"h:set_game_data{z = 1, b = 'two', [3] = 'three', c = {}}", {{"3", "three"}, {"b", "two"}, {"mode", "ctf"}, {"z", "1"}}},
        {"h:clear_game_data()", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        run(c.call);
        EXPECT_EQ(vko::platform::steam::server_state()->rules, c.rules);
    }
    EXPECT_EQ(count("INF|qrn::SteamGameServerHandler::set_game_data - Deleting GAME data : map (setting to empty string)"), 1u);
    EXPECT_EQ(count("INF|qrn::SteamGameServerHandler::set_game_data - Setting GAME data : 3, three"), 1u);
    run("h:set_server_details(5)");
    EXPECT_EQ(count("ERR|qrn::SteamGameServerHandler::set_server_details, expected table aborting!"), 1u);
}

} // namespace
