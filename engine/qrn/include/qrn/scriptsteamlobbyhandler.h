#pragma once

// The local user's side of one lobby, for scripts (class "LobbyHandler"):
// its data and the user's member data, chat, members coming and going, the
// lobby's type, joinability and limit, the game server its players should
// join, and leaving it. The platform's events of the lobby reach it through
// SteamLobbyHandler, which holds the four lobby callbacks from the first
// setup_callbacks on and hands each event to one of three script callbacks.
// Scripts own the handler; releasing it leaves the lobby.

#include "qrn/scripttexts.h"

#include "platform/steam/steam_lobbies.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qrn {
class ScriptSteamLobbyHandler;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptSteamLobbyHandler, "LobbyHandler", NoScriptBase);
}

namespace qrn {

// The lobby's events for the owner HANDLER, which answers on_data_update
// (all lobby data), on_member_update (a member's id text), on_message (a
// chat event of the lobby) and on_user_status_change ("id:status").
template <class HANDLER> class SteamLobbyHandler {
public:
    explicit SteamLobbyHandler(HANDLER *owner) : _owner(owner) {}
    virtual ~SteamLobbyHandler();

    // Registers the callbacks once and sends all lobby data; later calls
    // only read the id and the owner again.
    void start(uint64_t lobby);
    // All lobby data to the owner; nothing when the lobby has none.
    void on_lobby_data_change();

private:
    void on_chat_message(LobbyChatMsg_t *event);
    void on_chat_update(LobbyChatUpdate_t *event);
    void on_data_update(LobbyDataUpdate_t *event);
    void on_kicked(LobbyKicked_t *event);

    HANDLER *_owner;
    std::unique_ptr<CCallback<SteamLobbyHandler, LobbyChatMsg_t, false>> _chat_message;
    std::unique_ptr<CCallback<SteamLobbyHandler, LobbyChatUpdate_t, false>> _chat_update;
    std::unique_ptr<CCallback<SteamLobbyHandler, LobbyDataUpdate_t, false>> _data_update;
    std::unique_ptr<CCallback<SteamLobbyHandler, LobbyKicked_t, false>> _kicked;
    uint64_t _lobby = 0;
    bool _started = false;
    bool _is_lobby = false;
    bool _owner_flag = false;
};

class ScriptSteamLobbyHandler final : public vko::ScriptReferenceBase,
                                      public vko::ScriptReference<ScriptSteamLobbyHandler> {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0519;
    VKO_SCRIPT_OBJECT(ScriptSteamLobbyHandler, push_new_handle)

    // Joined; the type as the lobby's data names it.
    explicit ScriptSteamLobbyHandler(uint64_t lobby);
    ~ScriptSteamLobbyHandler() override;
    void on_last_reference() override;

    // Pushes the handler, which the script owns from then on.
    static void push_owned(lua_State *L, std::unique_ptr<ScriptSteamLobbyHandler> handler);

    uint64_t lobby() const { return _lobby; }
    std::string id() const;
    bool setup_callbacks(lua_State *L, int first);
    bool owned() const;
    // The script methods that read their arguments from index first and
    // push their results.
    int get_lobby_data(lua_State *L, int first) const;
    bool set_lobby_data(lua_State *L, int first);
    bool delete_lobby_data(lua_State *L, int first);
    bool set_member_data(lua_State *L, int first);
    int get_member_data(lua_State *L, int first) const;
    void get_latest_data() { _callbacks.on_lobby_data_change(); }
    void set_lobby_type(int32_t type);
    void publish() { set_lobby_type(k_ELobbyTypePublic); }
    std::string lobby_type();
    int32_t member_limit() const;
    bool set_member_limit(int32_t limit);
    TextMap lobby_members() const;
    bool send_message(lua_State *L, int first);
    bool set_joinable(bool joinable);
    void leave_lobby();
    bool publish_server_details(const std::string &id_text);
    // True with the game server and the owner when the lobby names one.
    bool get_server_details(uint64_t &server, uint64_t &owner) const;

    // The lobby's events, from SteamLobbyHandler.
    void on_data_update(const TextMap &data);
    void on_member_update(const std::string &member);
    void on_message(LobbyChatMsg_t *event);
    void on_user_status_change(const std::string &status);

private:
    enum Event { MESSAGE, STATUS, MEMBER, DATA, EVENT_COUNT };
    template <class Push> void call(vko::ScriptRef &callback, Event event, const Push &push);

    vko::ScriptRef _status_callback;
    vko::ScriptRef _data_callback;
    vko::ScriptRef _message_callback;
    int32_t _lobby_type = k_ELobbyTypePublic;
    uint64_t _lobby;
    bool _joined = true;
    bool _lost_logged[EVENT_COUNT] = {};   // after leave_lobby, once per kind
    SteamLobbyHandler<ScriptSteamLobbyHandler> _callbacks;
};

} // namespace qrn
