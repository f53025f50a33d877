// The sample's own boot program as a newcomer runs it: its crates drop onto
// the floor and come to rest, its once-a-second lines count the units and
// the awake ones, its game server answers an info request on the query
// port meanwhile, and Ctrl-C leaves a saved game in the user folder.

#include "harness.h"
#include "startuptree.h"

#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

const char *const AWAKE = " awake\n";

// "[sample] N frames, game time T: U units, A awake"
struct Census {
    int frames = 0;
    int units = 0;
    int awake = 0;
};

std::vector<Census> censuses(const std::string &out)
{
    std::vector<Census> found;
    for (size_t at = out.find("[sample] "); at != std::string::npos; at = out.find("[sample] ", at + 1)) {
        const std::string line = out.substr(at, out.find('\n', at) - at);
        Census c;
        float time = 0;
        char tail[16] = {};
        if (std::sscanf(line.c_str(), "[sample] %d frames, game time %f: %d units, %d %15s", &c.frames, &time,
                        &c.units, &c.awake, tail) == 5 &&
            std::string(tail) == "awake")
            found.push_back(c);
    }
    return found;
}

// The server name and the map of the query port's answer to a well-formed
// info request, or nothing when no answer came within five seconds.
std::optional<std::vector<std::string>> info_texts(uint16_t port)
{
    using namespace vko::platform;
    const int socket = socket_create(false);
    if (!socket_bind(socket, 0x7F000001u, 0)) {
        socket_close(socket);
        return std::nullopt;
    }
    const std::string request = std::string("\xFF\xFF\xFF\xFFT") + std::string("Source Engine Query", 20);
    socket_send_to(socket, request.data(), request.size(), 0x7F000001u, port);
    uint8_t buffer[1400];
    uint32_t from = 0;
    uint16_t from_port = 0;
    long got = -1;
    if (socket_wait_readable(socket, 5000000))
        got = socket_receive_from(socket, buffer, sizeof buffer, from, from_port);
    socket_close(socket);
    // Four bytes of 0xFF, 'I', the protocol, then the texts.
    if (got < 6 || buffer[4] != 'I')
        return std::nullopt;
    const std::string answer(reinterpret_cast<const char *>(buffer), size_t(got));
    std::vector<std::string> texts;
    for (size_t at = 6, end; texts.size() < 2 && (end = answer.find('\0', at)) != std::string::npos; at = end + 1)
        texts.push_back(answer.substr(at, end - at));
    return texts;
}

std::string file_bytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The launch with the sample's query port taken from the text.
vko_e2e::Launch with_query_port(vko_e2e::Launch launch, const std::string &text)
{
    for (std::string &variable : launch.environment)
        if (variable == vko_e2e::SAMPLE_ANY_QUERY_PORT)
            variable = vko_e2e::SAMPLE_QUERY_PORT_VARIABLE + "=" + text;
    return launch;
}

TEST(SampleGame, TheCratesComeToRestWhileTheQueryPortAnswersAndTheQuitSavesTheGame)
{
    StartupTree server(nullptr);
    server.add_sample();
    const uint16_t port = vko_e2e::free_port();
    const vko_e2e::Launch launch = with_query_port(server.launch(VKO_SERVER_BINARY, {}, {}, 120), std::to_string(port));
    vko_e2e::RunningServer running(launch);
    ASSERT_TRUE(running.wait_for_output("[sample] The server is up.", 60)) << running.out() << running.err();
    // The details set in init reach the answers with the frames' first
    // Steam:update(); the first second's line comes after it.
    ASSERT_TRUE(running.wait_for_output(" frames, game time ", 60)) << running.out() << running.err();
    const std::optional<std::vector<std::string>> while_falling = info_texts(port);
    const bool rested = running.wait_for_output(" units, 0 awake\n", 90);
    const std::optional<std::vector<std::string>> at_rest = info_texts(port);
    EXPECT_TRUE(running.signal(SIGINT));
    const ServerRun run = running.finish();
    ASSERT_TRUE(rested) << both(run);
    EXPECT_EQ(run.exit_code, 0) << both(run);

    const std::vector<std::string> expected = {"Corvalen sample", "sample"};
    EXPECT_EQ(while_falling, expected);
    EXPECT_EQ(at_rest, expected);

    vko_e2e::expect_in_order(run.out, {"[sample] 12 crates drop onto the floor.\n",
                                       ("[sample] The game server answers queries on 127.0.0.1:" +
                                        std::to_string(port) + "\n").c_str(),
                                       "[sample] The server is up.\n", "[sample] The server stops after",
                                       "[sample] The game is saved as save0.sav in the user folder.\n"});
    // The floor and the crates throughout; the crates awake as they fall,
    // all of them asleep at the end.
    const std::vector<Census> lines = censuses(run.out);
    ASSERT_GE(lines.size(), 2u) << both(run);
    EXPECT_EQ(vko_e2e::count(run.out, AWAKE), lines.size()) << both(run);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].frames, 30 * int(i + 1));
        EXPECT_EQ(lines[i].units, 13);
    }
    EXPECT_GE(lines.front().awake, 12) << both(run);
    EXPECT_EQ(lines.back().awake, 0) << both(run);

    // A whole saved game: the block's version first, the trailer's mark last.
    const std::string saved = file_bytes(server.user_data / "corvalen/saves/save0.sav");
    ASSERT_GT(saved.size(), 12u) << both(run);
    EXPECT_EQ(saved.substr(0, 4), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(saved.substr(saved.size() - 4), std::string("\x26\x6B\x84\xF2", 4));
    EXPECT_EQ((run.out + run.err).find("SteamGameServer_Init call failed"), std::string::npos) << both(run);
}

} // namespace

// What the environment names for the query port is no port: one line says
// so and the server goes on with the default one (it quits after a frame).
TEST(SampleGame, AQueryPortThatIsNoPortIsRefusedInOneLine)
{
    for (const char *text : {"70000", "-1", "27016.5", "port"}) {
        SCOPED_TRACE(text);
        StartupTree server(nullptr);
        server.add_sample();
        server.tree.write(vko_e2e::BOOT_PROGRAM,
                          server.tree.read(vko_e2e::BOOT_PROGRAM) + "\nfunction update() Application:quit() end\n");
        const ServerRun run = vko_e2e::run(with_query_port(server.launch(VKO_SERVER_BINARY, {}), text));
        EXPECT_EQ(run.exit_code, 0) << both(run);
        const std::string line = "[sample] CORVALEN_QUERY_PORT \"" + std::string(text) +
                                 "\" is no port from 0 to 65535: the query port stays 27016\n";
        EXPECT_EQ(vko_e2e::count(run.out, line), 1u) << both(run);
        EXPECT_NE(run.out.find("[sample] The server is up.\n"), std::string::npos) << both(run);
    }
}
