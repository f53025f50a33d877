#include "veskox/script/luaremoteconnection.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/signals.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vko {

namespace {

constexpr int BACKLOG = 1;
constexpr double ACCEPT_POLL_SECONDS = 0.1;
constexpr double READ_POLL_SECONDS = 0.001;
// A blocking flush looks again this often whether the socket takes more.
constexpr long WRITABLE_WAIT_MICROSECONDS = 100000;
constexpr unsigned char WIRE_NEWLINE = 0x80;   // "\n" inside a line on the wire
constexpr char LINE_END[] = "\r\n";

// A run that quits waits for no client, as the console's waits do.
void throw_when_quitting()
{
    if (platform::quit_signal_received())
        throw ErrorWithCStack(LuaRemoteConnection::QUIT_REQUESTED);
}

} // namespace

LuaRemoteEndpoint LuaRemoteEndpoint::from_settings()
{
    LuaRemoteEndpoint endpoint;
    std::string text;
    if (ConfigFile::try_get_string("remote_debugger_address", text)) {
        try {
            endpoint.address = IPAddress::from_string(text);
        } catch (const ErrorWithCStack &) {
            WRN << "[RemoteDebugger] Invalid remote_debugger_address \"" << text << "\", using "
                << endpoint.address.to_string() << std::endl;
        }
    }
    return endpoint;
}

// ---------------------------------------------------------------------------
// Channel

LuaRemoteChannel::LuaRemoteChannel(const std::string &name) : _name(name) {}

std::string LuaRemoteChannel::encode_line(const std::string &text)
{
    std::string wire;
    wire.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '\n')
            wire += static_cast<char>(WIRE_NEWLINE);
        else if (c != '\r')
            wire += c;
    }
    wire += "\r\n";
    return wire;
}

LuaRemoteChannel::Framing LuaRemoteChannel::take_line(char *buffer, int32_t &position, std::string &line)
{
    const size_t size = static_cast<size_t>(position);
    for (size_t i = 0; i + 1 < size; ++i) {
        const void *cr = std::memchr(buffer + i, '\r', size - 1 - i);
        if (cr == nullptr)
            break;
        i = static_cast<size_t>(static_cast<const char *>(cr) - buffer);
        if (buffer[i + 1] != '\n')
            continue;
        line.assign(buffer, i);
        for (char &c : line) {
            if (static_cast<unsigned char>(c) == WIRE_NEWLINE)
                c = '\n';
        }
        std::memmove(buffer, buffer + i + 2, size - i - 2);
        position = static_cast<int32_t>(size - i - 2);
        return Framing::LINE;
    }
    return position >= BUFFER_SIZE ? Framing::TOO_LONG : Framing::INCOMPLETE;
}

bool LuaRemoteChannel::accept_from(Socket &listener, const IPAddress *required_peer)
{
    if (!listener.valid())
        return false;
    SocketAddress peer;
    Socket socket = listener.accept(peer);
    if (!socket.valid()) {
        if (Socket::would_block())
            return false;
        throw ErrorWithCStack("Problem when listening");
    }
    if (required_peer != nullptr && !(peer.address() == *required_peer)) {
        WRN << "[RemoteDebugger] Refusing connection from " << peer.to_string() << " on " << _name
            << ": the debugger is connected from " << required_peer->to_string() << std::endl;
        return false;
    }
    // Accepted sockets do not take the listener's mode here; every read and
    // write of a channel expects "would block" rather than a wait.
    if (!socket.set_blocking(false)) {
        WRN << "[RemoteDebugger] Cannot set nonblocking mode for " << peer.to_string() << std::endl;
        return false;
    }
    _socket = socket;
    _peer = peer;
    _buffer_position = 0;
    INF << "[RemoteDebugger] New connection: " << peer.to_string() << std::endl;
    return true;
}

void LuaRemoteChannel::close()
{
    _socket.close();
    // A channel is never connected again: what it still held can never be sent.
    _send_queue.clear();
}

void LuaRemoteChannel::send_line(const std::string &text, bool flush_now)
{
    if (connected())
        _send_queue.push_back(encode_line(text));
    flush(flush_now);
}

void LuaRemoteChannel::send_ok(bool flush_now) { send_line("ok", flush_now); }

void LuaRemoteChannel::flush(bool blocking)
{
    while (!_send_queue.empty() && connected()) {
        std::string &line = _send_queue.front();
        const long sent = _socket.send(line.data(), line.size());
        if (sent < 0 && !Socket::would_block()) {
            close();
            return;
        }
        if (sent <= 0) {
            if (!blocking || platform::quit_signal_received())
                return;   // a client that stops reading holds no run that quits
            wait_writable();
            continue;
        }
        if (static_cast<size_t>(sent) < line.size())
            line.erase(0, static_cast<size_t>(sent));   // the rest goes first next time
        else
            _send_queue.pop_front();
    }
}

// Rather than spinning on "would block", a blocking flush sleeps until the
// socket takes more, which is at once when it can.
void LuaRemoteChannel::wait_writable()
{
    std::vector<Socket *> writable{&_socket};
    if (!Socket::select(nullptr, &writable, nullptr, true, 0, WRITABLE_WAIT_MICROSECONDS))
        platform::sleep_seconds(READ_POLL_SECONDS);
}

LuaRemoteChannel::Receive LuaRemoteChannel::receive_some()
{
    if (!connected())
        return Receive::CLOSED;
    const size_t room = static_cast<size_t>(BUFFER_SIZE - _buffer_position);
    if (room == 0)
        return Receive::NOTHING;
    const long received = _socket.receive(_buffer + _buffer_position, room);
    if (received > 0) {
        _buffer_position += static_cast<int32_t>(received);
        return Receive::DATA;
    }
    if (received < 0 && Socket::would_block())
        return Receive::NOTHING;
    close();   // the client closed, or the socket failed
    return Receive::CLOSED;
}

void LuaRemoteChannel::poll()
{
    while (receive_some() == Receive::DATA) {
    }
    // A full buffer is read no further: without this, a client that sent
    // an endless line would never be seen leaving.
    if (_buffer_position >= BUFFER_SIZE &&
        std::search(_buffer, _buffer + _buffer_position, LINE_END, LINE_END + 2) == _buffer + _buffer_position)
        close_too_long();
}

void LuaRemoteChannel::close_too_long()
{
    ERR << "[RemoteDebugger] Line too long on " << _name << " from " << _peer.to_string() << ", connection closed"
        << std::endl;
    _buffer_position = 0;
    close();
}

bool LuaRemoteChannel::read_line(std::string &out, bool wait)
{
    for (;;) {
        switch (take_line(_buffer, _buffer_position, out)) {
        case Framing::LINE:
            return true;
        case Framing::TOO_LONG:
            // The peer broke the framing: its connection goes, the server stays.
            close_too_long();
            return false;
        case Framing::INCOMPLETE:
            break;
        }
        switch (receive_some()) {
        case Receive::DATA:
            continue;
        case Receive::CLOSED:
            return false;
        case Receive::NOTHING:
            break;
        }
        if (!wait || platform::quit_signal_received())
            return false;
        platform::sleep_seconds(READ_POLL_SECONDS);
    }
}

// ---------------------------------------------------------------------------
// Connection

LuaRemoteConnection::LibraryUse::~LibraryUse() { Socket::release_library(); }

Socket LuaRemoteConnection::open_listener(const IPAddress &address, int32_t port)
{
    Socket listener(Socket::STREAM);
    if (!listener.set_blocking(false))
        throw ErrorWithCStack("Cannot set nonblocking mode");
    // A debugger that reconnects must not wait for the old connections to linger out.
    listener.set_reuse_address();
    if (!listener.bind(SocketAddress(address, port))) {
        WRN << "[RemoteDebugger] Cannot listen on " << SocketAddress(address, port).to_string() << std::endl;
        throw ErrorWithCStack("Cannot bind socket");
    }
    if (!listener.listen(BACKLOG))
        throw ErrorWithCStack("Cannot listen on socket");
    return listener;
}

// "Suspsend" is the channel's name as clients and logs know it.
LuaRemoteConnection::LuaRemoteConnection(const LuaRemoteEndpoint &endpoint)
    : _request("Request"), _event("Event"), _suspend("Suspsend")
{
    INF << "[RemoteDebugger] Connecting to the debugger..." << std::endl;
    _event_listener = open_listener(endpoint.address, endpoint.event_port());
    _request_listener = open_listener(endpoint.address, endpoint.request_port);
    _suspend_listener = open_listener(endpoint.address, endpoint.suspend_port());

    while (!_request.accept_from(_request_listener)) {
        throw_when_quitting();
        platform::sleep_seconds(ACCEPT_POLL_SECONDS);
    }
    _request_listener.close();   // one client: later connections are refused
    _request.send_line(PROTOCOL_VERSION, true);

    wait_for(_event, _event_listener, false);
    wait_for(_suspend, _suspend_listener, true);
    INF << "[RemoteDebugger] Connection ready." << std::endl;
}

void LuaRemoteConnection::wait_for(LuaRemoteChannel &channel, Socket &listener, bool check_event)
{
    const IPAddress client = _request.peer().address();
    while (!channel.accept_from(listener, &client)) {
        // What the client sends meanwhile stays buffered; a channel that
        // closed shows up here.
        _request.poll();
        if (check_event)
            _event.poll();
        if (!_request.connected() || (check_event && !_event.connected()))
            throw ErrorWithCStack(INTERRUPTED);
        throw_when_quitting();
        platform::sleep_seconds(ACCEPT_POLL_SECONDS);
    }
    listener.close();
}

LuaRemoteConnection::~LuaRemoteConnection()
{
    INF << "[RemoteDebugger] Closing connection" << std::endl;
    _request_listener.close();
    _event_listener.close();
    _suspend_listener.close();
}

void LuaRemoteConnection::close()
{
    for (LuaRemoteChannel *channel : {&_request, &_event, &_suspend})
        channel->close();
}

bool LuaRemoteConnection::still_connected()
{
    for (LuaRemoteChannel *channel : {&_request, &_event, &_suspend})
        channel->poll();
    return connected();
}

bool LuaRemoteConnection::connected() const
{
    return _request.connected() && _event.connected() && _suspend.connected();
}

} // namespace vko
