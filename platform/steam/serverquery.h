#pragma once

// The game server's answers to the public server-query protocol: info,
// rules and players, each in one datagram. Rules and players go only to a
// source that echoes the challenge last handed to it, and answers are
// rate-limited per source address and in all, so that forged sources cannot
// turn the server into an amplifier.

#include "platform/steam/queryprotocol.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vko::platform::steam {

struct ServerState;

class QueryResponder {
public:
    static constexpr size_t MAX_ANSWER = query::MAX_DATAGRAM;
    static constexpr int MAX_DATAGRAMS_PER_PUMP = 64;
    static constexpr int ANSWERS_PER_ADDRESS_PER_SECOND = 20;
    static constexpr int ANSWERS_PER_SECOND = 1000;

    // The answer to one request from the source, empty when none is due
    // (malformed, unknown kind, or over a limit). now_ns is monotonic time.
    std::vector<uint8_t> answer(const uint8_t *data, size_t size, uint32_t address, uint16_t port,
                                const ServerState &state, int64_t now_ns);
    // Reads at most MAX_DATAGRAMS_PER_PUMP datagrams of the non-blocking
    // socket and sends their answers.
    void pump(int socket, const ServerState &state, int64_t now_ns);

    // Requests dropped by the limits since the start.
    uint64_t dropped() const { return _dropped; }
    // The drops not yet reported, at most once a minute; 0 when nothing is due.
    uint64_t take_drop_report(int64_t now_ns);

private:
    bool admit(uint32_t address, int64_t now_ns);
    // Derived from the source and a secret of the run: nothing to store per
    // source, and the same number until the process ends.
    uint32_t challenge_for(uint32_t address, uint16_t port) const;

    uint64_t _secret = 0;
    std::map<uint32_t, int> _per_address;   // answers in the current second
    int64_t _second_start = 0;
    int _answers_this_second = 0;
    uint64_t _dropped = 0;
    uint64_t _reported = 0;
    int64_t _last_report = 0;
};

} // namespace vko::platform::steam
