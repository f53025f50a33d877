#pragma once

// A tiny HTTP server on a loopback port for tests of the scripts' client:
// a thread that takes one connection after the other, reads each request's
// head and then answers with the test's bytes, or holds the connection
// without a word.

#include "platform/sockets.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vko::testing {

class LoopbackHttpServer {
public:
    enum class Manner {
        ANSWER_AND_CLOSE,   // the answer, then the end of the connection
        ANSWER_AND_HOLD,    // the answer, the connection left open
        NEVER_ANSWER,       // the request read, the connection left open
    };

    explicit LoopbackHttpServer(std::string answer, Manner manner = Manner::ANSWER_AND_CLOSE)
        : _answer(std::move(answer)), _manner(manner)
    {
        _listener = platform::socket_create(true);
        uint32_t address = 0;
        if (_listener >= 0 && platform::socket_bind(_listener, LOOPBACK_ADDRESS, 0) &&
            platform::socket_listen(_listener, 8))
            platform::socket_local_address(_listener, address, _port);
        _thread = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer()
    {
        _stop = true;
        _thread.join();
        for (const int held : _held)
            platform::socket_close(held);
        if (_listener >= 0)
            platform::socket_close(_listener);
    }
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    // 0 when the server could not listen.
    uint16_t port() const { return _port; }
    // The heads of the requests read so far.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

    static constexpr uint32_t LOOPBACK_ADDRESS = 0x7F000001u;

private:
    static constexpr long long POLL_US = 20000;   // how soon the thread sees the stop
    static constexpr size_t MAX_HEAD = 64 * 1024;

    void serve()
    {
        while (!_stop && _port != 0) {
            if (!platform::socket_wait_readable(_listener, POLL_US))
                continue;
            uint32_t address = 0;
            uint16_t port = 0;
            const int connection = platform::socket_accept(_listener, address, port);
            if (connection >= 0)
                answer(connection);
        }
    }

    void answer(int connection)
    {
        std::string head;
        char buffer[4096];
        while (!_stop && head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD) {
            if (!platform::socket_wait_readable(connection, POLL_US))
                continue;
            const long got = platform::socket_receive(connection, buffer, sizeof buffer);
            if (got <= 0)
                break;
            head.append(buffer, size_t(got));
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _requests.push_back(head);
        }
        if (_manner != Manner::NEVER_ANSWER && platform::socket_set_blocking(connection, false)) {
            for (size_t sent = 0; sent < _answer.size() && !_stop;) {
                std::vector<platform::SocketReadiness> ready = {{connection, false, true, false}};
                if (!platform::socket_wait(ready, POLL_US) || !ready[0].write)
                    continue;
                const long n = platform::socket_send(connection, _answer.data() + sent, _answer.size() - sent);
                if (n < 0 && platform::socket_error_would_block(platform::socket_last_error()))
                    continue;
                if (n <= 0)
                    break;   // the client gave up: an answer over its cap
                sent += size_t(n);
            }
        }
        if (_manner == Manner::ANSWER_AND_CLOSE)
            platform::socket_close(connection);
        else
            _held.push_back(connection);
    }

    std::string _answer;
    Manner _manner;
    int _listener = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::vector<int> _held;   // the serving thread's alone until it is joined
    std::thread _thread;
};

} // namespace vko::testing
