// What a console tool sends, through the console server's own receive and
// parse loop: a server on a free loopback port takes one connection per
// input and runs its updates while the bytes arrive in pieces whose sizes
// the first byte chooses; the connection then goes with a reset. Whatever
// the bytes, the server never holds more than a chunk's worth for the
// client, never keeps more clients than its slots, and serves the next
// connection: each input starts with the server empty again.

#include "veskox/console/consoleserver.h"
#include "veskox/console/socketaddress.h"
#include "veskox/utility/configfile.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr size_t MAX_CHUNK = 1024;   // console_server_max_chunk_kb = 1
constexpr size_t MAX_CLIENTS = 2;
constexpr int MAX_UPDATES = 200;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

vko::ConsoleServer &server()
{
    static vko::ConsoleServer *made = [] {
        char path[] = "/tmp/vko-consoleserver-fuzz-XXXXXX";
        const int fd = mkstemp(path);
        check(fd >= 0);
        const std::string settings = "[all]\nconsole_server_port = 0\nconsole_server_max_chunk_kb = 1\n"
                                     "console_server_max_clients = 2\nconsole_server_max_output_kb = 4\n";
        check(write(fd, settings.data(), settings.size()) == ssize_t(settings.size()));
        close(fd);
        vko::ConfigFile::load(path, {});
        unlink(path);
        return new vko::ConsoleServer(0.0f, false);
    }();
    return *made;
}

int connect_client(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    check(connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0);
    return fd;
}

// A reset leaves no connection waiting out its close on either side.
void reset(int fd)
{
    linger abort_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
    close(fd);
}

template <class Condition> void update_until(vko::ConsoleServer &console, Condition condition)
{
    for (int i = 0; i < MAX_UPDATES && !condition(); ++i) {
        console.update();
        usleep(100);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    vko::ConsoleServer &console = server();
    vko::SocketAddress address;
    check(console.listen_address(address));
    const size_t piece = size_t(data[0]) * 8 + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const size_t total = size - 1;

    const int fd = connect_client(uint16_t(address.port()));
    update_until(console, [&] { return console.client_count() > 0; });
    for (size_t sent = 0; sent < total;) {
        const ssize_t n = send(fd, bytes + sent, std::min(piece, total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;   // dropped, or the server reads no more for now
        sent += size_t(n);
        console.update();
        check(console.client_count() <= MAX_CLIENTS);
        // Input of a chunk being read, and output queued for the client.
        check(console.buffered_bytes() <= MAX_CLIENTS * (MAX_CHUNK + 8 + 8 * 1024));
    }
    console.update();
    reset(fd);
    update_until(console, [&] { return console.client_count() == 0; });
    check(console.client_count() == 0);
    return 0;
}
