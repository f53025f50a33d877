#pragma once

// The local user's platform friends for scripts: each holds the friend's
// id, presence state as text and, when the friend plays this application
// in a lobby, that lobby. SteamUserHandler builds the list; scripts own the
// users it returns, which are deleted when released.

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qrn {
class ScriptSteamUser;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptSteamUser, "ScriptSteamUser", NoScriptBase);
}

namespace qrn {

class ScriptSteamUser final : public vko::ScriptReferenceBase, public vko::ScriptReference<ScriptSteamUser> {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0523;
    VKO_SCRIPT_OBJECT(ScriptSteamUser, push_new_handle)

    explicit ScriptSteamUser(uint64_t user) : _user(user) {}
    void on_last_reference() override { delete this; }

    // "offline", "online", "busy", "away", "snooze"; "invalid" otherwise.
    static const char *state_name(int presence);
    void set_state(const std::string &state) { _state = state; }
    void set_lobby(uint64_t lobby) { _lobby = lobby; }

    uint64_t user() const { return _user; }
    uint64_t lobby() const { return _lobby; }
    std::string id() const;
    std::string name() const;
    const std::string &state() const { return _state; }
    bool invite(const std::string &lobby_text) const;
    std::string text() const;

private:
    uint64_t _user;
    uint64_t _lobby = 0;
    std::string _state = "invalid";
};

class SteamUserHandler {
public:
    // New users, one per friend the flags select, in the platform's order;
    // none without the friends interface.
    static std::vector<ScriptSteamUser *> friends(int flags);
};

// The platform's game id: application (low 24 bits), type (8), mod (32).
bool game_id_is_valid(uint64_t game_id);

} // namespace qrn
