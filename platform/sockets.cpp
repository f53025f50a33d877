/*
 * Wraps IPv4 and Unix socket calls and works out which local account holds the far end of an
 * accepted TCP connection. Many wrappers pass their result through record, which keeps errno in a
 * thread-local variable that socket_last_error returns; a few helpers leave that variable alone.
 * socket_peer_owner first rules out dead and remote peers, then sends a netlink query through
 * look_up_socket, whose answer read_socket_lookup checks, and turns to the /proc tables through
 * owner_from_tables when the query settles nothing. Addresses and ports are in host byte order for
 * callers and are converted around the system calls.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vko::platform {

namespace {

thread_local int last_error = 0;

// The argument is the finished system call, so errno is read before anything else can change it.
// Success sets last_error to 0, so an old failure does not linger after a later call that worked.
template <class T> T record(T result)
{
    last_error = result < 0 ? errno : 0;
    return result;
}

bool record_bool(int result) { return record(result) == 0; }

sockaddr_in make_address(uint32_t address, uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    in.sin_port = htons(port);
    return in;
}

// Fails through errno and leaves last_error to the caller. The path must leave room for its
// closing zero byte: with the 108 bytes of sun_path on Linux, 107 characters fit and 108 are
// refused. An empty path gets the same error, since a name starting with a zero byte would mean an
// abstract socket and no file.
bool make_local_address(const std::string &path, sockaddr_un &out)
{
    out = sockaddr_un{};
    out.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(out.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

int socket_create(bool stream)
{
    return record(socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
}

bool socket_close(int handle) { return record_bool(close(handle)); }

bool socket_set_blocking(int handle, bool blocking)
{
    // The present flags are read first because F_SETFL replaces the whole set, and only O_NONBLOCK
    // may change.
    int flags = record(fcntl(handle, F_GETFL));
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return record_bool(fcntl(handle, F_SETFL, flags));
}

bool socket_set_reuse_address(int handle)
{
    int on = 1;
    return record_bool(setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
}

bool socket_set_broadcast(int handle)
{
    int on = 1;
    return record_bool(setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)));
}

bool socket_bind(int handle, uint32_t address, uint16_t port)
{
    sockaddr_in in = make_address(address, port);
    return record_bool(bind(handle, reinterpret_cast<sockaddr *>(&in), sizeof(in)));
}

bool socket_listen(int handle, int backlog) { return record_bool(listen(handle, backlog)); }

// address and port are written only on success. The new socket is close-on-exec but blocking,
// since Linux does not pass O_NONBLOCK on from the listener.
int socket_accept(int handle, uint32_t &address, uint16_t &port)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    int accepted = record(accept4(handle, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC));
    if (accepted < 0)
        return -1;
    if (length != sizeof(sockaddr_in) || peer.ss_family != AF_INET) {
        // accept4 succeeded and record has set the error to 0, so the refusal must store its own
        // error for the caller to see why it got -1.
        close(accepted);
        last_error = EFAULT;
        return -1;
    }
    const sockaddr_in &in = reinterpret_cast<const sockaddr_in &>(peer);
    address = ntohl(in.sin_addr.s_addr);
    port = ntohs(in.sin_port);
    return accepted;
}

// On a non-blocking socket a connect under way returns false with EINPROGRESS; the caller then
// waits for the socket to become writable and asks socket_connect_result.
bool socket_connect(int handle, uint32_t address, uint16_t port)
{
    sockaddr_in in = make_address(address, port);
    return record_bool(connect(handle, reinterpret_cast<sockaddr *>(&in), sizeof(in)));
}

int socket_connect_result(int handle)
{
    // The zero timeout makes poll only look. Its answer has to come first: while the connect is
    // under way SO_ERROR is 0 too and would pass for success.
    pollfd fd{handle, POLLOUT, 0};
    const int ready = record(poll(&fd, 1, 0));
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it, so a failure must be taken from this call; asking again
    // would find 0.
    if (!record_bool(getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length)))
        return -1;
    last_error = error;   // the connect's own outcome, not the poll's
    return error == 0 ? 1 : -1;
}

bool socket_local_address(int handle, uint32_t &address, uint16_t &port)
{
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    if (!record_bool(getsockname(handle, reinterpret_cast<sockaddr *>(&in), &length)))
        return false;
    address = ntohl(in.sin_addr.s_addr);
    port = ntohs(in.sin_port);
    return true;
}

long socket_send(int handle, const void *data, size_t size)
{
    return record(static_cast<long>(send(handle, data, size, MSG_NOSIGNAL)));
}

// On a stream, 0 means that the peer closed its sending side; it counts as success, so last_error
// becomes 0.
long socket_receive(int handle, void *buffer, size_t size)
{
    return record(static_cast<long>(recv(handle, buffer, size, 0)));
}

long socket_send_to(int handle, const void *data, size_t size, uint32_t address, uint16_t port)
{
    sockaddr_in to = make_address(address, port);
    return record(static_cast<long>(
        sendto(handle, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof(to))));
}

long socket_receive_from(int handle, void *buffer, size_t size, uint32_t &address, uint16_t &port)
{
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const long got = record(static_cast<long>(recvfrom(handle, buffer, size, 0, reinterpret_cast<sockaddr *>(&from), &length)));
    if (got >= 0) {
        address = ntohl(from.sin_addr.s_addr);
        port = ntohs(from.sin_port);
    }
    return got;
}

bool socket_has_input(int handle)
{
    int waiting = 0;
    return ioctl(handle, FIONREAD, &waiting) == 0 && waiting > 0;
}

int socket_last_error() { return last_error; }

bool socket_error_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool socket_error_in_progress(int error) { return error == EINPROGRESS; }

bool socket_error_refused(int error) { return error == ECONNREFUSED; }

bool socket_wait_readable(int handle, long long timeout_us)
{
    pollfd fd{handle, POLLIN, 0};
    // Microseconds are cut down to milliseconds, so 999 only looks and 2500 waits 2 ms. A signal
    // or an error gives false like a timeout, and last_error does not change.
    return poll(&fd, 1, static_cast<int>(timeout_us / 1000)) > 0;
}

bool socket_wait(std::vector<SocketReadiness> &sockets, long long timeout_us)
{
    // poll rather than select: descriptors above FD_SETSIZE are common on a
    // busy server and would overrun select's fixed sets.
    std::vector<pollfd> fds(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        fds[i].fd = sockets[i].handle;
        fds[i].events = static_cast<short>((sockets[i].read ? POLLIN : 0) | (sockets[i].write ? POLLOUT : 0) |
                                           (sockets[i].error ? POLLPRI : 0));
    }
    // -1 is poll's wait without limit. Other times are rounded up, so 1 us waits 1 ms instead of
    // spinning with 0, and 1001 us waits 2 ms. The cap of 2000000000 ms is tested first, which
    // keeps both the addition and the conversion to int from overflowing.
    int timeout_ms = -1;
    if (timeout_us >= 0)
        timeout_ms = timeout_us > 2000000000LL * 1000 ? 2000000000 : static_cast<int>((timeout_us + 999) / 1000);
    int result;
    do {
        result = poll(fds.data(), fds.size(), timeout_ms);
    } while (result < 0 && errno == EINTR);
    if (record(result) < 0)
        return false;
    // The request flags are overwritten with the results, so a caller must set them again before
    // the next wait. When poll fails they stay as they were. poll reports POLLERR and POLLHUP
    // unasked, hence each result is also tied to its request.
    for (size_t i = 0; i < sockets.size(); ++i) {
        const short r = fds[i].revents;
        // A closed or failed peer reads as ready, as select reports it.
        sockets[i].read = sockets[i].read && (r & (POLLIN | POLLHUP | POLLERR));
        sockets[i].write = sockets[i].write && (r & (POLLOUT | POLLERR));
        sockets[i].error = sockets[i].error && (r & (POLLPRI | POLLERR));
    }
    return true;
}

bool interface_addresses(std::vector<InterfaceAddress> &out)
{
    out.clear();
    ifaddrs *list = nullptr;
    if (record(getifaddrs(&list)) != 0)
        return false;
    // An interface entry may have no address at all, shown by a null ifa_addr. Where the netmask
    // is absent the mask stays 0.
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceAddress a{};
        a.address = ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
        if (entry->ifa_netmask)
            a.mask = ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr);
        out.push_back(a);
    }
    freeifaddrs(list);
    return true;
}

namespace {

// One end of a table line, "0100007F:1F6D" (tcp) or 32 hex digits, a colon
// and the port (tcp6). Addresses are printed word by word as the kernel holds
// them, in network order; a tcp6 entry counts when it maps an IPv4 address.
bool parse_table_end(const std::string &text, bool six, uint32_t &address, uint16_t &port)
{
    const size_t colon = text.find(':');
    // A tcp end is 13 characters long with the colon at 8, a tcp6 end 37 with the colon at 32. A
    // missing colon gives npos and fails the first test. With the lengths fixed, a port cut to
    // three digits is refused instead of read as a smaller number.
    if (colon != (six ? 32u : 8u) || text.size() != colon + 5)
        return false;
    uint32_t words[4] = {};
    for (size_t w = 0; w < colon / 8; ++w) {
        char *end = nullptr;
        const std::string hex = text.substr(w * 8, 8);
        words[w] = static_cast<uint32_t>(std::strtoul(hex.c_str(), &end, 16));
        if (*end != '\0')
            return false;
    }
    char *end = nullptr;
    port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, &end, 16));
    if (*end != '\0')
        return false;
    // On a little-endian machine 0100007F reads as 0x0100007F, and ntohl turns it into 0x7F000001.
    // The port is printed in host order already, so 1F6D is simply 8045.
    if (!six) {
        address = ntohl(words[0]);
        return true;
    }
    address = ntohl(words[3]);
    return words[0] == 0 && words[1] == 0 && ntohl(words[2]) == 0xFFFFu;
}

bool read_file(const char *path, std::string &out)
{
    std::ifstream file(path);
    if (!file)
        return false;
    std::ostringstream text;
    // Files under /proc report a size of 0, so the text is read to its end and not by size.
    text << file.rdbuf();
    out = text.str();
    return true;
}

bool is_local_address(uint32_t address)
{
    if ((address >> 24) == 127)
        return true;
    std::vector<InterfaceAddress> interfaces;
    interface_addresses(interfaces);
    for (const InterfaceAddress &entry : interfaces) {
        if (entry.address == address)
            return true;
    }
    return false;
}

} // namespace

// Each line shows a socket from its own side, so our own socket's line has the two ends swapped
// and does not match. uid is written only for FOUND. Lines that do not parse are skipped, and the
// first match decides.
PeerOwner find_socket_owner(const std::string &table, bool six, uint32_t peer_address, uint16_t peer_port,
                            uint32_t our_address, uint16_t our_port, uint32_t &uid)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);   // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long owner = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >>
              inode))
            continue;
        uint32_t local_address = 0, remote_address = 0;
        uint16_t local_port = 0, remote_port = 0;
        if (!parse_table_end(local, six, local_address, local_port) ||
            !parse_table_end(remote, six, remote_address, remote_port))
            continue;
        if (local_address != peer_address || local_port != peer_port || remote_address != our_address ||
            remote_port != our_port)
            continue;
        // A socket no process holds (closing, or waiting out its time) shows
        // inode 0 and uid 0: it speaks for nobody.
        if (inode == 0)
            return PeerOwner::GONE;
        uid = static_cast<uint32_t>(owner);
        return PeerOwner::FOUND;
    }
    return PeerOwner::GONE;
}

namespace {

// An end of a diagnostics message: a plain IPv4 socket names its address in
// the first word, a dual-stack one as the mapped IPv6 address.
bool same_end(uint8_t family, const uint32_t (&words)[4], uint16_t wire_port, uint32_t address, uint16_t port)
{
    if (ntohs(wire_port) != port)
        return false;
    // The words arrive in network order. An AF_INET6 end matches only as 0, 0, FFFF and the
    // address, so a native IPv6 peer cannot equal an IPv4 one.
    if (family == AF_INET)
        return ntohl(words[0]) == address;
    return family == AF_INET6 && words[0] == 0 && words[1] == 0 && ntohl(words[2]) == 0xFFFFu &&
           ntohl(words[3]) == address;
}

SocketLookup look_up_socket(uint32_t address, uint16_t port, uint32_t remote, uint16_t remote_port, uint32_t &uid,
                            uint64_t &inode)
{
    const int query = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (query < 0)
        return SocketLookup::UNUSABLE;
    // Shared by all threads, hence atomic; the number lets read_socket_lookup refuse an answer to
    // another query.
    static std::atomic<uint32_t> sequence{0};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;   // no dump: the one socket of these ends
    message.header.nlmsg_seq = ++sequence;
    // The IPv4 query also finds a dual-stack socket connected to a mapped address.
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // src is the own end of the socket looked for and dst its other end. To find the peer's socket
    // the caller therefore passes the peer's address first.
    message.request.id.idiag_src[0] = htonl(address);
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_dst[0] = htonl(remote);
    message.request.id.idiag_dport = htons(remote_port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // The kernel answers while it takes the request; the wait only bounds a
    // kernel that would not.
    timeval limit{0, 100 * 1000};
    setsockopt(query, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SocketLookup answer = SocketLookup::UNUSABLE;
    alignas(nlmsghdr) char reply[4096];
    if (sendto(query, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        ssize_t got;
        do {
            got = recv(query, reply, sizeof(reply), 0);
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            answer = read_socket_lookup(reply, static_cast<size_t>(got), message.header.nlmsg_seq, address, port,
                                        remote, remote_port, uid, inode);
    }
    close(query);
    return answer;
}

PeerOwner owner_from_tables(uint32_t peer_address, uint16_t peer_port, uint32_t our_address, uint16_t our_port,
                            uint32_t &uid)
{
    bool readable = false;
    // A dual-stack socket with an IPv4 peer is listed in tcp6, so finding no match in tcp settles
    // nothing and both tables are tried. GONE needs at least one table read; when neither opens
    // the answer is UNKNOWN, so that an unreadable /proc does not pass for a closed peer.
    for (const bool six : {false, true}) {
        std::string table;
        if (!read_file(six ? "/proc/net/tcp6" : "/proc/net/tcp", table))
            continue;
        readable = true;
        if (find_socket_owner(table, six, peer_address, peer_port, our_address, our_port, uid) == PeerOwner::FOUND)
            return PeerOwner::FOUND;
    }
    return readable ? PeerOwner::GONE : PeerOwner::UNKNOWN;
}

} // namespace

SocketLookup read_socket_lookup(const void *answer, size_t size, uint32_t sequence, uint32_t address, uint16_t port,
                                uint32_t remote, uint16_t remote_port, uint32_t &uid, uint64_t &inode)
{
    // Copied out field by field: the bytes need not be aligned.
    nlmsghdr header{};
    // The size is checked before the header is copied, and nlmsg_len against the size before the
    // body is touched: 87 bytes of an 88-byte message are UNUSABLE.
    if (size < NLMSG_HDRLEN)
        return SocketLookup::UNUSABLE;
    std::memcpy(&header, answer, sizeof(header));
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size || header.nlmsg_seq != sequence)
        return SocketLookup::UNUSABLE;
    const char *body = static_cast<const char *>(answer) + NLMSG_HDRLEN;
    const size_t length = header.nlmsg_len - NLMSG_HDRLEN;
    if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (length < sizeof(error))
            return SocketLookup::UNUSABLE;
        std::memcpy(&error, body, sizeof(error));
        // The kernel sends the errno negated. Only ENOENT says something of the socket; a refusal
        // such as EPERM says that the query does not work here.
        return error.error == -ENOENT ? SocketLookup::MISSING : SocketLookup::UNUSABLE;
    }
    inet_diag_msg found{};
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || length < sizeof(found))
        return SocketLookup::UNUSABLE;
    std::memcpy(&found, body, sizeof(found));
    // uid and inode are still untouched at this point, so a listener's owner is not handed out as
    // the peer's.
    if (!same_end(found.idiag_family, found.id.idiag_src, found.id.idiag_sport, address, port) ||
        !same_end(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport, remote, remote_port))
        return SocketLookup::MISSING;
    uid = found.idiag_uid;
    inode = found.idiag_inode;
    return SocketLookup::FOUND;
}

PeerOwner socket_peer_owner(int handle, uint32_t &uid)
{
    sockaddr_in ours{}, peer{};
    socklen_t ours_length = sizeof(ours), peer_length = sizeof(peer);
    if (getsockname(handle, reinterpret_cast<sockaddr *>(&ours), &ours_length) != 0 ||
        getpeername(handle, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0)
        return PeerOwner::GONE;
    if (ours.sin_family != AF_INET || peer.sin_family != AF_INET)
        return PeerOwner::UNKNOWN;
    // A connection reset before it was taken costs no look-up: storms of
    // them are the common case worth being quick for.
    char byte = 0;
    // MSG_PEEK leaves the byte for the real reader. Data, no data yet and an orderly end all go on
    // to the look-up; other errors, such as ECONNRESET, end it here.
    if (recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return PeerOwner::GONE;
    const uint32_t peer_address = ntohl(peer.sin_addr.s_addr), our_address = ntohl(ours.sin_addr.s_addr);
    const uint16_t peer_port = ntohs(peer.sin_port), our_port = ntohs(ours.sin_port);
    if (!is_local_address(peer_address))
        return PeerOwner::NOT_LOCAL;
    uint32_t owner = 0, ignored = 0;
    uint64_t inode = 0;
    switch (look_up_socket(peer_address, peer_port, our_address, our_port, owner, inode)) {
    case SocketLookup::FOUND:
        // Closing, or waiting out its time: a socket no process holds
        // speaks for nobody.
        if (inode == 0)
            return PeerOwner::GONE;
        uid = owner;
        return PeerOwner::FOUND;
    case SocketLookup::MISSING:
        // The kernel's "no such socket" is also its answer where the TCP
        // diagnostics are not built in; our own end, which exists, tells
        // the two apart.
        if (look_up_socket(our_address, our_port, peer_address, peer_port, ignored, inode) == SocketLookup::FOUND)
            return PeerOwner::GONE;
        break;
    case SocketLookup::UNUSABLE:
        break;
    }
    return owner_from_tables(peer_address, peer_port, our_address, our_port, uid);
}

uint32_t process_user_id() { return static_cast<uint32_t>(geteuid()); }

int local_listener_create(const std::string &path, int backlog)
{
    sockaddr_un address;
    if (!make_local_address(path, address)) {
        last_error = errno;
        return -1;
    }
    int handle = record(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (handle < 0)
        return -1;
    auto fail = [&] {
        const int error = errno;
        close(handle);
        last_error = error;
        return -1;
    };
    if (bind(handle, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno != EADDRINUSE)
            return fail();
        // Someone still answering there keeps the name; a socket file left by
        // a process that ended is replaced.
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // A connection that succeeds proves a listener. The probe has the listener's socket type
        // because a different type would be refused even by a live one.
        const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        if (probe >= 0)
            close(probe);
        // lstat does not follow a symbolic link, so just a socket file itself is replaced; a link
        // or an ordinary file of that name is left alone and the call fails.
        struct stat st{};
        if (live || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            errno = EADDRINUSE;
            return fail();
        }
        if (unlink(path.c_str()) != 0 || bind(handle, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            return fail();
    }
    // The directory is the user's own (0700), so nobody reaches the file
    // before its mode is narrowed.
    if (chmod(path.c_str(), 0600) != 0 || listen(handle, backlog) != 0) {
        // unlink may change errno; without the copy its result could hide the failure of chmod or
        // listen. The file goes too, since this call has bound it.
        const int error = errno;
        unlink(path.c_str());
        errno = error;
        return fail();
    }
    last_error = 0;
    return handle;
}

int local_accept(int handle)
{
    return record(accept4(handle, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

long local_send_message(int handle, const void *data, size_t size)
{
    // With MSG_DONTWAIT a full queue gives -1 and an error that socket_error_would_block accepts,
    // so a slow reader does not hold up the caller.
    return record(static_cast<long>(send(handle, data, size, MSG_NOSIGNAL | MSG_DONTWAIT)));
}

} // namespace vko::platform
