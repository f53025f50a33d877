#pragma once

// Creating and joining platform lobbies for scripts: Steam:create_lobby and
// Steam:join_lobby each hand their request to a handler that runs one at a
// time, names the platform's result and gives the script function a new
// lobby handler on success. Also the lobby types' names and the lobby-id
// test that the lobby handler shares.

#include "platform/steam/steam_lobbies.h"

#include "veskox/script/scriptref.h"

#include <cstdint>
#include <string>

struct lua_State;

namespace qrn {

// Type 1 "friend", 3 "invisible", every other (private 0 too) "public".
const char *lobby_type_name(int32_t type);
// Case-blind: "friend" 1, "invisible" 3, any other text public (2).
int32_t lobby_type_from_name(const std::string &name);
// The names of a creation's result code and an entry's response; an I/O
// failure is "iofailure" whatever the code.
const char *lobby_created_result_name(int code, bool io_failure);
const char *lobby_enter_result_name(uint32_t response, bool io_failure);
// A valid chat id that carries the lobby flag.
bool is_lobby_id(uint64_t id);

class SteamLobbyCreationHandler {
public:
    // Steam:create_lobby(f[, member limit[, type name]]) from index first.
    bool create_lobby(lua_State *L, int first);
    bool activate();
    void on_lobby_created_cb(LobbyCreated_t *result, bool io_failure);

private:
    // Idle, with the default type and member limit.
    void reset();

    bool _active = false;
    int32_t _lobby_type = k_ELobbyTypePublic;
    int32_t _member_limit = -1;   // not given: 10
    CCallResult<SteamLobbyCreationHandler, LobbyCreated_t> _created;
    vko::ScriptRef _function;
};

class SteamLobbyJoinHandler {
public:
    // Steam:join_lobby(id, f) from index first.
    bool join_lobby(lua_State *L, int first);
    // A lobby id is kept; anything else leaves the one kept before.
    void set_lobby(uint64_t lobby);
    bool activate();
    void on_lobby_entered_callback(LobbyEnter_t *result, bool io_failure);

private:
    uint64_t _lobby = 0;
    bool _valid = false;
    bool _active = false;
    CCallResult<SteamLobbyJoinHandler, LobbyEnter_t> _entered;
    vko::ScriptRef _function;
};

} // namespace qrn
