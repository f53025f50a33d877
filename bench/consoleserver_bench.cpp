// What one log line costs once the console server has it: streams none,
// clients 0 to 8 on loopback, each reading what it is sent. And what one
// update costs while 15 clients send as fast as they can, with a tool beside
// them asking a command at a time: the median and slowest update and the
// slowest answer are counters.

#include "veskox/console/consoleserver.h"

#include "veskox/utility/configfile.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs a console server and its clients on one thread, joined by loopback sockets. The port
// setting is loaded before the server is made, then clients are attached one by one while the
// server is updated by hand. One benchmark dispatches log lines and empties the clients now and
// then; the other keeps the clients' sockets full of chunks and times each update. Since nothing
// else runs the server, reads and flood sends must not block. The server is destroyed at the end
// of an inner scope, before the configuration is.
int connect_to(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
    return fd;
}

// Reads each socket until nothing is waiting, so unread lines do not pile up in its buffer.
void drain(const std::vector<int> &clients)
{
    char buffer[65536];
    for (int fd : clients)
        while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
}

// Servers of the benchmarks listen on any free port.
void use_any_port()
{
    const std::string settings = "/tmp/vko-consoleserver-bench.cfg";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is loaded.
    std::ofstream(settings) << "[all]\nconsole_server_port = 0\n";
    vko::ConfigFile::load(settings, {});
    std::remove(settings.c_str());
}

std::vector<int> attach_clients(vko::ConsoleServer &server, int64_t count)
{
    vko::SocketAddress address;
    // With port 0 configured, the system picks the port, so it has to be asked for here.
    server.listen_address(address);
    std::vector<int> clients;
    for (int64_t i = 0; i < count; ++i) {
        clients.push_back(connect_to(uint16_t(address.port())));
        // The connection completes in the listen queue, so connecting does not wait for the
        // server; updates then run until it counts this client.
        while (server.client_count() < clients.size())
            server.update();
    }
    return clients;
}

void BM_DispatchLine(benchmark::State &state)
{
    use_any_port();
    {
        vko::ConsoleServer server;
        std::vector<int> clients = attach_clients(server, state.range(0));
        const std::string line = "[Bench] a log line of ordinary length, as the engine writes many of them\n";
        int n = 0;
        for (auto _ : state) {
            server.dispatch_line("INF", line);
            // Draining happens inside the timed loop, so one line carries a 64th of its cost.
            if (++n % 64 == 0)
                drain(clients);
        }
        drain(clients);
        for (int fd : clients)
            close(fd);
        state.SetItemsProcessed(state.iterations());
    }
    vko::ConfigFile::destroy();
}
BENCHMARK(BM_DispatchLine)->Arg(0)->Arg(1)->Arg(8);

uint32_t u32_of(uint32_t v) { return htonl(v); }

// A chunk is its type and payload size, both big-endian, then the payload. The size leaves out the
// 8 header bytes.
std::string chunk(uint32_t type, const std::string &payload)
{
    const uint32_t header[2] = {u32_of(type), u32_of(uint32_t(payload.size()))};
    return std::string(reinterpret_cast<const char *>(header), 8) + payload;
}

// The payload is a 4-byte length and the text: "x" gives 5 bytes of payload and 13 in all.
std::string command_chunk(const std::string &line)
{
    const uint32_t count = u32_of(uint32_t(line.size()));
    return chunk(1, std::string(reinterpret_cast<const char *>(&count), 4) + line);
}

// The flood each client sends: 0 unknown-type chunks of 8 bytes, 1 short
// commands, 2 empty chunks.
std::string flood_unit(int64_t kind)
{
    return kind == 0 ? chunk(7, "") : kind == 1 ? command_chunk("x") : chunk(2, "");
}

void BM_FloodedUpdate(benchmark::State &state)
{
    use_any_port();
    {
        vko::ConsoleServer server;
        std::vector<int> flooders = attach_clients(server, 16);
        const int tool = flooders.back();
        flooders.pop_back();
        std::string flood;
        // Whole units only, so the buffer can be sent end to end repeatedly: 8-byte units fill
        // exactly 65536 bytes, 13-byte ones 65546.
        while (flood.size() < 64 * 1024)
            flood += flood_unit(state.range(0));
        std::vector<size_t> sent(flooders.size(), 0);

        std::vector<double> update_ms;
        double slowest_answer = 0;
        int probe = 0;
        std::string expected, received;
        auto asked = std::chrono::steady_clock::now();
        char buffer[65536];
        for (auto _ : state) {
            state.PauseTiming();
            for (size_t i = 0; i < flooders.size(); ++i) {
                const ssize_t n =
                    send(flooders[i], flood.data() + sent[i], flood.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
                // A send may stop inside a chunk; the next resumes at that byte, and reaching the
                // end wraps to 0.
                if (n > 0)
                    sent[i] = (sent[i] + size_t(n)) % flood.size();
            }
            // Only one question is open at a time; an empty expected means the last one was
            // answered.
            if (expected.empty()) {
                const std::string line = "help probe " + std::to_string(++probe);
                const std::string bytes = command_chunk(line);
                send(tool, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                // The newline keeps probe 1 from matching the echo of probe 12.
                expected = "> " + line + "\n";
                asked = std::chrono::steady_clock::now();
                received.clear();
            }
            state.ResumeTiming();
            const auto started = std::chrono::steady_clock::now();
            server.update();
            const auto ended = std::chrono::steady_clock::now();
            state.PauseTiming();
            update_ms.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
            // The answer may arrive in pieces over several updates, so received is kept until the
            // next question.
            for (ssize_t n; (n = recv(tool, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;)
                received.append(buffer, size_t(n));
            if (received.find(expected) != std::string::npos) {
                // Counts from the sending of the question, so it spans the updates and the untimed
                // feeding between them.
                slowest_answer = std::max(slowest_answer, std::chrono::duration<double>(ended - asked).count());
                expected.clear();
            }
            state.ResumeTiming();
        }
        std::sort(update_ms.begin(), update_ms.end());
        // With 1000 samples this is index 500, the upper of the two middle values.
        state.counters["median_ms"] = update_ms[update_ms.size() / 2];
        state.counters["slowest_ms"] = update_ms.back();
        // A question still open at the end is left out: 12 asked with the last unanswered gives
        // 11.
        state.counters["answers"] = probe - (expected.empty() ? 0 : 1);
        state.counters["slowest_answer_s"] = slowest_answer;
        for (int fd : flooders)
            close(fd);
        close(tool);
    }
    vko::ConfigFile::destroy();
}
BENCHMARK(BM_FloodedUpdate)->Arg(0)->Arg(1)->Arg(2)->Iterations(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
