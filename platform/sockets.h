#pragma once

// IPv4 TCP and UDP sockets over the BSD calls. Addresses and ports are in host
// byte order; every call records its error for the calling thread, so that a
// log line written in between cannot hide it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vko::platform {

inline constexpr int INVALID_SOCKET_HANDLE = -1;

// stream: TCP, otherwise UDP. -1 on failure.
int socket_create(bool stream);
bool socket_close(int handle);
bool socket_set_blocking(int handle, bool blocking);
// Listeners may take a port whose previous connections still linger.
bool socket_set_reuse_address(int handle);
// Datagrams may go to broadcast addresses.
bool socket_set_broadcast(int handle);
bool socket_bind(int handle, uint32_t address, uint16_t port);
bool socket_listen(int handle, int backlog);
// -1 when nothing is pending or on error; a peer that is not IPv4 gives -1
// with the error EFAULT.
int socket_accept(int handle, uint32_t &address, uint16_t &port);
bool socket_connect(int handle, uint32_t address, uint16_t port);
// How a non-blocking connect stands, without waiting: 1 connected, 0 still
// under way, -1 failed, with the failure as the thread's last error.
int socket_connect_result(int handle);
// The address and port the socket is bound to.
bool socket_local_address(int handle, uint32_t &address, uint16_t &port);
// Never raises SIGPIPE: a peer that went away gives -1 (EPIPE).
long socket_send(int handle, const void *data, size_t size);
long socket_receive(int handle, void *buffer, size_t size);
// Datagrams: to and from IPv4 peers. A datagram longer than the buffer is cut.
long socket_send_to(int handle, const void *data, size_t size, uint32_t address, uint16_t port);
long socket_receive_from(int handle, void *buffer, size_t size, uint32_t &address, uint16_t &port);
// Bytes received by the kernel and not yet read.
bool socket_has_input(int handle);

// The calling thread's last socket error, and whether it means "try again".
int socket_last_error();
bool socket_error_would_block(int error);
// A non-blocking connect that goes on in the background.
bool socket_error_in_progress(int error);
// Nobody listens on the peer's port.
bool socket_error_refused(int error);

struct SocketReadiness {
    int handle;
    bool read, write, error;   // asked for on the way in, found ready on the way out
};
// Waits at most the time for a connection or data on the socket; takes no
// memory, so that a thread idling in it never holds an allocator's lock.
bool socket_wait_readable(int handle, long long timeout_us);
// Waits until one of the sockets is ready; timeout_us < 0 waits without limit.
bool socket_wait(std::vector<SocketReadiness> &sockets, long long timeout_us);

struct InterfaceAddress {
    uint32_t address, mask;
};
// The IPv4 addresses of the machine's interfaces; false when they cannot be read.
bool interface_addresses(std::vector<InterfaceAddress> &out);

// Who holds the other end of an accepted TCP connection. TCP carries no
// credentials (SO_PEERCRED answers only for Unix sockets), so a peer on this
// machine is looked up by the connection's two addresses: one exact query of
// the kernel's socket diagnostics (netlink), which finds the socket in the
// kernel's own hash whatever the number of connections; where that query is
// unusable, in the socket tables (/proc/net/tcp, tcp6), read whole.
enum class PeerOwner {
    FOUND,       // uid is the account whose process holds the peer's socket
    GONE,        // no process holds it any more: the peer closed or reset
    NOT_LOCAL,   // the peer is on another machine: no local account
    UNKNOWN,     // neither the query nor the tables answer
};
PeerOwner socket_peer_owner(int handle, uint32_t &uid);
// What one answer of the socket diagnostics says of the TCP socket whose own
// end is (address, port) and whose other end is (remote, remote_port): only a
// message of the sequence number naming exactly these ends counts (the kernel
// answers with a listener of the port when no connection matches).
enum class SocketLookup {
    FOUND,      // uid and inode are the socket's; inode 0: no process holds it
    MISSING,    // the kernel knows no such socket
    UNUSABLE,   // an error or an answer that does not read
};
SocketLookup read_socket_lookup(const void *answer, size_t size, uint32_t sequence, uint32_t address, uint16_t port,
                                uint32_t remote, uint16_t remote_port, uint32_t &uid, uint64_t &inode);
// The connection's socket in the text of one table ("tcp6" form when six):
// the line whose local end is the peer and whose remote end is ours.
PeerOwner find_socket_owner(const std::string &table, bool six, uint32_t peer_address, uint16_t peer_port,
                            uint32_t our_address, uint16_t our_port, uint32_t &uid);
// The account the process runs as.
uint32_t process_user_id();

// A stream socket of the Unix family with message boundaries, bound to a path
// and listening. A path already bound by a live listener is refused; a stale
// one is replaced. The file gets mode 0600.
int local_listener_create(const std::string &path, int backlog);
// A pending connection as a non-blocking socket; -1 when none.
int local_accept(int handle);
// Sends one message; partial messages do not exist on this kind of socket.
long local_send_message(int handle, const void *data, size_t size);

} // namespace vko::platform
