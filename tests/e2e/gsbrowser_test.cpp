// Server browsing between two servers: A runs the game server on a loopback
// query port, B browses its LAN list there and pings it; and B against a
// hostile peer, whose broken answers leave its entries invalid while B keeps
// its frames.

#include "harness.h"
#include "startuptree.h"

#include "platform/steam/serverquery.h"
#include "platform/steam/steam_api.h"
#include "platform/steam/steamid.h"

#include "tests/support/loopbackgameserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

// Has to equal the port_server literal in GAME_SERVER, because the expected connection address of
// the listed server is built from this constant.
constexpr uint16_t GAME_PORT = 27555;
// The hostile peer's state and the expected version line both spell this number out again, so a
// change here has to be made there too.
constexpr const char *APP_ID = "4242";

// These are Lua locals, so the text has to stand before the program that calls them in the same
// boot file, which is the order the Tree constructor joins them in. The names are relative and
// resolve in the server's working directory.
const char *const EXISTS = R"(
local function exists(name)
    local f = io.open(name, 'r')
    if f then f:close() return true end
    return false
end
local function read_port() return tonumber(io.open('port.txt', 'r'):read('*l')) end
)";

// Server A's boot program. It prints its id once the game server has started, which is the sign
// the test waits for before it launches B. The map name, the player limit, the one player and the
// mode rule set here come back in the line B prints. The program then runs until the test writes a
// file named quit into its tree.
const char *const GAME_SERVER = R"(
function init()
    show('start', Steam:gameserver_start(nil, {ip_address = '127.0.0.1', port_master_server_update = read_port(),
                                               port_server = 27555}))
    show('id', Steam:gameserver_id())
    local h = Steam:gs_handler()
    h:set_server_details{server_name = 'a', map_name = 'm', max_num_players = 8}
    h:add_player('76561197960265729', 'bob', 3)
    h:set_game_data('mode', 'ctf')
end
function update()
    Steam:update()
    if exists('quit') then Application:quit() end
end
function render() end
)";

// Server B's boot program. It reaches A in two ways at once: through the LAN list of the browser,
// and through a direct query to the same port. Since the answers come over several frames, update
// looks through the servers each time and the shown flag lets the full line be printed only once,
// as soon as both players and rules have arrived.
const char *const BROWSER = R"(
function init()
    b = GSBrowser.new()
    b:setup_callbacks(nil, function() print('list complete') end)
    b:refresh()
    q = ScriptGSQuery.new('127.0.0.1:' .. read_port(), function(ok, id) show('query', ok, id) end)
    show('class', class_of(b))
    show('class', class_of(q))
end
local shown = false
function update()
    b:update()
    for _, s in ipairs(b:servers()) do
        -- Rules and players come in answers of their own, in either order.
        if not shown and #s:players() > 0 and s:key_value('mode') ~= 'missing' then
            shown = true
            show('class', class_of(s))
            show('server', s:id(), s:key_value('mode'), table.concat(s:players(), ','), s:connection_ip(),
                 s:ping() >= 0, s:num_members(), s:member_limit())
        end
    end
    if exists('quit') then Application:quit() end
end
function render() end
)";

// Runs 120 frames at 30 a second, past the two seconds after which an
// unanswered query fails, then reports the servers it could read.
const char *const PATIENT_BROWSER = R"(
local frames = 0
function init()
    Application:cap_framerate(30)
    b = GSBrowser.new()
    b:refresh()
end
function update()
    frames = frames + 1
    b:update()
    if frames == 120 then
        show('after 120 frames', #b:servers())
        Application:quit()
    end
end
function render() end
)";

// With port 40000 the last line reads steam_lan_query_ports = 40000. The broadcast is turned off
// and a single port is named, so that a test's browser has one known place to ask.
std::string settings_for(uint16_t lan_port)
{
    return std::string("steam_app_id = ") + APP_ID + "\nsteam_lan_broadcast = false\nsteam_lan_query_ports = " +
           std::to_string(lan_port) + "\n";
}

// A data tree with a unit file, its boot program, the query port in
// port.txt and the browsing settings.
struct Tree {
    // The port goes to two readers: the settings, for the browser's list, and port.txt, for the
    // programs' read_port.
    Tree(const char *program, uint16_t port) : startup("<context/>", settings_for(port))
    {
        startup.add_application_data();
        startup.add_unit_types({"crate"});
        startup.tree.write("port.txt", std::to_string(port) + "\n");
        // The helpers come first because the program calls show, class_of, exists and read_port.
        startup.tree.write(vko_e2e::BOOT_PROGRAM,
                           std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + EXISTS + program);
    }
    vko_e2e::StartupTree startup;
};

// Answers the rest of the line behind the first place the mark is found, or an empty string when
// it is not there. For "id = 90\n" and the mark "id = " it takes 7 - 0 - 5 = 2 characters, "90".
// Without a closing newline the count becomes huge and substr stops at the end of the text.
std::string line_after(const std::string &out, const std::string &mark)
{
    const size_t at = out.find(mark);
    if (at == std::string::npos)
        return "";
    return out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
}

TEST(GameServerBrowsing, ABrowserFindsAndQueriesAGameServerOnItsLan)
{
    const uint16_t port = vko_e2e::free_port();
    Tree a(GAME_SERVER, port);
    vko_e2e::RunningServer server_a(a.startup.launch(VKO_SERVER_BINARY, {}));
    ASSERT_TRUE(server_a.wait_for_output("id = ", 60)) << server_a.out() << server_a.err();
    ASSERT_TRUE(server_a.wait_for_output("\n", 5));
    const std::string id = line_after(server_a.out(), "id = ");
    // Both comparisons at the end are made against this id, so the test stops here when A has
    // none.
    ASSERT_NE(id, "0") << server_a.out();

    Tree b(BROWSER, port);
    vko_e2e::RunningServer server_b(b.startup.launch(VKO_SERVER_BINARY, {}));
    EXPECT_TRUE(server_b.wait_for_output("server = ", 60)) << server_b.out() << server_b.err();
    EXPECT_TRUE(server_b.wait_for_output("query = ", 30)) << server_b.out() << server_b.err();
    EXPECT_TRUE(server_b.wait_for_output("list complete", 30)) << server_b.out();
    // Written only after all three answers were seen. Both programs look for the file in every
    // update, and without it the finish calls below would wait for the launch's time limit.
    b.startup.tree.write("quit", "");
    a.startup.tree.write("quit", "");
    const vko_e2e::ServerRun run_b = server_b.finish();
    const vko_e2e::ServerRun run_a = server_a.finish();
    EXPECT_EQ(run_b.exit_code, 0) << run_b.out << run_b.err;
    EXPECT_EQ(run_a.exit_code, 0) << run_a.out << run_a.err;
    // The fields follow the show call in BROWSER: id, mode, players, address with the game port
    // rather than the query port, a ping that is not negative, one member and a limit of 8.
    EXPECT_EQ(line_after(run_b.out, "server = "),
              id + ", ctf, bob, 127.0.0.1:" + std::to_string(GAME_PORT) + ", true, 1, 8");
    EXPECT_EQ(line_after(run_b.out, "query = "), "true, " + id);
    vko_e2e::expect_in_order(
        run_b.out, {"class = GSBrowser, userdata: 0x3bfd0521, true, cancel_query new refresh servers setup_callbacks "
                    "update\n",
                    "class = ScriptGSQuery, userdata: 0xc458465c, true, cancel new\n",
                    "class = ScriptSteamGameServer, userdata: 0x3bfd0527, true, connection_ip id key_value "
                    "member_limit num_members ping players query_ip server_data\n"});
    EXPECT_NE(run_a.out.find("(appid 4242 (userid )"), std::string::npos) << "the version line reads the setting";
    EXPECT_NE(run_b.out.find("[SteamMatchmakingServers] listed 127.0.0.1:" + std::to_string(port) +
                             ": \"a\", game directory \"zizovozezeduradevaza\", map \"m\""),
              std::string::npos)
        << run_b.out;
}

// Every request of B gets its answer and a burst of junk; the rules answers
// are broken in turn. B lists the peer but never reads a server, and keeps
// its frame rate.
TEST(GameServerBrowsing, AHostilePeerLeavesTheEntriesInvalidAndTheFramesGoOn)
{
    using Datagram = vko::testing::ScriptedResponder::Datagram;
    // The peer's callback holds state, real and rules_answers by reference, so they are declared
    // before the peer and outlive it.
    vko::platform::steam::ServerState state;
    state.server_name = "hostile";
    state.game_dir = "dir";
    state.server_id = vko::network::steam::make_steam_id(5, 0, vko::network::steam::ACCOUNT_TYPE_GAME_SERVER, 1);
    state.app_id = 4242;
    state.rules = {{"mode", "ctf"}};
    vko::platform::steam::QueryResponder real;
    int rules_answers = 0;
    vko::testing::ScriptedResponder peer([&](const Datagram &request) {
        Datagram answer = real.answer(request.data(), request.size(), vko::testing::LOOPBACK, 1, state, 1);
        // Byte 4 names the kind of answer and 'E' is the one for rules; the other kinds pass
        // unchanged. The size is tested first, which also leaves at least two bytes after the cut
        // by three below.
        if (answer.size() > 4 && answer[4] == 'E') {
            // The counter runs over the whole test, so rules answers 0, 1, 2 and 3 are broken in
            // the four ways and answer 4 is truncated again.
            switch (rules_answers++ % 4) {
            case 0: answer.resize(answer.size() - 3); break;             // truncated
            case 1: answer.resize(1500, 'x'); break;                     // oversized
            case 2: std::fill(answer.begin() + 5, answer.end(), 0xAB); break;   // garbled
            default: answer[4] = 'D'; break;                             // another kind
            }
        }
        // The answer goes first and the junk after it: 20 datagrams of 7 bytes and 20 of 1500 in
        // turn, 41 datagrams for each request.
        std::vector<Datagram> out = {answer};
        for (int i = 0; i < 40; ++i)
            out.push_back(Datagram(i % 2 ? 1500 : 7, uint8_t(0xFF)));
        return out;
    });
    // Atomic because the test's thread sets it while the serving thread reads it.
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        while (!stop) {
            peer.serve();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Tree b(PATIENT_BROWSER, peer.port);
    const auto begin = std::chrono::steady_clock::now();
    // Blocks until the program quits after its 120 frames, so the peer has to be served from the
    // other thread meanwhile.
    const vko_e2e::ServerRun run = vko_e2e::run(b.startup.launch(VKO_SERVER_BINARY, {}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The flag has to be set before the join, or the loop would never end. Nothing between the
    // thread's start and the join may return early, as an ASSERT would: destroying a thread that
    // is still joinable terminates the test program.
    stop = true;
    serving.join();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The zero alone would also come from a peer that was never found, so the checks on the output
    // below show that it was listed and stayed invalid.
    EXPECT_EQ(line_after(run.out, "after 120 frames = "), "0") << run.out << run.err;
    // Four seconds of frames and the start-up; a browser stalled by the
    // peer would take far longer.
    EXPECT_LT(seconds, 15.0);
    EXPECT_NE(run.out.find("server connection details"), std::string::npos) << "the peer was listed";
    EXPECT_NE(run.out.find("valid(FALSE)"), std::string::npos) << run.out;
}

} // namespace
