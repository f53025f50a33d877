#pragma once

// The game server's answers to the public server-query protocol: info,
// rules and players, each in one datagram, their texts cut to the protocol's
// fields. Rules and players go only to a source that echoes a challenge
// handed to it lately, and answers are rate-limited per source address and
// in all, so that forged sources cannot turn the server into an amplifier.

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
    // A challenge is taken back for at least half this time after it was
    // handed out and never longer: ample for a browser's ask-again round
    // trip and its retries, too short for a challenge seen on the wire to
    // serve a forger for long, as game servers' challenges expire.
    static constexpr int64_t CHALLENGE_LIFETIME_NS = 30'000'000'000;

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
    // Derived from the source, a secret of the run and the half-lifetime
    // it falls in: nothing to store per source.
    uint32_t challenge_for(uint32_t address, uint16_t port, int64_t epoch) const;

    uint64_t _secret = 0;
    std::map<uint32_t, int> _per_address;   // answers in the current second
    int64_t _second_start = 0;
    int _answers_this_second = 0;
    uint64_t _dropped = 0;
    uint64_t _reported = 0;
    int64_t _last_report = 0;
};

} // namespace vko::platform::steam
