// What one log line costs once the console server has it: streams none,
// clients 0 to 8 on loopback, each reading what it is sent.

#include "veskox/console/consoleserver.h"

#include "veskox/utility/configfile.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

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

void drain(const std::vector<int> &clients)
{
    char buffer[65536];
    for (int fd : clients)
        while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
}

void BM_DispatchLine(benchmark::State &state)
{
    const std::string settings = "/tmp/vko-consoleserver-bench.cfg";
    std::ofstream(settings) << "[all]\nconsole_server_port = 0\n";
    vko::ConfigFile::load(settings, {});
    std::remove(settings.c_str());
    {
        vko::ConsoleServer server;
        vko::SocketAddress address;
        server.listen_address(address);
        std::vector<int> clients;
        for (int i = 0; i < state.range(0); ++i) {
            clients.push_back(connect_to(uint16_t(address.port())));
            while (server.client_count() < clients.size())
                server.update();
        }
        const std::string line = "[Bench] a log line of ordinary length, as the engine writes many of them\n";
        int n = 0;
        for (auto _ : state) {
            server.dispatch_line("INF", line);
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

} // namespace

BENCHMARK_MAIN();
