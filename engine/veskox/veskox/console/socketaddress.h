#pragma once

// IPv4 addresses and socket addresses in host byte order, with their text
// forms, and the machine's own addresses.

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class IPAddress {
public:
    IPAddress() = default;
    explicit IPAddress(uint32_t address) : _address(address) {}

    // Exactly "a.b.c.d", each a decimal number of at most three digits up to
    // 255; anything else raises "invalid ip address (text)".
    static IPAddress from_string(const std::string &text);
    // The forgiving reader of addresses from scripts: exactly four pieces
    // split at "." (empty ones count), each read like atoi (leading digits,
    // none giving 0) and at most 255. False leaves the address untouched.
    static bool from_string(const std::string &text, IPAddress &address);
    std::string to_string() const;

    uint32_t value() const { return _address; }
    bool operator==(const IPAddress &other) const { return _address == other._address; }

private:
    uint32_t _address = 0;   // first number of the dotted form in bits 24-31
};

class SocketAddress {
public:
    SocketAddress() = default;
    SocketAddress(IPAddress address, int32_t port) : _address(address), _port(port) {}

    // Exactly "a.b.c.d:port" with a port of 0 to 65535 in decimal; anything
    // else raises "invalid address or port (text)".
    static SocketAddress from_string(const std::string &text);
    std::string to_string() const;

    IPAddress address() const { return _address; }
    int32_t port() const { return _port; }
    bool operator==(const SocketAddress &other) const { return _address == other._address && _port == other._port; }

private:
    IPAddress _address;
    int32_t _port = 0;
};

struct LocalIPAddress {
    uint32_t address;
    uint32_t subnet_mask;
    uint32_t broadcast;
};

// Every IPv4 address of the machine except 127.0.0.1 and 0.0.0.0. When the
// list cannot be read, a line goes to WRN and the list is empty.
std::vector<LocalIPAddress> local_ip_addresses();

} // namespace vko
