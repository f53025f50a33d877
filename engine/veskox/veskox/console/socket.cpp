/*
 * Wraps the platform socket calls in a copyable object whose copies share one counted record
 * holding the handle. The platform handle is closed when the last sharing copy lets go, whether by
 * close(), assignment or destruction. Operations check for a usable handle first and report
 * failure without reaching the platform when there is none. Failures carry no reason with them, so
 * a caller asks the static error helpers, which read the platform's last error. A separate count
 * of library users is kept under its own lock.
 */
#include "veskox/console/socket.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/sockets.h"
#include "platform/system.h"

#include <string>

namespace vko {

namespace {

// Kept for good: sockets may be closed by static destructors.
CriticalSection &library_lock()
{
    static CriticalSection *lock = new CriticalSection;
    return *lock;
}

// Read and changed only while library_lock() is held.
int library_uses = 0;

// Applies to each list given to select() on its own, so one call may wait on up to 192 entries.
constexpr size_t MAX_SELECT_SOCKETS = 64;

} // namespace

// BSD sockets need no start-up; the count is kept so that every user gives
// back what it took.
SocketLibrary::SocketLibrary()
{
    ScopedCriticalSection lock(library_lock());
    ++library_uses;
}

int SocketLibrary::use_count()
{
    ScopedCriticalSection lock(library_lock());
    return library_uses;
}

void Socket::release_library()
{
    ScopedCriticalSection lock(library_lock());
    // A release without a matching use leaves the count at zero instead of making it negative.
    if (library_uses > 0)
        --library_uses;
}

Socket::Socket() : _record(new Record{platform::INVALID_SOCKET_HANDLE, 1}) {}

Socket::Socket(int type) : _record(nullptr)
{
    // The platform call is told only stream or not, so without this check an unknown type would
    // silently become a datagram socket.
    if (type != STREAM && type != DATAGRAM)
        throw ErrorWithCStack("Unsupported socket type " + std::to_string(type));
    const int handle = platform::socket_create(type == STREAM);
    if (handle < 0)
        throw ErrorWithCStack("[Network] Cannot create socket. Error: " + last_error_text());
    _record = new Record{handle, 1};
}

Socket::Socket(const Socket &other) : _record(other._record)
{
    // The source may have been closed already, in which case both sockets hold no record.
    if (_record)
        ++_record->uses;
}

Socket &Socket::operator=(const Socket &other)
{
    // Comparing records covers self-assignment as well as two copies of one socket. Without it, a
    // sole owner assigned to itself would close its handle and end up empty.
    if (_record != other._record) {
        close();
        _record = other._record;
        if (_record)
            ++_record->uses;
    }
    return *this;
}

Socket::~Socket() { close(); }

void Socket::close()
{
    if (!_record)
        return;
    // Detaching first makes a second close() do nothing, such as the destructor running after an
    // explicit close.
    Record *record = _record;
    _record = nullptr;
    // With two copies, uses is 2: the first close lowers it to 1 and leaves the handle open, the
    // second finds 1, deletes the record and closes the handle.
    if (record->uses >= 2) {
        --record->uses;
        return;
    }
    const int handle = record->handle;
    delete record;
    if (handle != platform::INVALID_SOCKET_HANDLE && !platform::socket_close(handle)) {
        try {
            INF << "[Socket] Close socket failed. Error: " << last_error_text() << std::endl;
        } catch (...) {
            // closing runs in destructors; a failed log line must not escape
        }
    }
}

int Socket::handle() const { return _record ? _record->handle : platform::INVALID_SOCKET_HANDLE; }

bool Socket::valid() const { return handle() != platform::INVALID_SOCKET_HANDLE; }

bool Socket::set_blocking(bool blocking) { return valid() && platform::socket_set_blocking(handle(), blocking); }

bool Socket::set_reuse_address() { return valid() && platform::socket_set_reuse_address(handle()); }

// This and the other error helpers read the platform's last error, so ask them straight after the
// failing call, before another socket call can replace it.
bool Socket::would_block() { return platform::socket_error_would_block(platform::socket_last_error()); }

bool Socket::connect_in_progress() { return platform::socket_error_in_progress(platform::socket_last_error()); }

bool Socket::refused() { return platform::socket_error_refused(platform::socket_last_error()); }

std::string Socket::last_error_text() { return platform::error_text(platform::socket_last_error()); }

namespace {

// Guards the casts to uint16_t in bind() and connect(): port 70000 would otherwise wrap to 4464.
// Port 0 is let through.
bool port_in_range(const SocketAddress &address) { return address.port() >= 0 && address.port() <= 65535; }

} // namespace

bool Socket::bind(const SocketAddress &address)
{
    return valid() && port_in_range(address) &&
           platform::socket_bind(handle(), address.address().value(), static_cast<uint16_t>(address.port()));
}

bool Socket::listen(int backlog) { return valid() && platform::socket_listen(handle(), backlog); }

// Failure gives back a socket that is not valid() and leaves peer unchanged.
Socket Socket::accept(SocketAddress &peer)
{
    if (!valid())
        return Socket();
    uint32_t address = 0;
    uint16_t port = 0;
    const int accepted = platform::socket_accept(handle(), address, port);
    if (accepted < 0)
        return Socket();
    peer = SocketAddress(IPAddress(address), port);
    return Socket(new Record{accepted, 1});
}

bool Socket::connect(const SocketAddress &address)
{
    return valid() && port_in_range(address) &&
           platform::socket_connect(handle(), address.address().value(), static_cast<uint16_t>(address.port()));
}

Socket::Connect Socket::connect_result() const
{
    if (!valid())
        return Connect::FAILED;
    const int result = platform::socket_connect_result(handle());
    // The platform result is three-way: positive is connected, zero is still under way, negative
    // is failed.
    return result > 0 ? Connect::CONNECTED : result == 0 ? Connect::UNDER_WAY : Connect::FAILED;
}

bool Socket::local_address(SocketAddress &out) const
{
    uint32_t address = 0;
    uint16_t port = 0;
    if (!valid() || !platform::socket_local_address(handle(), address, port))
        return false;
    out = SocketAddress(IPAddress(address), port);
    return true;
}

platform::PeerOwner Socket::peer_owner(uint32_t &uid) const
{
    return valid() ? platform::socket_peer_owner(handle(), uid) : platform::PeerOwner::GONE;
}

// Without a handle this returns -1 with no platform call made, so the last error then still
// belongs to some earlier operation.
long Socket::send(const void *data, size_t size)
{
    return valid() ? platform::socket_send(handle(), data, size) : -1;
}

long Socket::receive(void *buffer, size_t size)
{
    return valid() ? platform::socket_receive(handle(), buffer, size) : -1;
}

bool Socket::has_input() const { return valid() && platform::socket_has_input(handle()); }

bool Socket::wait_readable(long microseconds) const
{
    return valid() && platform::socket_wait_readable(handle(), microseconds);
}

// On success each given list is cut down to its ready sockets, in their old order. When the wait
// returns false or a list is too long, all lists keep their contents. Null lists are skipped.
bool Socket::select(std::vector<Socket *> *read, std::vector<Socket *> *write, std::vector<Socket *> *error,
                    bool use_timeout, long seconds, long microseconds)
{
    std::vector<Socket *> *lists[3] = {read, write, error};
    std::vector<platform::SocketReadiness> waits;
    for (int kind = 0; kind < 3; ++kind) {
        if (!lists[kind])
            continue;
        if (lists[kind]->size() > MAX_SELECT_SOCKETS)
            throw ErrorWithCStack("Cannot run select on " + std::to_string(lists[kind]->size()) + " sockets.");
        for (Socket *socket : *lists[kind])
            waits.push_back({socket->handle(), kind == 0, kind == 1, kind == 2});
    }
    // Widening before multiplying matters where long has 32 bits, since 3000 seconds is already
    // 3000000000 microseconds. Without a timeout, -1 is passed instead.
    const long long timeout = use_timeout ? static_cast<long long>(seconds) * 1000000 + microseconds : -1;
    if (!platform::socket_wait(waits, timeout))
        return false;
    // Walks waits in the order it was filled, so both loops must skip the same lists. With two
    // read sockets and one write socket, entries 0 and 1 belong to read and entry 2 to write.
    size_t next = 0;
    for (int kind = 0; kind < 3; ++kind) {
        if (!lists[kind])
            continue;
        std::vector<Socket *> ready;
        for (Socket *socket : *lists[kind]) {
            const platform::SocketReadiness &w = waits[next++];
            // The flags that carried the request now hold the result. Any one of them keeps the
            // socket, so a read entry that comes back with only error set stays in the read list.
            if (w.read || w.write || w.error)
                ready.push_back(socket);
        }
        *lists[kind] = std::move(ready);
    }
    return true;
}

} // namespace vko
