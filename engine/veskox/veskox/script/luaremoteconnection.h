#pragma once

// The remote script debugger's transport. The game process is the server:
// it listens on three TCP ports, the debugging client connects to all three
// (Request, Event, Suspend, in that order), and both sides exchange lines of
// text ending in "\r\n". Inside a line, "\n" travels as the byte 0x80 and
// "\r" is dropped.
//
// Settings ("veskox.cfg"):
//   remote_debugger_enabled  "true" makes the debugger wait for a client (see luaremotedebugger.h)
//   remote_debugger_address  address to listen on (default 127.0.0.1)
// The ports are fixed: Request 20251, Event 20252, Suspend 20253.
//
// A peer gets one connection per channel: a listener closes once its
// channel is connected, so further connections are refused, and Event and
// Suspend are taken only from the address Request came from. A line longer
// than the receive buffer closes its channel with an ERR line, and the
// debugger then lets go of the whole connection; the server runs on.

#include "veskox/console/socket.h"
#include "veskox/console/socketaddress.h"

#include <cstdint>
#include <deque>
#include <string>

namespace vko {

// Where the debugger listens. Only tests, which run side by side, move the
// ports.
struct LuaRemoteEndpoint {
    static constexpr int32_t DEFAULT_PORT = 20251;   // Request; Event and Suspend follow

    IPAddress address{0x7F000001u};
    int32_t request_port = DEFAULT_PORT;

    int32_t event_port() const { return request_port + 1; }
    int32_t suspend_port() const { return request_port + 2; }

    // From the settings; a bad address is logged on WRN and gives way to
    // the default.
    static LuaRemoteEndpoint from_settings();
};

// One connected socket with its line framing, receive buffer and send queue.
// A channel is used by one thread at a time.
class LuaRemoteChannel {
public:
    static constexpr int32_t BUFFER_SIZE = 4096;

    explicit LuaRemoteChannel(const std::string &name);
    LuaRemoteChannel(const LuaRemoteChannel &) = delete;
    LuaRemoteChannel &operator=(const LuaRemoteChannel &) = delete;

    const std::string &name() const { return _name; }
    bool connected() const { return _socket.valid(); }
    // The client's address; meaningful while connected.
    const SocketAddress &peer() const { return _peer; }

    // Takes the listener's pending connection; false when none is pending.
    // With a required address, a connection from elsewhere is closed and
    // logged. A failure of the listener raises "Problem when listening".
    bool accept_from(Socket &listener, const IPAddress *required_peer = nullptr);

    // Queues the encoded line and flushes, blocking or not.
    void send_line(const std::string &text, bool flush);
    void send_ok(bool flush);
    // Sends queued lines while the socket takes them; blocking, it waits
    // until everything is sent, the channel is closed or a quit is requested.
    void flush(bool blocking);
    // The next complete line, decoded. Without wait it answers false when
    // no line is complete yet (a partial line stays buffered); with wait it
    // polls every millisecond, and answers false once a quit is requested.
    // False once the channel is closed and no complete line is left.
    bool read_line(std::string &out, bool wait);
    // Takes what has arrived into the buffer without handing out a line, so
    // that a client that went away, or sent a line too long to hold, is
    // noticed.
    void poll();
    void close();
    size_t queued_lines() const { return _send_queue.size(); }

    // The line framing, both directions.
    // The text as it goes on the wire, "\r\n" included.
    static std::string encode_line(const std::string &text);
    enum class Framing { LINE, INCOMPLETE, TOO_LONG };
    // Takes the first complete line out of buffer[0, position), decoded,
    // moving the rest to the front. A full buffer without a line end is
    // TOO_LONG.
    static Framing take_line(char *buffer, int32_t &position, std::string &line);

private:
    enum class Receive { DATA, NOTHING, CLOSED };
    Receive receive_some();
    void close_too_long();
    void wait_writable();

    Socket _socket;   // no handle while not connected
    int32_t _buffer_position = 0;
    char _buffer[BUFFER_SIZE];
    std::deque<std::string> _send_queue;
    std::string _name;
    SocketAddress _peer;
};

// The three channels of one client. Constructing it blocks until the client
// has connected all three.
class LuaRemoteConnection {
public:
    static constexpr const char *PROTOCOL_VERSION = "1.5";
    static constexpr const char *INTERRUPTED = "[LuaRemoteConnection] Connection interrupted";
    static constexpr const char *QUIT_REQUESTED = "[LuaRemoteConnection] Quit requested while waiting for a client";

    // Set-up failures raise "Cannot set nonblocking mode", "Cannot bind
    // socket", "Cannot listen on socket", "Problem when listening" or, when
    // Request (or Event) closes before the others are connected,
    // "[LuaRemoteConnection] Connection interrupted". A quit request
    // (SIGTERM, SIGINT, SIGHUP) ends the wait with QUIT_REQUESTED.
    explicit LuaRemoteConnection(const LuaRemoteEndpoint &endpoint = LuaRemoteEndpoint::from_settings());
    ~LuaRemoteConnection();
    LuaRemoteConnection(const LuaRemoteConnection &) = delete;
    LuaRemoteConnection &operator=(const LuaRemoteConnection &) = delete;

    // All three channels are connected.
    bool connected() const;
    // The same, after taking what the client sent meanwhile, so that a
    // client that left is noticed. The thread of the channels only: no
    // watcher may be running.
    bool still_connected();
    // Closes the three channels; the same thread rule.
    void close();

    LuaRemoteChannel &request() { return _request; }
    LuaRemoteChannel &event() { return _event; }
    LuaRemoteChannel &suspend() { return _suspend; }

private:
    // Gives back the use of the socket library however construction ends.
    struct LibraryUse {
        SocketLibrary use;
        ~LibraryUse();
    };

    static Socket open_listener(const IPAddress &address, int32_t port);
    void wait_for(LuaRemoteChannel &channel, Socket &listener, bool check_event);

    LibraryUse _library;
    Socket _request_listener;
    Socket _event_listener;
    Socket _suspend_listener;
    LuaRemoteChannel _request;
    LuaRemoteChannel _event;
    LuaRemoteChannel _suspend;
};

} // namespace vko
