#pragma once

// IPv4 TCP and UDP sockets. Copies of a socket share one handle; the last
// copy to close (or be destroyed) closes it. Copies are used by one thread
// at a time.

#include "veskox/console/socketaddress.h"

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vko {

// One use of the process-wide socket library; Socket::release_library gives
// it back.
class SocketLibrary {
public:
    SocketLibrary();
    // The uses currently held.
    static int use_count();
};

class Socket {
public:
    enum Type { STREAM = 0, DATAGRAM = 1 };

    // No handle.
    Socket();
    // A new IPv4 socket; an unknown type raises "Unsupported socket type N",
    // a failure "[Network] Cannot create socket. Error: ..."
    explicit Socket(int type);
    Socket(const Socket &other);
    Socket &operator=(const Socket &other);
    ~Socket();

    static void release_library();

    // Drops this copy's use; the socket has no handle afterwards.
    void close();
    bool valid() const;

    bool set_blocking(bool blocking);
    // Lets a listener take a port whose old connections still linger.
    bool set_reuse_address();
    // True when the calling thread's last socket error means "try again".
    static bool would_block();
    // True when the calling thread's last error is a non-blocking connect
    // going on, or a peer's port nobody listens on.
    static bool connect_in_progress();
    static bool refused();
    // The system's text for the calling thread's last socket error.
    static std::string last_error_text();

    bool bind(const SocketAddress &address);
    bool listen(int backlog);
    // The pending connection as a new socket, or a socket without handle
    // when there is none or on error.
    Socket accept(SocketAddress &peer);
    bool connect(const SocketAddress &address);
    // Where a non-blocking connect stands, without waiting.
    enum class Connect { UNDER_WAY, CONNECTED, FAILED };
    Connect connect_result() const;
    // The address the socket is bound to, or false.
    bool local_address(SocketAddress &out) const;
    // Who holds the other end of an accepted connection.
    platform::PeerOwner peer_owner(uint32_t &uid) const;

    // Bytes sent, or -1. A peer that went away never raises a signal.
    long send(const void *data, size_t size);
    // Bytes received, 0 when the peer closed, -1 on failure.
    long receive(void *buffer, size_t size);
    // Received bytes wait to be read.
    bool has_input() const;
    // Waits at most the time for a connection or bytes to read; allocates
    // nothing.
    bool wait_readable(long microseconds) const;

    // Waits until sockets of the lists are ready and keeps only those, in
    // their order; false, with the lists unchanged, when the wait fails. A
    // list of more than 64 sockets raises "Cannot run select on N sockets."
    static bool select(std::vector<Socket *> *read, std::vector<Socket *> *write, std::vector<Socket *> *error,
                       bool use_timeout, long seconds, long microseconds);

private:
    struct Record {
        int handle;
        int32_t uses;
    };
    explicit Socket(Record *record) : _record(record) {}
    int handle() const;

    Record *_record;
};

} // namespace vko
