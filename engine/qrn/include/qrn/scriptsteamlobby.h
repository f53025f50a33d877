#pragma once

// A read-only view of one platform lobby for scripts, which need not have
// joined it: everything is read from the platform at call time. Only the
// lobby's id is kept, with whether its data arrived since the view last
// asked for it. Without the matchmaking interface the view answers false,
// 0, "0", "" and "value_missing".

#include "platform/steam/steam_api.h"

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qrn {
class ScriptSteamLobby;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptSteamLobby, "ScriptSteamLobby", NoScriptBase);
}

namespace qrn {

class ScriptSteamLobby final : public vko::ScriptReferenceBase, public vko::ScriptReference<ScriptSteamLobby> {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0515;
    VKO_SCRIPT_OBJECT(ScriptSteamLobby, push_new_handle)

    explicit ScriptSteamLobby(uint64_t lobby);
    ~ScriptSteamLobby() override;
    void on_last_reference() override { delete this; }

    // Pushes a new script-owned view of the lobby.
    static void push_new(lua_State *L, uint64_t lobby);

    uint64_t lobby() const { return _lobby; }
    std::string id() const;
    bool owned() const;
    std::string owners_id() const;
    std::string owners_name() const;
    int32_t member_limit() const;
    int32_t num_members() const;
    // The key at index; "value_pending" while the data is requested.
    std::string key_value(lua_State *L, int index);
    // True and "ip:port" when the lobby names a game server.
    bool server_details(std::string &address) const;
    std::string text() const;

    void on_lobby_data_update(LobbyDataUpdate_t *update);

private:
    void request_data();

    uint64_t _lobby;
    bool _data_arrived = false;
    std::unique_ptr<CCallback<ScriptSteamLobby, LobbyDataUpdate_t, false>> _data_callback;
};

} // namespace qrn
