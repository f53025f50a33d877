// The game server as the public query tool sees it: started from a boot
// program, reporting its details, rules and players on loopback, and DOWN
// once stopped. The test steps the program through files it writes beside
// the data tree.

#include "harness.h"
#include "startuptree.h"

#include "platform/process.h"
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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
    show('start', Steam:gameserver_start(function(c, s) show('status', c, s) end,
                                          {ip_address = '127.0.0.1', port_master_server_update = PORT}))
    show('id zero', Steam:gameserver_id() == '0')
    local h = Steam:gs_handler()
    h:set_server_details{server_name = 't', map_name = 'm', max_num_players = 8}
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
// server is up.
class GameServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists("/usr/bin/quakestat"))
            GTEST_SKIP() << "quakestat (Debian's qstat) is not installed";
        tree.add_application_data();
        tree.tree.write("port.txt", std::to_string(port) + "\n");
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

// A flood from one address, malformed datagrams and info requests, gets no
// more answers than the per-address limit allows, and the tool is answered
// again once it stops.
TEST_F(GameServer, AFloodGetsRateLimitedAnswersAndTheServerStaysUp)
{

    using namespace vko::platform;
    const int flood = socket_create(false);
    ASSERT_TRUE(socket_bind(flood, 0x7F000001u, 0) && socket_set_blocking(flood, false));
    const std::string junk = "\xff\xff\xff\xffZjunk";
    const std::string info = std::string("\xff\xff\xff\xffTSource Engine Query", 25) + '\0';
    const auto begin = std::chrono::steady_clock::now();
    long answers = 0;
    uint8_t buffer[2048];
    uint32_t from = 0;
    uint16_t from_port = 0;
    for (int i = 0; i < 110000; ++i) {
        const std::string &datagram = i % 11 == 0 ? info : junk;
        socket_send_to(flood, datagram.data(), datagram.size(), 0x7F000001u, port);
        while (socket_receive_from(flood, buffer, sizeof buffer, from, from_port) > 0)
            ++answers;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (socket_receive_from(flood, buffer, sizeof buffer, from, from_port) > 0)
        ++answers;
    socket_close(flood);
    EXPECT_LE(answers, long(20 * (seconds + 1.3) + 20)) << seconds << " s";
    EXPECT_NE(quakestat_until(port, "bob").find("bob,3"), std::string::npos);
    tree.tree.write("quit", "");
    const vko_e2e::ServerRun run = server->finish();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

} // namespace
