#include "harness.h"

#include "platform/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vko_e2e {

namespace {

void append_u32(std::string &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return in;
}

} // namespace

ServerRun run(const Launch &launch)
{
    std::vector<std::string> argv{launch.binary};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    vko::platform::ProcessOptions options;
    options.working_directory = launch.working_directory;
    options.extra_env = launch.environment;
    options.timeout_ms = launch.timeout_seconds * 1000;
    vko::platform::ProcessResult r = vko::platform::run_capture(argv, options);
    ServerRun result;
    result.exit_code = r.exit_code;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
    return result;
}

ServerRun run_server(const std::string &data_dir, const std::vector<std::string> &args, int timeout_seconds)
{
    Launch launch;
    launch.working_directory = data_dir;
    launch.args = args;
    launch.timeout_seconds = timeout_seconds;
    return run(launch);
}

std::string test_data(const std::string &name)
{
    return std::string(VKO_TEST_DATA_DIR) + "/" + name;
}

uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = loopback(0);
    socklen_t length = sizeof(in);
    ::bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length);
    ::close(fd);
    return ntohs(in.sin_port);
}

bool send_console_command(uint16_t port, const std::string &line)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return false;
    }
    // A command chunk: type 1, the payload length, then the line as a
    // counted string.
    std::string chunk;
    append_u32(chunk, 1);
    append_u32(chunk, static_cast<uint32_t>(4 + line.size()));
    append_u32(chunk, static_cast<uint32_t>(line.size()));
    chunk += line;
    const bool sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
    ::close(fd);
    return sent;
}

} // namespace vko_e2e
