// Frames per second of a game server under a query flood: the server on a
// copy of the sample tree, its game server started on loopback and its
// frame rate capped at 30, while this process sends 100,000 malformed
// datagrams and 10,000 info requests a second to the query port. The peer
// in the same run is the same server without the flood. As in the empty
// frame harness, a run of 30 frames is taken off a run of 180, so start-up
// and teardown do not count.
//
//   gameserverflood_bench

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

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001u;

double run_frames(const std::string &tree, long frames)
{
    return vko::bench::run_program(
        tree, "local n = 0\n"
              "function init()\n"
              "  local port = tonumber(io.open('port.txt', 'r'):read('*l'))\n"
              "  Steam:gameserver_start(function() end, {ip_address = '127.0.0.1', port_master_server_update = port})\n"
              "  Application:cap_framerate(30)\n"
              "end\n"
              "function update() Steam:update() n = n + 1 if n >= " +
                  std::to_string(frames) +
                  " then Application:quit() end end\n"
                  "function render() end\n");
}

// 1,100 datagrams every 10 ms, one in eleven an info request, until told to stop.
void flood(uint16_t port, const std::atomic<bool> &stop, long &sent)
{
    const int socket = vko::platform::socket_create(false);
    vko::platform::socket_bind(socket, LOOPBACK, 0);
    vko::platform::socket_set_blocking(socket, false);
    const std::string junk = "\xff\xff\xff\xffZjunk";
    const std::string info = std::string("\xff\xff\xff\xffTSource Engine Query", 25) + '\0';
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
        for (int i = 0; i < 1100; ++i) {
            const std::string &datagram = i % 11 == 0 ? info : junk;
            sent += vko::platform::socket_send_to(socket, datagram.data(), datagram.size(), LOOPBACK, port) > 0;
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    vko::platform::socket_close(socket);
}

// Seconds per frame of the server, with or without the flood.
double frame_seconds(const std::string &tree, uint16_t port, bool flooded, long &sent)
{
    std::atomic<bool> stop{false};
    std::thread sender;
    if (flooded)
        sender = std::thread([&] { flood(port, stop, sent); });
    const double shorter = run_frames(tree, 30);
    const double longer = run_frames(tree, 180);
    stop = true;
    if (sender.joinable())
        sender.join();
    return (longer - shorter) / 150.0;
}

} // namespace

int main()
{
    const std::filesystem::path tree = vko::bench::copy_sample_tree("vko_gameserverflood_bench");
    const uint16_t port = static_cast<uint16_t>(40000 + getpid() % 20000);
    std::ofstream(tree / "port.txt") << port << "\n";

    double quiet = 1e30, flooded = 1e30;
    long sent = 0;
    for (int round = 0; round < 2; ++round) {
        quiet = std::min(quiet, frame_seconds(tree.string(), port, false, sent));
        flooded = std::min(flooded, frame_seconds(tree.string(), port, true, sent));
    }
    std::printf("without a flood: %.1f frames per second\n", 1.0 / quiet);
    std::printf("under the flood: %.1f frames per second (%ld datagrams sent)\n", 1.0 / flooded, sent);
    std::filesystem::remove_all(tree);
    return 0;
}
