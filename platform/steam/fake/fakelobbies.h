#pragma once

// What the fake client backend keeps of lobby searches and chat: the
// filters a list request carried and the chat entries sent in lobbies.

#include <cstdint>
#include <string>
#include <vector>

namespace vko::platform::steam {

// A text or a number filter with the platform's comparison (-2 to 3).
struct FakeLobbyFilter {
    std::string key, value;
    int comparison = 0;
    bool number = false;
};

// One list request and the filters sent with it; -1 where none was sent.
struct FakeLobbyQuery {
    std::vector<FakeLobbyFilter> filters;
    int slots = -1, distance = -1, count = -1;
};

struct FakeChatEntry {
    uint64_t lobby = 0, user = 0;
    std::string bytes;
};

// The id the n-th lobby created (from 1) gets.
uint64_t created_lobby_id(int n);

} // namespace vko::platform::steam
