#pragma once

// A client of a line protocol on loopback, written against the wire and not
// the server: it sends raw bytes and reads lines ending in "\r\n", with a
// time limit on every wait so that a server that stays silent fails the
// test instead of hanging it.

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "veskox/utility/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vko::testing {

class LineClient {
public:
    // Connects to 127.0.0.1:port, from the given source address when one is
    // named (any 127.x.y.z reaches loopback).
    explicit LineClient(uint16_t port, const char *source_address = nullptr)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0)
            return;
        if (source_address != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source_address, &from.sin_addr);
            if (::bind(_fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0)
                return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
        _error = _connected ? 0 : errno;
    }
    ~LineClient()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    bool connected() const { return _connected; }
    // errno of a failed connect.
    int error() const { return _error; }

    bool send_bytes(const std::string &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    bool send_line(const std::string &text) { return send_bytes(text + "\r\n"); }

    // The next line as it came, without its "\r\n"; none when the server
    // closed first or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = _received.find("\r\n");
            if (end != std::string::npos) {
                std::string line = _received.substr(0, end);
                _received.erase(0, end + 2);
                return line;
            }
            if (!receive_until(give_up))
                return std::nullopt;
        }
    }

    // True once the server has closed the connection (within the limit);
    // what arrives before the close is kept.
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (receive_until(give_up)) {
        }
        return _peer_closed;
    }

    // Everything received and not yet read as lines.
    const std::string &pending() const { return _received; }
    int fd() const { return _fd; }

private:
    // Waits for bytes until the deadline; false on close or timeout.
    bool receive_until(std::chrono::steady_clock::time_point give_up)
    {
        if (_peer_closed || _fd < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            _peer_closed = true;
            return false;
        }
        _received.append(buffer, size_t(n));
        return true;
    }

    int _fd = -1;
    bool _connected = false;
    bool _peer_closed = false;
    int _error = 0;
    std::string _received;
};

// Connects once the server listens (servers open their listeners after
// they started); gives up after ten seconds with the last failed client.
inline std::unique_ptr<LineClient> connect_when_listening(uint16_t port, const char *source = nullptr)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto client = std::make_unique<LineClient>(port, source);
        if (client->connected() || std::chrono::steady_clock::now() > give_up)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The local addresses of the listening TCP sockets "ss" shows on the given
// ports, or of all of them for no ports.
inline std::vector<std::string> listeners_on(const std::vector<int> &ports)
{
    std::ostringstream out;
    EXPECT_EQ(run_process_capture(std::vector<std::string>{"ss", "-ltnH"}, &out, nullptr), 0);
    std::vector<std::string> found;
    std::istringstream lines(out.str());
    std::string state, receive, send, local;
    while (lines >> state >> receive >> send >> local) {
        const std::string port = local.substr(local.rfind(':') + 1);
        bool wanted = ports.empty();
        for (int p : ports)
            wanted = wanted || port == std::to_string(p);
        if (wanted)
            found.push_back(local);
        lines.ignore(1 << 20, '\n');
    }
    return found;
}

// Three consecutive ports that nobody listens on at this moment on
// loopback: for servers of tests that run side by side.
inline uint16_t free_port_triple()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fds[3] = {-1, -1, -1};
        uint16_t base = 0;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in.sin_port = htons(i == 0 ? 0 : uint16_t(base + i));
            ok = ::bind(fds[i], reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0;
            if (ok && i == 0) {
                socklen_t length = sizeof(in);
                ::getsockname(fds[0], reinterpret_cast<sockaddr *>(&in), &length);
                base = ntohs(in.sin_port);
                ok = base < 65533;
            }
        }
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
        if (ok)
            return base;
    }
    return 0;
}

} // namespace vko::testing
