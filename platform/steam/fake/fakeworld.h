#pragma once

// The in-memory world the fake client backend answers from: the local user,
// the application, friends, lobbies, statistics, the outcome of calls and
// the events that arrive at given pumps. Read from an XML file whose root
// holds one element per record:
//
//     <world app_id="480" overlay_enabled="true">
//       <user id="..." name="me" logged_on="true" language="english"
//             languages="english,german" low_violence="false"/>
//       <friend id="..." name="ann" state="1" game_app="480" lobby="..."/>
//       <lobby id="..." owner="..." type="public" member_limit="4">
//         <member id="..." name="ann"><data key="team" value="red"/></member>
//         <data key="mode" value="ctf"/>
//         <server ip="10.0.0.1" port="27015" id="..."/>
//       </lobby>
//       <stat name="kills" value="3"/>  <achievement name="win" achieved="true"/>
//       <leaderboard name="best"><entry user="..." name="ann" score="10"/></leaderboard>
//       <call name="RequestCurrentStats" result="2" io_failure="true"/>
//       <event pump="5" callback="331" active="1"/>
//     </world>
//
// Statistics and achievements are the local user's, or another user's with
// user="..."; an achievement may carry progress="3" max_progress="10" (what
// its store reports) and <data key="name" value="..."/> display attributes.
// The root's current_players answers the count of players. A leaderboard's
// rows rank in the order given; their names are the users' persona names.
// A call with refused="true" answers the call handle 0. <warning text="..."/>
// is a warning of the client, told to its hook at the first pump.
//
// Ids are the platform's signed decimal texts. A friend's game is
// "game_app" (an application id) or a raw "game_id" (signed, as ids are).
// Events name their callback id and its fields: 331 active; 332 server,
// password; 333 lobby, friend; 505 lobby, member (the lobby when missing),
// success (1 when missing), and a key with its value that the update writes
// into the lobby's or the member's data first (an empty value deletes it);
// 506 lobby, user, by (the user when missing), change (the state flags) and
// the name of a user who enters; 507 lobby, user, text (the message, whose
// chat entry the fake keeps); 512 lobby, admin, disconnect. The world's
// lobby changes with them: a user who enters becomes a member, one who
// leaves is no longer one, and when the owner leaves, the first remaining
// member owns the lobby.
//
// The n-th lobby the local user creates (from 1) gets the id of account
// 1000 + n, instance flag lobby, type chat, universe 1.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vko {
class XMLNode;
}

namespace vko::platform::steam {

using TextMap = std::map<std::string, std::string>;

struct FakeUser {
    uint64_t id = 0;
    std::string name;
    bool logged_on = true;
    std::string language, languages;
    bool low_violence = false;
};

struct FakeFriend {
    uint64_t id = 0;
    std::string name;
    int state = 0;
    bool playing = false;   // with a game id
    uint64_t game_id = 0;
    uint64_t lobby = 0;
};

struct FakeMember {
    uint64_t id = 0;
    std::string name;
    TextMap data;
};

struct FakeLobby {
    uint64_t id = 0;
    uint64_t owner = 0;
    std::string type;
    int member_limit = 0;
    std::vector<FakeMember> members;
    TextMap data;
    bool has_server = false;
    uint32_t server_ip = 0;
    uint16_t server_port = 0;
    uint64_t server_id = 0;
};

struct FakeStat {
    std::string name, value;
    uint64_t user = 0;   // 0: the local user
};

struct FakeAchievement {
    std::string name;
    bool achieved = false;
    uint64_t user = 0;   // 0: the local user
    uint32_t progress = 0, max_progress = 0;
    TextMap attributes;
};

struct FakeLeaderboardEntry {
    uint64_t user = 0;
    int score = 0;
    std::string name;
};

struct FakeLeaderboard {
    std::string name;
    std::vector<FakeLeaderboardEntry> entries;
};

// What an asynchronous call of that name answers: its result code (1, the
// platform's "OK", unless the world says otherwise) and I/O failure.
struct FakeCallOutcome {
    int result = 1;
    bool io_failure = false;
    bool refused = false;   // no call is made: the handle is 0
};

// A callback delivered with these bytes at the pump of that number (the
// first pump after the world is installed is 1).
struct FakeEvent {
    int pump = 0;
    int callback = 0;
    std::vector<uint8_t> data;
    std::string name, text;   // 506: who enters; 507: the message
    std::string key, value;   // 505: what the update writes, when key is set
};

struct FakeWorld {
    uint32_t app_id = 0;
    bool overlay_enabled = true;
    int current_players = 0;
    FakeUser user;
    std::vector<FakeFriend> friends;
    std::vector<FakeLobby> lobbies;
    std::vector<FakeStat> stats;
    std::vector<FakeAchievement> achievements;
    std::vector<FakeLeaderboard> leaderboards;
    std::map<std::string, FakeCallOutcome> calls;
    std::vector<FakeEvent> events;
    std::vector<std::string> warnings;
};

// Raised for a world file that cannot be read; the text names the file and
// the line.
class FakeWorldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

FakeWorld read_fake_world(const XMLNode &root);
FakeWorld load_fake_world(const std::string &path);

} // namespace vko::platform::steam
