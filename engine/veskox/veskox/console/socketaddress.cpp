/*
 * Converts IPv4 addresses and ports to and from text, and lists the machine's own addresses. Both
 * readers split the text with the same helper and shift four bytes together, the first piece
 * ending up on top. The strict reader accepts digits only and its callers raise an error, while
 * the lenient one reads each piece like atoi and answers false. Results are handed over only once
 * the whole text has passed.
 */
#include "veskox/console/socketaddress.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/sockets.h"

#include <sstream>

namespace vko {

namespace {

// A decimal number of 1 to max_digits digits, nothing else; no sign, no
// blanks, no empty piece.
bool parse_decimal(const std::string &text, size_t max_digits, uint32_t limit, uint32_t &out)
{
    // The length check also prevents overflow: callers allow at most 5 digits, so value stays
    // within 99999. Leading zeros count as digits, so "004" passes and "0004" does not.
    if (text.empty() || text.size() > max_digits)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > limit)
        return false;
    out = value;
    return true;
}

// Pieces between separators, empty ones kept.
std::vector<std::string> pieces(const std::string &text, char separator)
{
    // Starting with one empty piece means "" gives one piece and "1.2.3.4." gives five, the last
    // one empty.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == separator)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool parse_address(const std::string &text, uint32_t &out)
{
    const std::vector<std::string> parts = pieces(text, '.');
    if (parts.size() != 4)
        return false;
    uint32_t address = 0;
    for (const std::string &part : parts) {
        uint32_t byte = 0;
        if (!parse_decimal(part, 3, 255, byte))
            return false;
        address = (address << 8) | byte;
    }
    out = address;
    return true;
}

// The piece read as atoi reads it (blanks, a sign, leading digits; none
// giving 0), kept when it lies in 0..limit. Stops counting past the limit so
// that a long run of digits cannot overflow.
bool parse_leading_digits(const std::string &text, uint32_t limit, uint32_t &out)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    // Only one sign is taken; in "+-5" the digit loop stops at the minus and the piece reads as 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checking after every digit keeps value at or below limit before the next step, so with
        // 255 it never exceeds 2559.
        if (value > limit)
            return false;
    }
    // "-0" passes as 0, while "-1" is refused.
    if (negative && value != 0)
        return false;
    out = value;
    return true;
}

} // namespace

bool IPAddress::from_string(const std::string &text, IPAddress &address)
{
    const std::vector<std::string> parts = pieces(text, '.');
    if (parts.size() != 4)
        return false;
    uint32_t value = 0;
    for (const std::string &part : parts) {
        uint32_t byte = 0;
        if (!parse_leading_digits(part, 255, byte))
            return false;
        value = (value << 8) | byte;
    }
    address = IPAddress(value);
    return true;
}

IPAddress IPAddress::from_string(const std::string &text)
{
    uint32_t address = 0;
    if (!parse_address(text, address))
        throw ErrorWithCStack("invalid ip address (" + text + ")");
    return IPAddress(address);
}

std::string IPAddress::to_string() const
{
    std::ostringstream out;
    out << (_address >> 24) << '.' << ((_address >> 16) & 0xFF) << '.' << ((_address >> 8) & 0xFF) << '.'
        << (_address & 0xFF);
    return out.str();
}

SocketAddress SocketAddress::from_string(const std::string &text)
{
    const std::vector<std::string> parts = pieces(text, ':');
    uint32_t address = 0;
    uint32_t port = 0;
    if (parts.size() != 2 || !parse_address(parts[0], address) || !parse_decimal(parts[1], 5, 65535, port))
        throw ErrorWithCStack("invalid address or port (" + text + ")");
    return SocketAddress(IPAddress(address), static_cast<int32_t>(port));
}

// The port is printed unchecked, so -5 gives a text that from_string refuses.
std::string SocketAddress::to_string() const { return _address.to_string() + ":" + std::to_string(_port); }

std::vector<LocalIPAddress> local_ip_addresses()
{
    std::vector<LocalIPAddress> out;
    std::vector<platform::InterfaceAddress> found;
    if (!platform::interface_addresses(found)) {
        WRN << "[Network] GetIpAddrTable() failed.\n" << std::flush;
        return out;
    }
    for (const platform::InterfaceAddress &entry : found) {
        if (entry.address == 0x7F000001u || entry.address == 0)
            continue;
        out.push_back({entry.address, entry.mask, ~entry.mask | entry.address});
    }
    return out;
}

} // namespace vko
