// The game server as the public query tool sees it: started from a boot
// program, reporting its details, rules and players on loopback, and DOWN
// once stopped. The test steps the program through files it writes beside
// the data tree.

#include "harness.h"
#include "startuptree.h"

#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/steam/serverquery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const PROGRAM = R"(
local function exists(name)
    local f = io.open(name, 'r')
    if f then f:close() return true end
    return false
end
local bob = '76561197960265729'
local done = {}
function init()
    PORT = tonumber(io.open('port.txt', 'r'):read('*l'))
    local name = io.open('name.txt', 'r'):read('*a')
    show('start', Steam:gameserver_start(function(c, s) show('status', c, s) end,
                                          {ip_address = '127.0.0.1', port_master_server_update = PORT}))
    show('id zero', Steam:gameserver_id() == '0')
    local h = Steam:gs_handler()
    h:set_server_details{server_name = name, map_name = 'm', max_num_players = 8}
    h:add_player(bob, 'bob', 3)
    h:set_game_data('mode', 'ctf')
end
function update()
    Steam:update()
    if exists('remove') and not done.remove then done.remove = true Steam:gs_handler():remove_player(bob) print('removed') end
    if exists('stop') and not done.stop then done.stop = true Steam:gameserver_stop() print('stopped') end
    if exists('quit') then Application:quit() end
end
function render() end
)";

std::string quakestat(uint16_t port)
{
    const vko::platform::ProcessResult r = vko::platform::run_capture(
        {"/usr/bin/quakestat", "-a2s", "127.0.0.1:" + std::to_string(port), "-R", "-P", "-raw", ","});
    return r.out;
}

// The tool's answer once it contains the text; the last answer otherwise.
std::string quakestat_until(uint16_t port, const std::string &text)
{
    std::string out;
    for (int i = 0; i < 20 && out.find(text) == std::string::npos; ++i) {
        out = quakestat(port);
        if (out.find(text) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
}

// The server running the program on a free query port, once its game
// server is up under the name.
class GameServer : public ::testing::Test {
protected:
    void SetUp() override { start("t"); }
    void start(const std::string &name)
    {
        if (!std::filesystem::exists("/usr/bin/quakestat"))
            GTEST_SKIP() << "quakestat (Debian's qstat) is not installed";
        tree.add_application_data();
        tree.tree.write("port.txt", std::to_string(port) + "\n");
        tree.tree.write("name.txt", name);
        tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM);
        server.emplace(tree.launch(VKO_SERVER_BINARY, {}));
        ASSERT_TRUE(server->wait_for_output("status = true, false", 60)) << server->out() << server->err();
    }

    vko_e2e::StartupTree tree;
    const uint16_t port = vko_e2e::free_port();
    std::optional<vko_e2e::RunningServer> server;
};

TEST_F(GameServer, AnswersTheQueryToolFromStartToStop)
{
    const std::string up = quakestat_until(port, "bob");
    EXPECT_NE(up.find(",t,m,8,1,"), std::string::npos) << up;   // name, map, maximum, players
    EXPECT_NE(up.find("mode=ctf"), std::string::npos) << up;
    EXPECT_NE(up.find("bob,3"), std::string::npos) << up;
    tree.tree.write("remove", "");
    ASSERT_TRUE(server->wait_for_output("removed", 30));
    const std::string none = quakestat_until(port, ",t,m,8,0,");
    EXPECT_NE(none.find(",t,m,8,0,"), std::string::npos) << none;
    tree.tree.write("stop", "");
    ASSERT_TRUE(server->wait_for_output("stopped", 30));
    EXPECT_NE(quakestat(port).find("DOWN"), std::string::npos);
    tree.tree.write("quit", "");
    const vko_e2e::ServerRun run = server->finish();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"start = true\n", "id zero = false\n", "status = true, false\n",
                                       "status = false, false\n"});
    const std::string log = run.out + run.err;
    vko_e2e::expect_in_order(log, {"GameServer Startup params :", "port_authentication : 8766", "port_server : 27015",
                                   "port_spectator : 0", "server_mode : 2", "game_dir : zizovozezeduradevaza",
                                   "server_version : 1.0.0.0"});
}

using Bytes = std::vector<uint8_t>;

Bytes request(char kind, const std::string &payload)
{
    Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, uint8_t(kind)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::string little_endian(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A flood from one address of malformed datagrams among well-formed info
// requests and rules requests (with the challenge the server handed out)
// gets answers, but no more than the per-address limit allows, and the tool
// is answered again once it stops.
TEST_F(GameServer, AFloodGetsRateLimitedAnswersAndTheServerStaysUp)
{
    using namespace vko::platform;
    constexpr int PER_SECOND = vko::platform::steam::QueryResponder::ANSWERS_PER_ADDRESS_PER_SECOND;
    const int flood = socket_create(false);
    ASSERT_TRUE(socket_bind(flood, 0x7F000001u, 0) && socket_set_blocking(flood, false));
    uint8_t buffer[2048];
    uint32_t from = 0;
    uint16_t from_port = 0;
    const Bytes ask_challenge = request('W', "");
    socket_send_to(flood, ask_challenge.data(), ask_challenge.size(), 0x7F000001u, port);
    ASSERT_TRUE(socket_wait_readable(flood, 10000000));
    ASSERT_EQ(socket_receive_from(flood, buffer, sizeof buffer, from, from_port), 9);
    ASSERT_EQ(buffer[4], 'A');
    const uint32_t challenge = uint32_t(buffer[5]) | uint32_t(buffer[6]) << 8 | uint32_t(buffer[7]) << 16 |
                               uint32_t(buffer[8]) << 24;

    const Bytes junk = request('Z', "junk");
    const Bytes info = request('T', std::string("Source Engine Query", 20));
    const Bytes rules = request('V', little_endian(challenge));
    std::map<char, long> answers;   // by kind
    auto take_answers = [&] {
        long got;
        while ((got = socket_receive_from(flood, buffer, sizeof buffer, from, from_port)) > 4)
            ++answers[char(buffer[4])];
    };
    const auto begin = std::chrono::steady_clock::now();
    double seconds = 0;
    for (long i = 0; seconds < 3.0; ++i) {
        const Bytes &datagram = i % 11 == 0 ? info : i % 11 == 5 ? rules : junk;
        socket_send_to(flood, datagram.data(), datagram.size(), 0x7F000001u, port);
        take_answers();
        if (i % 64 == 0) // the server reads 64 a frame: the rest would only fill its buffer
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    take_answers();
    socket_close(flood);
    const long answered = answers['I'] + answers['E'];
    SCOPED_TRACE(std::to_string(answers['I']) + " info and " + std::to_string(answers['E']) + " rules answers in " +
                 std::to_string(seconds) + " s");
    EXPECT_GT(answers['I'], 0);
    EXPECT_GT(answers['E'], 0) << "the challenge was taken";
    EXPECT_EQ(answers.size(), 2u) << "info and rules answers only";
    // The challenge counts in the first second; three seconds of flood span
    // two whole seconds of the limit at least, and one more than they last
    // at most, with what the server still reads after the last send.
    EXPECT_GE(answered, 2 * PER_SECOND - 1);
    EXPECT_LE(answered, long(PER_SECOND * (seconds + 1.3)));
    EXPECT_NE(quakestat_until(port, "bob").find("bob,3"), std::string::npos);
    tree.tree.write("quit", "");
    const vko_e2e::ServerRun run = server->finish();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// A server name longer than the answer could hold is cut to its field; the
// map, the counts and the rest still stand in their places.
class LongNamedGameServer : public GameServer {
protected:
    void SetUp() override { start(std::string(1500, 'n')); }
};

TEST_F(LongNamedGameServer, TheToolSeesTheCutNameAndEveryOtherField)
{
    const std::string up = quakestat_until(port, "bob");
    EXPECT_NE(up.find("," + std::string(63, 'n') + ",m,8,1,"), std::string::npos) << up;
    EXPECT_EQ(up.find(std::string(64, 'n')), std::string::npos) << up;
    EXPECT_NE(up.find("mode=ctf"), std::string::npos) << up;
    EXPECT_NE(up.find("bob,3"), std::string::npos) << up;
    tree.tree.write("quit", "");
    const vko_e2e::ServerRun run = server->finish();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

} // namespace
