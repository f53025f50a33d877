// Frames per second of a game server under a flood of answerable queries:
// the server on a copy of the sample tree, its game server started on
// loopback, its frames uncapped, while this process sends well-formed info
// and rules requests (the rules with the challenge each source was handed)
// from 64 loopback addresses, so that the per-address limit never holds
// them back and only the overall one does. The peer in the same run is the
// same server without the flood. As in the empty frame harness, a short
// run is taken off a long one, so start-up and teardown do not count.
//
//   gameserverflood_bench [datagrams per second]   (default 100000)

#include "bench/serverrun.h"
#include "platform/sockets.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t SERVER_ADDRESS = 0x7F000001u;
constexpr uint32_t FIRST_SOURCE = 0x7F000101u;   // 127.0.1.1 and on
constexpr int SOURCES = 64;
constexpr long SHORT_RUN = 1000;
constexpr long LONG_RUN = 20000;

double run_frames(const std::string &tree, long frames)
{
    return vko::bench::run_program(
        tree, "local n = 0\n"
              "function init()\n"
              "  local port = tonumber(io.open('port.txt', 'r'):read('*l'))\n"
              "  Steam:gameserver_start(function() end, {ip_address = '127.0.0.1', port_master_server_update = port})\n"
              "end\n"
              "function update() Steam:update() n = n + 1 if n >= " +
                  std::to_string(frames) +
                  " then Application:quit() end end\n"
                  "function render() end\n");
}

std::string request(char kind, const std::string &payload)
{
    return std::string(4, '\xFF') + kind + payload;
}

std::string little_endian(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

struct Counts {
    long sent = 0;
    long info = 0;       // info answers
    long rules = 0;      // rules answers
    long challenges = 0; // a source's challenge was new to it
};

struct Source {
    int socket = -1;
    uint32_t challenge = 0xFFFFFFFFu;   // asks for one until a server hands one out
};

// Reads every answer waiting; a challenge answer gives the source the
// challenge of the server now running.
void take_answers(Source &source, Counts &counts)
{
    uint8_t buffer[2048];
    uint32_t from = 0;
    uint16_t from_port = 0;
    long got;
    while ((got = vko::platform::socket_receive_from(source.socket, buffer, sizeof buffer, from, from_port)) > 4) {
        if (buffer[4] == 'I')
            ++counts.info;
        else if (buffer[4] == 'E')
            ++counts.rules;
        else if (buffer[4] == 'A' && got == 9) {
            source.challenge = uint32_t(buffer[5]) | uint32_t(buffer[6]) << 8 | uint32_t(buffer[7]) << 16 |
                               uint32_t(buffer[8]) << 24;
            ++counts.challenges;
        }
    }
}

// Every millisecond a share of the rate, info and rules requests by turns
// from each source, until told to stop.
void flood(uint16_t port, long per_second, const std::atomic<bool> &stop, Counts &counts)
{
    std::vector<Source> sources(SOURCES);
    for (int i = 0; i < SOURCES; ++i) {
        sources[i].socket = vko::platform::socket_create(false);
        vko::platform::socket_bind(sources[i].socket, FIRST_SOURCE + uint32_t(i), 0);
        vko::platform::socket_set_blocking(sources[i].socket, false);
    }
    const std::string info = request('T', std::string("Source Engine Query", 20));
    const long per_millisecond = std::max(1L, per_second / 1000);
    auto next = std::chrono::steady_clock::now();
    for (long turn = 0; !stop.load(); ++turn) {
        for (long i = 0; i < per_millisecond; ++i) {
            Source &source = sources[size_t((turn * per_millisecond + i) % SOURCES)];
            const std::string rules = request('V', little_endian(source.challenge));
            const std::string &datagram = (turn + i) % 2 == 0 ? info : rules;
            const long sent =
                vko::platform::socket_send_to(source.socket, datagram.data(), datagram.size(), SERVER_ADDRESS, port);
            counts.sent += sent > 0;
        }
        for (Source &source : sources)
            take_answers(source, counts);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    for (Source &source : sources)
        vko::platform::socket_close(source.socket);
}

struct Measure {
    double frame_seconds = 1e30;
    double flood_seconds = 0;
    Counts counts;
};

// Seconds per frame of the server, with or without the flood.
void measure(const std::string &tree, uint16_t port, long per_second, bool flooded, Measure &best)
{
    std::atomic<bool> stop{false};
    Counts counts;
    std::thread sender;
    const auto begin = std::chrono::steady_clock::now();
    if (flooded)
        sender = std::thread([&] { flood(port, per_second, stop, counts); });
    const double shorter = run_frames(tree, SHORT_RUN);
    const double longer = run_frames(tree, LONG_RUN);
    stop = true;
    if (sender.joinable())
        sender.join();
    const double frame_seconds = (longer - shorter) / double(LONG_RUN - SHORT_RUN);
    if (frame_seconds < best.frame_seconds) {
        best.frame_seconds = frame_seconds;
        best.flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        best.counts = counts;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Options meant for the benchmark library (scripts/run-bench passes them
    // to every harness) are ignored.
    long per_second = 100000;
    if (argc > 1 && std::atol(argv[1]) > 0)
        per_second = std::atol(argv[1]);
    const std::filesystem::path tree = vko::bench::copy_sample_tree("vko_gameserverflood_bench");
    const uint16_t port = static_cast<uint16_t>(40000 + getpid() % 20000);
    std::ofstream(tree / "port.txt") << port << "\n";

    Measure quiet, flooded;
    for (int round = 0; round < 2; ++round) {
        measure(tree.string(), port, per_second, false, quiet);
        measure(tree.string(), port, per_second, true, flooded);
    }
    const Counts &c = flooded.counts;
    const double s = flooded.flood_seconds;
    std::printf("without a flood: %.0f frames per second (%.2f us per frame)\n", 1.0 / quiet.frame_seconds,
                quiet.frame_seconds * 1e6);
    std::printf("under the flood: %.0f frames per second (%.2f us per frame)\n", 1.0 / flooded.frame_seconds,
                flooded.frame_seconds * 1e6);
    std::printf("the flood: %.0f requests a second from %d addresses; answered %.0f info and %.0f rules a second, "
                "%ld challenges taken\n",
                double(c.sent) / s, SOURCES, double(c.info) / s, double(c.rules) / s, c.challenges);
    std::filesystem::remove_all(tree);
    return 0;
}
