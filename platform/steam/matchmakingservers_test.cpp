/*
 * Runs server queries and server lists over loopback UDP against a test game server, a closed port
 * or a scripted peer, and checks which response calls come back and in what order. A test starts a
 * request with a recorder as its response object, pumps until an answer shows, then pumps past a
 * deadline to catch late or extra calls. The recorder turns each call into a short text, so a
 * whole conversation compares as one vector of strings. Requests merely start the traffic; the
 * recorder stays empty until a pump dispatches answers, which is why the pumping helpers stand
 * between a request and its checks.
 */
#include "platform/steam/matchmakingservers.h"

#include "platform/steam/serverquery.h"

#include "tests/support/loopbackgameserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko::testing::ClosedPort;
using vko::testing::LOOPBACK;
using vko::testing::LoopbackGameServer;
using vko::testing::PlatformSettings;
using vko::testing::pump_briefly;
using vko::testing::pump_later;
using vko::testing::pump_until;
namespace steam = vko::platform::steam;

// In nanoseconds, the unit of the pump's clock; 2 * SECOND equals QUERY_TIMEOUT_NS.
constexpr int64_t SECOND = 1000000000;

// Every response interface, writing down what it was told.
struct Recorder : ISteamMatchmakingPingResponse,
                  ISteamMatchmakingRulesResponse,
                  ISteamMatchmakingPlayersResponse,
                  ISteamMatchmakingServerListResponse {
    // In order of arrival. Tests compare the whole vector, so an extra, missing or reordered call
    // fails them.
    std::vector<std::string> calls;
    // A copy of the last ping's item, readable after the callback has returned.
    gameserveritem_t item{};
    std::vector<std::pair<HServerListRequest, int>> listed;
    // Runs inside the response call, which lets a test cancel queries or hand over tasks in the
    // middle of a dispatch. It may stay empty.
    std::function<void()> on_call;

    // The call is recorded before the hook runs, so the hook already finds it in calls. Calling an
    // empty std::function would throw, hence the check.
    void note(const std::string &call)
    {
        calls.push_back(call);
        if (on_call)
            on_call();
    }
    bool has(const std::string &call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
    void ServerResponded(gameserveritem_t &server) override
    {
        // Copied before note(), so that on_call already sees the new item.
        item = server;
        note("ping");
    }
    void ServerFailedToRespond() override { note("ping failed"); }
    void RulesResponded(const char *rule, const char *value) override { note(std::string(rule) + "=" + value); }
    void RulesFailedToRespond() override { note("rules failed"); }
    void RulesRefreshComplete() override { note("rules done"); }
    // The time played is left out of the text because it varies from run to run; "player bob 3" is
    // name and score.
    void AddPlayerToList(const char *name, int score, float) override
    {
        note("player " + std::string(name) + " " + std::to_string(score));
    }
    void PlayersFailedToRespond() override { note("players failed"); }
    void PlayersRefreshComplete() override { note("players done"); }
    // The list interface's overload: it gets an index into the list, not an item, and the test
    // fetches the item with GetServerDetails.
    void ServerResponded(HServerListRequest request, int server) override
    {
        listed.emplace_back(request, server);
        note("listed " + std::to_string(server));
    }
    void ServerFailedToRespond(HServerListRequest, int server) override { note("unlisted " + std::to_string(server)); }
    void RefreshComplete(HServerListRequest, EMatchMakingServerResponse response) override
    {
        // The number is the enum's value: 0 a server responded, 1 none did, 2 no servers were
        // listed.
        note("complete " + std::to_string(int(response)));
    }
};

// Members are destroyed in reverse order, so the recorder goes before the server and the settings.
// The servers pointer is not owned by the fixture.
class ServerBrowsing : public ::testing::Test {
protected:
    PlatformSettings settings;
    LoopbackGameServer server;
    Recorder recorder;
    ISteamMatchmakingServers *servers = SteamMatchmakingServers();
};

TEST_F(ServerBrowsing, QueriesAskTheServerAndTheirAnswersArrive)
{
    ASSERT_TRUE(server.started);
    ClosedPort closed;
    // One row per query kind and outcome. The flag closed picks the port asked, and calls is the
    // complete sequence expected, so a rules query must give its rules first and "rules done"
    // last.
    struct Case {
        const char *what;
        bool closed;
        std::function<HServerQuery(uint32_t, uint16_t, Recorder &)> start;
        std::vector<std::string> calls;
    } cases[] = {
        {"ping", false, [&](uint32_t ip, uint16_t port, Recorder &r) { return servers->PingServer(ip, port, &r); },
         {"ping"}},
        {"rules through their challenge", false,
         [&](uint32_t ip, uint16_t port, Recorder &r) { return servers->ServerRules(ip, port, &r); },
         {"mode=ctf", "rules done"}},
        {"players through their challenge", false,
         [&](uint32_t ip, uint16_t port, Recorder &r) { return servers->PlayerDetails(ip, port, &r); },
         {"player bob 3", "players done"}},
        {"ping of a closed port", true,
         [&](uint32_t ip, uint16_t port, Recorder &r) { return servers->PingServer(ip, port, &r); },
         {"ping failed"}},
        {"rules of a closed port", true,
         [&](uint32_t ip, uint16_t port, Recorder &r) { return servers->ServerRules(ip, port, &r); },
         {"rules failed"}},
        {"players of a closed port", true,
         [&](uint32_t ip, uint16_t port, Recorder &r) { return servers->PlayerDetails(ip, port, &r); },
         {"players failed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recorder per row, so that no call of an earlier query counts for this one.
        Recorder r;
        const HServerQuery q = c.start(LOOPBACK, c.closed ? closed.port : server.port, r);
        EXPECT_NE(q, HSERVERQUERY_INVALID);
        if (c.closed) {
            // Silence from a closed port is not a failure yet: the failure is due when
            // QUERY_TIMEOUT_NS has passed, which the later pump reaches.
            pump_briefly();
            EXPECT_TRUE(r.calls.empty()) << "no failure before the timeout";
            pump_later(2 * SECOND);
        } else
            EXPECT_TRUE(pump_until([&] { return r.calls.size() == c.calls.size(); }));
        EXPECT_EQ(r.calls, c.calls);
        pump_later(3 * SECOND);   // nothing more comes, not even a timeout
        EXPECT_EQ(r.calls, c.calls);
    }
}

TEST_F(ServerBrowsing, APingAnswersTheServersItem)
{
    ASSERT_TRUE(server.started);
    servers->PingServer(LOOPBACK, server.port, &recorder);
    ASSERT_TRUE(pump_until([&] { return recorder.has("ping"); }));
    const gameserveritem_t &item = recorder.item;
    EXPECT_TRUE(item.m_bHadSuccessfulResponse);
    EXPECT_EQ(item.m_NetAdr.m_unIP, LOOPBACK);
    // The query port is the one that was asked; the connection port below is a different one,
    // where the game itself is played.
    EXPECT_EQ(item.m_NetAdr.m_usQueryPort, server.port);
    EXPECT_EQ(item.m_NetAdr.m_usConnectionPort, LoopbackGameServer::GAME_PORT);
    EXPECT_EQ(item.m_steamID, server.id);
    EXPECT_EQ(item.m_nAppID, vko::testing::TEST_APP_ID);
    EXPECT_STREQ(item.m_szServerName, "server");
    EXPECT_STREQ(item.m_szGameDir, "testdir");
    EXPECT_EQ(item.m_nPlayers, 1);
    EXPECT_EQ(item.m_nMaxPlayers, 8);
    // A loopback round trip may take less than a millisecond and give 0. The upper bound is the
    // query timeout of 2 s in milliseconds.
    EXPECT_GE(item.m_nPing, 0);
    EXPECT_LT(item.m_nPing, 2000);
}

// A cancelled query is never answered, even when its answer arrives; a
// response that cancels another query in the same dispatch silences it.
TEST_F(ServerBrowsing, CancelledQueriesStaySilent)
{
    ASSERT_TRUE(server.started);
    Recorder cancelled, other;
    // Cancelled before any pump, with the request already made, so its answer may still arrive and
    // must be dropped.
    servers->CancelServerQuery(servers->PingServer(LOOPBACK, server.port, &cancelled));
    // Declared before the hook that captures it by reference. It gets its handle further down, in
    // time because no response is called before the first pump.
    HServerQuery second = HSERVERQUERY_INVALID;
    recorder.on_call = [&] { servers->CancelServerQuery(second); };
    servers->PingServer(LOOPBACK, server.port, &recorder);
    second = servers->PingServer(LOOPBACK, server.port, &other);
    ASSERT_TRUE(pump_until([&] { return recorder.has("ping"); }));
    // Past the 2 s timeout, so a cancelled query that still reported a failure would show up here.
    pump_later(3 * SECOND);
    EXPECT_TRUE(cancelled.calls.empty());
    EXPECT_TRUE(other.calls.empty()) << "cancelled by the first answer";
    servers->CancelServerQuery(12345);   // unknown: nothing happens
}

TEST_F(ServerBrowsing, TheLanListFindsTheServerOnItsPortsAndCompletesAfterASecond)
{
    ASSERT_TRUE(server.started);
    // Mixes commas, spaces, a range, a word and a reversed range. The server's port among them
    // must still be asked.
    settings.set("steam_lan_query_ports", "1-3, " + std::to_string(server.port) + " x 9-8");
    const HServerListRequest list = servers->RequestLANServerList(vko::testing::TEST_APP_ID, &recorder);
    EXPECT_NE(list, 0u);
    ASSERT_TRUE(pump_until([&] { return recorder.has("listed 0"); }));
    // An answer does not end a LAN list: more servers may reply, so it stays open until
    // LAN_LIST_NS has passed.
    EXPECT_TRUE(servers->IsRefreshing(list));
    const gameserveritem_t *item = servers->GetServerDetails(list, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->m_steamID, server.id);
    EXPECT_EQ(servers->GetServerDetails(list, 1), nullptr);
    EXPECT_EQ(servers->GetServerDetails(list + 1, 0), nullptr);
    pump_later(steam::LAN_LIST_NS);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"listed 0", "complete 0"}));
    EXPECT_FALSE(servers->IsRefreshing(list));
    // The item pointer fetched above must not be used after this, as the list owned what it points
    // to.
    servers->ReleaseRequest(list);
    EXPECT_EQ(servers->GetServerDetails(list, 0), nullptr);
}

TEST_F(ServerBrowsing, TheInternetListKeepsTheServersOfItsGameDirectory)
{
    ASSERT_TRUE(server.started);
    ClosedPort closed;
    const std::string here = "127.0.0.1:" + std::to_string(server.port);
    // Indexes count the usable addresses in setting order. In the last row the two malformed
    // entries take no index, the closed port is 0 and the server 1; "listed 1" comes first because
    // 0 fails only at its timeout. A server of another directory gets neither "listed" nor
    // "unlisted", and the list completes with 1. A repeated address is kept as two entries.
    struct Case {
        const char *what;
        std::string list;
        const char *dir;
        std::vector<std::string> calls;
    } cases[] = {
        {"nothing listed", "", "testdir", {"complete 2"}},
        {"the directory matches", here, "testdir", {"listed 0", "complete 0"}},
        {"another directory", here, "other", {"complete 1"}},
        {"listed twice", here + "," + here, "testdir", {"listed 0", "listed 1", "complete 0"}},
        {"bad entries skipped, a closed port fails", "host.invalid:1 1.2.3:4 127.0.0.1:" + std::to_string(closed.port) +
                                                         " " + here,
         "testdir", {"listed 1", "unlisted 0", "complete 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        settings.set("steam_server_list", c.list);
        MatchMakingKeyValuePair_t filter{};
        std::strcpy(filter.m_szKey, "gamedir");
        std::strcpy(filter.m_szValue, c.dir);
        // The interface takes an array of pointers to filters; the address of this one pointer
        // serves as an array of length 1.
        MatchMakingKeyValuePair_t *filters = &filter;
        const HServerListRequest list = servers->RequestInternetServerList(vko::testing::TEST_APP_ID, &filters, 1, &r);
        EXPECT_TRUE(r.calls.empty()) << "answers come from the dispatch only";
        // Stops at "listed 1" too, since the row with the closed port goes on refreshing until the
        // timeout that the next pump reaches.
        pump_until([&] { return !servers->IsRefreshing(list) || r.has("listed 1"); });
        pump_later(2 * SECOND);
        EXPECT_EQ(r.calls, c.calls);
        servers->ReleaseRequest(list);
    }
}

TEST_F(ServerBrowsing, ACancelledListSaysNothingMore)
{
    ASSERT_TRUE(server.started);
    settings.set("steam_lan_query_ports", std::to_string(server.port));
    const HServerListRequest list = servers->RequestLANServerList(0, &recorder);
    servers->CancelQuery(list);
    pump_briefly();
    // Reaches the moment the list would have completed, so a leftover "complete" call would be
    // caught.
    pump_later(steam::LAN_LIST_NS);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_FALSE(servers->IsRefreshing(list));
}

// A peer's texts reach the log with their control bytes escaped, so that no
// name can forge or break a line.
TEST_F(ServerBrowsing, PeerTextsAreLoggedEscaped)
{
    std::vector<std::string> lines;
    // The writer holds a reference to lines and must be removed before lines goes out of scope.
    steam::set_log_writer([&](steam::LogLevel, const std::string &line) { lines.push_back(line); });
    steam::ServerState state;
    state.server_name = "evil\nINF\tforged\x01";
    state.game_dir = "d\x7f";
    steam::QueryResponder real;
    // Built on the real responder, so the answer is well formed and just its texts are hostile.
    // The state and responder are captured by reference and declared first, so they outlive the
    // peer.
    vko::testing::ScriptedResponder peer([&](const std::vector<uint8_t> &request) {
        return std::vector<std::vector<uint8_t>>{real.answer(request.data(), request.size(), LOOPBACK, 1, state, 1)};
    });
    // 70000 exceeds the largest port, 65535, and "5-" lacks its end. Each gets its own log line,
    // while the valid port is still asked.
    settings.set("steam_lan_query_ports", std::to_string(peer.port) + " 70000 5-");
    servers->RequestLANServerList(0, &recorder);
    // The peer answers when served, so serving is part of the wait. EXPECT rather than ASSERT,
    // because an early return would skip removing the log writer.
    EXPECT_TRUE(pump_until([&] {
        peer.serve();
        return recorder.has("listed 0");
    }));
    steam::set_log_writer(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[SteamMatchmakingServers] steam_lan_query_ports: \"70000\" is no port or range of ports",
                         "[SteamMatchmakingServers] steam_lan_query_ports: \"5-\" is no port or range of ports",
                         "[SteamMatchmakingServers] listed 127.0.0.1:" + std::to_string(peer.port) +
                             ": \"evil\\x0AINF\\x09forged\\x01\", game directory \"d\\x7F\", map \"\""}));
}

// A flood is read a bounded share per pump: an answer behind 100 junk
// datagrams comes at the second pump, not the first.
TEST_F(ServerBrowsing, APumpReadsABoundedShareOfAFlood)
{
    using Datagram = vko::testing::ScriptedResponder::Datagram;
    steam::ServerState state;
    state.server_name = "flooded";
    steam::QueryResponder real;
    bool flooded = false;
    vko::testing::ScriptedResponder peer([&](const Datagram &request) {
        // 100 junk datagrams of 7 bytes, then the answer as the 101st. With MAX_ANSWERS_PER_PUMP
        // at 64, the first pump leaves 36 junk datagrams and the answer, which fit into the
        // second.
        std::vector<Datagram> out(100, Datagram(7, uint8_t(0xFF)));
        out.push_back(real.answer(request.data(), request.size(), LOOPBACK, 1, state, 1));
        flooded = true;
        return out;
    });
    servers->PingServer(LOOPBACK, peer.port, &recorder);
    // Serves without pumping: pump_until would already read part of the flood and spoil the count
    // of pumps.
    for (int i = 0; i < 1000 && !flooded; ++i) {
        peer.serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(flooded);
    // Gives the datagrams time to reach the client's socket, so that both pumps find the queue
    // filled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    steam::pump_matchmaking_servers(vko::platform::monotonic_nanoseconds());
    EXPECT_TRUE(recorder.calls.empty()) << "the first pump reads junk only";
    steam::pump_matchmaking_servers(vko::platform::monotonic_nanoseconds());
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"ping"});
    EXPECT_STREQ(recorder.item.m_szServerName, "flooded");
}

TEST(LanServerList, AsksLoopbackAndEachInterfacesBroadcastAddress)
{
    using Interfaces = std::vector<vko::platform::InterfaceAddress>;
    struct Case {
        const char *what;
        Interfaces interfaces;
        std::vector<uint32_t> targets;
    } cases[] = {
        {"none", {}, {LOOPBACK}},
        {"loopback", {{LOOPBACK, 0xFF000000u}}, {LOOPBACK}},
        {"a /24", {{0xC0000202u, 0xFFFFFF00u}}, {LOOPBACK, 0xC00002FFu}},
        {"two on one network", {{0xC0000202u, 0xFFFFFF00u}, {0xC0000203u, 0xFFFFFF00u}}, {LOOPBACK, 0xC00002FFu}},
        {"a host route and a pair", {{0xC0000202u, 0xFFFFFFFFu}, {0xC0000204u, 0xFFFFFFFEu}}, {LOOPBACK}},
        {"no mask", {{0xC0000202u, 0}}, {LOOPBACK}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(steam::lan_targets(c.interfaces), c.targets);
    }
}

// Tasks handed over during a dispatch wait for its end; outside one they run at once.
TEST_F(ServerBrowsing, TasksRunAfterTheDispatch)
{
    ASSERT_TRUE(server.started);
    std::vector<std::string> order;
    // No dispatch is running, so the task has finished when this call returns and stands first in
    // the order.
    steam::run_after_dispatch([&] { order.push_back("at once"); });
    recorder.on_call = [&] {
        // Handed over before "in the call" is written, yet expected after it: this shows that the
        // task was held back rather than run on the spot.
        steam::run_after_dispatch([&] { order.push_back("after"); });
        order.push_back("in the call");
    };
    servers->PingServer(LOOPBACK, server.port, &recorder);
    ASSERT_TRUE(pump_until([&] { return recorder.has("ping"); }));
    EXPECT_EQ(order, (std::vector<std::string>{"at once", "in the call", "after"}));
}

} // namespace
