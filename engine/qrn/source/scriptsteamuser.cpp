/*
 * Gives scripts a Steam user as an object: it holds the user's id and asks the Steam interfaces
 * for the name or an invitation at the moment of the call. State and lobby are different:
 * SteamUserHandler::friends reads them once while it builds the list, so an object keeps the
 * values of that moment. The binding at the end maps the methods to script names, and script_lobby
 * turns the stored lobby id into an object or nil.
 */
#include "qrn/scriptsteamuser.h"

#include "qrn/scriptsteamlobby.h"

#include "platform/steam/steam_api.h"
#include "platform/steam/steamid.h"

#include "lua.h"

namespace qrn {

namespace steam = vko::network::steam;

const char *ScriptSteamUser::state_name(int presence)
{
    static const char *const NAMES[] = {"offline", "online", "busy", "away", "snooze"};
    // The range check keeps the index inside the table: 3 gives "away", 6 gives "invalid".
    return presence >= 0 && presence < 5 ? NAMES[presence] : "invalid";
}

std::string ScriptSteamUser::id() const { return steam::steam_id_to_string(_user); }

std::string ScriptSteamUser::name() const
{
    ISteamFriends *friends = SteamFriends();
    const char *name = friends ? friends->GetFriendPersonaName(_user) : nullptr;
    return name ? name : "";
}

bool ScriptSteamUser::invite(const std::string &lobby_text) const
{
    uint64_t lobby = 0;
    // Text that is no id ends here, before the platform is asked.
    if (!steam::steam_id_from_string(lobby_text, lobby))
        return false;
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    return matchmaking && matchmaking->InviteUserToLobby(lobby, _user);
}

std::string ScriptSteamUser::text() const { return "User( name (" + name() + "), id ( " + id() + " )"; }

bool game_id_is_valid(uint64_t game_id)
{
    // The low 24 bits hold the application, the next 8 the type: (1 << 24) | 480 is type 1 of
    // application 480, and is valid only with bit 63 set.
    const uint32_t app = uint32_t(game_id & 0xFFFFFF);
    const uint32_t type = uint32_t(game_id >> 24) & 0xFF;
    const bool mod_flag = (game_id >> 63) != 0;   // the mod id's top bit
    switch (type) {
    case 0:
        return app != 0;
    case 1:
        return app != 0 && mod_flag;
    case 2:
        return mod_flag;
    case 3:
        return app == 0 && mod_flag;
    default:
        return false;
    }
}

std::vector<ScriptSteamUser *> SteamUserHandler::friends(int flags)
{
    // The objects are made with new and handed out as plain pointers, so the caller must take
    // ownership of each one.
    std::vector<ScriptSteamUser *> users;
    ISteamFriends *friends = SteamFriends();
    if (friends == nullptr)
        return users;
    ISteamUtils *utils = SteamUtils();
    const uint32_t own_app = utils ? utils->GetAppID() : 0;
    const int count = friends->GetFriendCount(flags);
    for (int i = 0; i < count; ++i) {
        auto *user = new ScriptSteamUser(friends->GetFriendByIndex(i, flags));
        user->set_state(ScriptSteamUser::state_name(friends->GetFriendPersonaState(user->user())));
        FriendGameInfo_t game{};
        // Only a lobby of this same application is the friend's lobby here.
        if (friends->GetFriendGamePlayed(user->user(), &game) && game_id_is_valid(game.m_gameID) &&
            uint32_t(game.m_gameID & 0xFFFFFF) == own_app && steam::steam_id_is_valid(game.m_steamIDLobby)) {
            // The request is asynchronous: its data may arrive after the list is returned. The
            // lobby id is stored even without a matchmaking interface.
            if (ISteamMatchmaking *matchmaking = SteamMatchmaking())
                matchmaking->RequestLobbyData(game.m_steamIDLobby);
            user->set_lobby(game.m_steamIDLobby);
        }
        users.push_back(user);
    }
    return users;
}

} // namespace qrn

namespace vko {

namespace {

using qrn::ScriptSteamUser;

int script_lobby(lua_State *L, ScriptSteamUser &user)
{
    if (network::steam::steam_id_is_valid(user.lobby()))
        qrn::ScriptSteamLobby::push_new(L, user.lobby());
    else
        lua_pushnil(L);
    return 1;
}

} // namespace

void ScriptBinding<ScriptSteamUser>::methods(ScriptMethods<ScriptSteamUser> &m)
{
    m.method<&ScriptSteamUser::id>("id");       // id() -> id text
    m.method<&ScriptSteamUser::name>("name");   // name() -> persona name, "" when unknown
    m.method<&ScriptSteamUser::state>("state"); // state() -> "offline" | "online" | ... | "invalid"
    m.custom<&script_lobby>("lobby");     // lobby() -> ScriptSteamLobby | nil
    m.method<&ScriptSteamUser::invite>("invite");   // invite(lobby_id) -> boolean
    // tostring(user) / user:tostring() -> "User( name (name), id ( id )"
    m.method<&ScriptSteamUser::text>("__tostring");
    m.method<&ScriptSteamUser::text>("tostring");
}

} // namespace vko
