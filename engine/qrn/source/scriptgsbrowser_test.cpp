/*
 * Drives the GSBrowser Lua class against game servers that run inside the test. A refresh asks for
 * a server list, listed servers become entries, update() queries those entries, and servers()
 * hands back only the ones whose answers were valid. The Lua callbacks append letters to the
 * global calls, which the tests compare together with the entry count, the request handle and the
 * log lines. Tests pump between steps to let answers in, and check what must hold at once before
 * the next pump.
 */
#include "qrn/scriptgsbrowser.h"

#include "qrn/scriptsteamgameserver.h"
#include "qrn/steam.h"

#include "platform/steam/serverquery.h"
#include "platform/steam/steamid.h"

#include "veskox/script/scriptvalue.h"

#include "tests/support/loopbackgameserver.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using vko::testing::LOOPBACK;
using vko::testing::pump_later;
using vko::testing::pump_until;
using vko::testing::ScriptTestEnvironment;
namespace steam = vko::platform::steam;

constexpr int64_t SECOND = 1000000000;

class GameServerBrowser : public vko::testing::ScriptTest {
protected:
    GameServerBrowser() : interpreter(vko::MAIN_THREAD, true, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        qrn::publish_script_globals(interpreter);
        // The LAN search has to find the loopback server's port here before the first b:refresh().
        settings.set("steam_lan_query_ports", std::to_string(server.port));
        // Each callback adds its own letter, so calls records the order as well as the number of
        // calls: "cs" means the list was completed first and a server became valid afterwards.
        run("calls = '' b = GSBrowser.new() "
            "b:setup_callbacks(function() calls = calls .. 's' end, function() calls = calls .. 'c' end)");
        browser = global_browser();
    }

    // Resolves the Lua global b to its C++ object and leaves the stack as it was. The pointer is
    // borrowed: Lua owns the browser, so the pointer is good only until b is collected, and it
    // must be fetched again whenever b is replaced.
    qrn::ScriptGSBrowser *global_browser()
    {
        lua_State *L = interpreter.state();
        lua_getglobal(L, "b");
        auto *b = vko::script::resolve<qrn::ScriptGSBrowser>(L, -1);
        lua_pop(L, 1);
        return b;
    }
    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }
    std::string error(const std::string &code) { return vko::testing::error_of(interpreter.state(), code); }
    size_t count(const std::string &prefix) { return ScriptTestEnvironment::count_lines_starting(prefix); }
    std::string here() const { return "127.0.0.1:" + std::to_string(server.port); }
    // Counts entries whether or not they have been queried, whereas valid_servers asks the script
    // side, which leaves out entries without valid answers.
    bool listed(size_t entries) { return pump_until([&] { return browser->entry_count() == entries; }); }
    bool valid_servers(int n) { return pump_until([&] { return run("return #b:servers()") == std::to_string(n); }); }

    // The order matters: the constructor body reads server.port, and destruction runs in reverse,
    // so the interpreter and its browsers go before the server and the settings.
    vko::testing::PlatformSettings settings;
    vko::testing::LoopbackGameServer server;
    vko::LuaInterpreter interpreter;
    qrn::ScriptGSBrowser *browser = nullptr;
};

TEST_F(GameServerBrowser, TheLanListFindsTheServerAndUpdateQueriesIt)
{
    ASSERT_TRUE(server.started);
    ASSERT_NE(browser, nullptr);
    run("b:refresh()");
    EXPECT_NE(browser->request_handle(), 0u);
    ASSERT_TRUE(listed(1));
    // The connect port 27999 and the server's query port appear in one line, so swapping them
    // would fail here.
    EXPECT_EQ(count("INF|[[ ScriptGSBrowser ]] : qrn::ScriptGSBrowser::ServerResponded server connection details : "
                    "connect ip ( 127.0.0.1:27999 ), query ip ( " + here() + " )"),
              1u);
    vko::testing::pump_briefly();
    EXPECT_EQ(run("return #b:servers()"), "0") << "nothing queried before update";
    pump_later(steam::LAN_LIST_NS);
    EXPECT_EQ(run("return calls"), "c");
    // The second update() must not start another round: calls gains a single 's', and the log
    // counts below find one PING and one SERVER_DATA.
    run("b:update() b:update()");
    ASSERT_TRUE(valid_servers(1));
    EXPECT_EQ(run("return calls"), "cs");
    run("s = b:servers()[1]");
    struct Case {
        const char *code;
        std::string answer;
    } cases[] = {
        {"s:id()", vko::network::steam::steam_id_to_string(server.id)},
        {"s:key_value('mode')", "ctf"},
        {"s:key_value('nothing')", "missing"},
        {"s:server_data().mode", "ctf"},
        {"table.concat(s:players(), ',')", "bob"},
        {"s:connection_ip()", "127.0.0.1:27999"},
        {"s:query_ip()", here()},
        {"s:ping() >= 0", "true"},
        {"s:num_members()", "1"},
        {"s:member_limit()", "8"},
        {"tostring(s) .. s:tostring() .. tostring(b) .. b:tostring()", "[GameServer][GameServer][GSBrowser][GSBrowser]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(std::string("return ") + c.code), c.answer);
    }
    EXPECT_EQ(count("INF|GSBrowser::on_query_done( PING )"), 1u);
    EXPECT_EQ(count("INF|GSBrowser::on_query_done( SERVER_DATA ) valid(TRUE)"), 1u);
    // The snapshot is a copy: it outlives the entries.
    run("b:cancel_query()");
    EXPECT_EQ(run("return #b:servers() .. s:key_value('mode')"), "0ctf");
    EXPECT_EQ(run("return calls"), "cs") << "the callbacks stay";
}

TEST_F(GameServerBrowser, TheInternetListKeepsItsGameDirectoryAndOneEntryPerServer)
{
    ASSERT_TRUE(server.started);
    // An entry needs both the application and the game directory to match: 4243 or 'other_dir'
    // gives 0 entries, and one address listed twice gives 1.
    struct Case {
        const char *what;
        std::string list;
        const char *refresh;
        std::string app_id;
        size_t entries;
    } cases[] = {
        {"nothing listed", "", "b:refresh('testdir')", "4242", 0},
        {"the directory matches", here(), "b:refresh('testdir')", "4242", 1},
        {"another directory", here(), "b:refresh('other_dir')", "4242", 0},
        {"listed twice", here() + " " + here(), "b:refresh('testdir')", "4242", 1},
        {"another application", here(), "b:refresh('testdir')", "4243", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        settings.set("steam_server_list", c.list);
        settings.set("steam_app_id", c.app_id);
        run("calls = ''");
        run(c.refresh);
        // Waits for the list to complete before counting. Two cases with a listed server expect 0
        // entries, which would also be true before any answer had come in.
        pump_until([&] { return run("return calls") == "c"; });
        EXPECT_EQ(run("return calls"), "c");
        EXPECT_EQ(browser->entry_count(), c.entries);
    }
}

// A second refresh drops the entries and the old request, whose late
// answers are logged as mismatches and change nothing.
TEST_F(GameServerBrowser, ASecondRefreshDropsTheOldRequest)
{
    ASSERT_TRUE(server.started);
    run("b:refresh()");
    ASSERT_TRUE(listed(1));
    const HServerListRequest old = browser->request_handle();
    run("b:refresh()");
    // Checked without pumping in between, so the entry must go within refresh itself and not when
    // the new list arrives.
    EXPECT_EQ(browser->entry_count(), 0u);
    EXPECT_NE(browser->request_handle(), old);
    // Calls the response methods directly with the old handle, as a late answer would. Each must
    // log its mismatch once and return without adding an entry or calling a script callback.
    browser->ServerResponded(old, 0);
    browser->ServerFailedToRespond(old, 0);
    browser->RefreshComplete(old, eServerResponded);
    EXPECT_EQ(browser->entry_count(), 0u);
    EXPECT_EQ(run("return calls"), "");
    for (const char *method : {"ServerResponded", "ServerFailedToRespond", "RefreshComplete"})
        EXPECT_EQ(count(std::string("ERR|[[ ScriptGSBrowser ]] : qrn::ScriptGSBrowser::") + method +
                        ", handle mismatch!"),
                  1u)
            << method;
    ASSERT_TRUE(listed(1)) << "the new request lists the server again";
    run("b:cancel_query()");
    EXPECT_EQ(browser->request_handle(), 0u);
}

// Refused before anything is dropped: the listed server stays.
TEST_F(GameServerBrowser, RefreshTakesOnlyAText)
{
    ASSERT_TRUE(server.started);
    run("b:refresh()");
    ASSERT_TRUE(listed(1));
    const HServerListRequest list = browser->request_handle();
    for (const char *call : {"b:refresh(5)", "b:refresh(nil)", "b:refresh({})"}) {
        SCOPED_TRACE(call);
        EXPECT_NE(error(call).find("MUST BE STRING!"), std::string::npos) << error(call);
        EXPECT_EQ(browser->entry_count(), 1u);
        EXPECT_EQ(browser->request_handle(), list);
    }
    // A string is accepted, and then the entry is dropped at once, which shows that the refusals
    // above came before that step.
    EXPECT_EQ(error("b:refresh('dir')"), "none");
    EXPECT_EQ(browser->entry_count(), 0u);
}

// Callbacks that restart or cancel the list, or release the browser, while
// the dispatch still holds the entry and its queries.
TEST_F(GameServerBrowser, CallbacksMayDropWhatTheDispatchHolds)
{
    ASSERT_TRUE(server.started);
    struct Case {
        const char *what;
        const char *callback;
    } cases[] = {
        {"refresh and cancel", "function() calls = calls .. 's' b:servers() b:update() b:refresh() b:cancel_query() end"},
        {"release", "function() calls = calls .. 's' b = nil collectgarbage() collectgarbage() end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing b leaves the previous browser to the garbage collector. Only the first
        // callback is set, so calls can hold nothing but 's'.
        run("calls = '' b = GSBrowser.new() b:setup_callbacks(" + std::string(c.callback) + ")");
        browser = global_browser();
        run("b:refresh()");
        ASSERT_TRUE(listed(1));
        run("b:update()");
        ASSERT_TRUE(pump_until([&] { return run("return calls") == "s"; }));
        vko::testing::pump_briefly();
        // Gives anything still pending three more seconds; a second callback would turn calls into
        // "ss". After the release case browser points to a destroyed object, so only calls and the
        // log are read from here on.
        pump_later(3 * SECOND);
        EXPECT_EQ(run("return calls"), "s");
        EXPECT_EQ(count("ERR|ScriptGSBrowser::on_query_done ( ... ) MAJOR FAIL"), 0u);
    }
    // The fixture's browser, the first case's and the one released in its
    // own callback are gone.
    EXPECT_EQ(count("INF|qrn::ScriptGSBrowser::was_released"), 3u);
    EXPECT_EQ(count("INF|qrn::ScriptGSBrowser::~ScriptGSBrowser"), 3u);
}

// A peer whose rules answers break the protocol leaves its entry invalid;
// one whose id is not valid gets no entry.
TEST_F(GameServerBrowser, HostileAnswersLeaveTheEntriesInvalid)
{
    using Datagram = vko::testing::ScriptedResponder::Datagram;
    struct Case {
        const char *what;
        uint64_t id;
        // Byte 4 is the answer's type, after a four-byte prefix. 'D' marks a players answer and
        // 'A' a challenge, which is nine bytes long: prefix, type and a four-byte challenge. The
        // garbled case overwrites from byte 5 on, so it still passes for a rules answer.
        std::function<Datagram(Datagram)> rules;   // the real rules answer made hostile
        size_t entries;
    } cases[] = {
        {"truncated", server.id, [](Datagram d) { return Datagram(d.begin(), d.end() - 3); }, 1},
        {"oversized", server.id, [](Datagram d) { d.resize(1500, 0); return d; }, 1},
        {"garbled", server.id, [](Datagram d) { std::fill(d.begin() + 5, d.end(), 0xAB); return d; }, 1},
        {"the players in their place", server.id, [](Datagram d) { d[4] = 'D'; return d; }, 1},
        {"challenges without end", server.id, [](Datagram d) { d.resize(9); d[4] = 'A'; return d; }, 1},
        {"an id that is not valid", 0, [](Datagram d) { return d; }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so that changing the id for this peer leaves the shared server state alone.
        steam::ServerState state = *steam::server_state();
        state.server_id = c.id;
        steam::QueryResponder real;
        vko::testing::ScriptedResponder peer([&](const Datagram &request) {
            Datagram answer = real.answer(request.data(), request.size(), LOOPBACK, 1, state, 1);
            // Only the rules answer, type 'E', is altered; the others pass as they are, so the
            // ping succeeds while the server data fails. The size test keeps a short or empty
            // answer from being read past its end.
            if (answer.size() > 4 && answer[4] == 'E')
                answer = c.rules(answer);
            return std::vector<Datagram>{answer};
        });
        settings.set("steam_lan_query_ports", std::to_string(peer.port));
        // Log lines add up over the cases, so a new ping is recognised by the count rising above
        // this one.
        const size_t pings = count("INF|GSBrowser::on_query_done( PING )");
        run("calls = '' b:refresh()");
        const HServerListRequest list = browser->request_handle();
        // The scripted peer answers only when served, hence serve() inside the wait. The list
        // counts the server even when its id is 0; it is the browser that then makes no entry.
        ASSERT_TRUE(pump_until([&] { peer.serve(); return SteamMatchmakingServers()->GetServerCount(list) == 1; }));
        run("b:update()");
        if (c.entries == 1) {
            EXPECT_TRUE(pump_until([&] { peer.serve(); return count("INF|GSBrowser::on_query_done( PING )") > pings; }));
        }
        for (int i = 0; i < 5; ++i) {
            peer.serve();
            vko::testing::pump_briefly();
        }
        pump_later(3 * SECOND);
        EXPECT_EQ(browser->entry_count(), c.entries);
        // "0c" is no valid server followed by calls: the list completed, and the server callback
        // did not run.
        EXPECT_EQ(run("return #b:servers() .. calls"), "0c");
    }
    // One for each of the five cases that get an entry; the peer with the invalid id is not
    // queried.
    EXPECT_EQ(count("INF|GSBrowser::on_query_done( SERVER_DATA ) valid(FALSE)"), 5u);
}

TEST_F(GameServerBrowser, ASnapshotWithoutAValidItemAnswersMinusOne)
{
    gameserveritem_t item{};
    // Ping and players are filled in, so an answer of -1 shows that the validity check hides them,
    // not that the values were missing.
    item.m_nPing = 5;
    item.m_nPlayers = 2;
    item.m_NetAdr.m_unIP = LOOPBACK;
    lua_State *L = interpreter.state();
    // The class is registered before the push, which hands the new object to its Lua handle; the
    // handle then owns it, so nothing here deletes it.
    vko::script::register_class_in<qrn::ScriptSteamGameServer>(L);
    (new qrn::ScriptSteamGameServer(0, {}, {}, item))->push(L);
    lua_setglobal(L, "s");
    EXPECT_EQ(run("return s:ping() .. ',' .. s:num_members() .. ',' .. s:member_limit() .. ',' .. s:connection_ip() .. "
                  "',' .. s:query_ip() .. ',' .. s:id() .. ',' .. #s:players() .. ',' .. s:key_value('x')"),
              "-1,-1,-1,,,0,0,missing");
}

} // namespace
