#pragma once

// Reads one answer datagram of the server-query protocol as the browsing
// client receives it from a peer. Every length is checked against the
// datagram: a text must end inside it, a count must be met, and an answer
// that breaks either is no answer at all. Texts are cut to their fields.

#include "platform/steam/matchmakingservers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vko::platform::steam {

struct QueryPlayer {
    std::string name;
    int score = 0;
    float seconds = 0.0f;
};

struct QueryAnswer {
    enum Kind { NONE, CHALLENGE, INFO, RULES, PLAYERS } kind = NONE;
    uint32_t challenge = 0;
    // Of an info answer: what it describes; the address and ping are the
    // receiver's to fill. The connection port is 0 when the answer has none.
    gameserveritem_t item{};
    std::string version;
    std::vector<std::pair<std::string, std::string>> rules;
    std::vector<QueryPlayer> players;
};

// False, and an answer of kind NONE, for anything malformed or unknown.
bool read_query_answer(const uint8_t *data, size_t size, QueryAnswer &out);

} // namespace vko::platform::steam
