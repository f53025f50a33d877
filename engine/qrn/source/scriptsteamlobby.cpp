/*
 * Answers a script's questions about one Steam lobby by asking the platform at the time of the
 * call. Where an interface is null the getters give neutral answers, such as 0, false or an empty
 * text. Key reads are the one part with state: a read that finds nothing requests the lobby's data
 * and answers pending, until the update callback has seen this lobby's data arrive. The binding at
 * the end sends Lua calls either straight to a method or through a small function that handles the
 * Lua stack itself.
 */
#include "qrn/scriptsteamlobby.h"

#include "platform/steam/steamid.h"

#include "veskox/console/socketaddress.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/utility/error.h"

#include "lua.h"

namespace qrn {

namespace steam = vko::network::steam;

namespace {

// set_key_value is bound but refused; scripts may rely on the check's text,
// which names this place.
constexpr const char *SET_KEY_VALUE_SOURCE = "source/qrn_steam_lobby";
// Fixed together with the source name, so moving code in this file leaves the message as it is:
// "source/qrn_steam_lobby:92 false USED ?".
constexpr int SET_KEY_VALUE_LINE = 92;

// The owner when the platform can be asked; 0 otherwise.
uint64_t owner_of(uint64_t lobby)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    return matchmaking ? matchmaking->GetLobbyOwner(lobby) : 0;
}

} // namespace

ScriptSteamLobby::ScriptSteamLobby(uint64_t lobby) : _lobby(lobby) {}
ScriptSteamLobby::~ScriptSteamLobby() = default;

void ScriptSteamLobby::push_new(lua_State *L, uint64_t lobby)
{
    vko::script::register_class_in<ScriptSteamLobby>(L);
    // The unique_ptr holds the view until push has returned. Without the release after it, the
    // view would be deleted at the end of this function while the Lua handle still refers to it.
    auto view = std::make_unique<ScriptSteamLobby>(lobby);
    view->push(L);
    view.release();   // the handle owns it now
}

std::string ScriptSteamLobby::id() const { return steam::steam_id_to_string(_lobby); }

bool ScriptSteamLobby::owned() const
{
    ISteamUser *user = SteamUser();
    // Both interfaces are tested before the comparison, because owner_of answers 0 without
    // matchmaking and that 0 must not be compared with a user id.
    return SteamMatchmaking() && user && owner_of(_lobby) == user->GetSteamID();
}

std::string ScriptSteamLobby::owners_id() const { return steam::steam_id_to_string(owner_of(_lobby)); }

std::string ScriptSteamLobby::owners_name() const
{
    ISteamFriends *friends = SteamFriends();
    // Matchmaking is tested too, so that no name is looked up for the 0 that owner_of gives
    // without it.
    if (friends == nullptr || SteamMatchmaking() == nullptr)
        return std::string();
    const char *name = friends->GetFriendPersonaName(owner_of(_lobby));
    return name ? name : "";
}

int32_t ScriptSteamLobby::member_limit() const
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    return matchmaking ? matchmaking->GetLobbyMemberLimit(_lobby) : 0;
}

int32_t ScriptSteamLobby::num_members() const
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    return matchmaking ? matchmaking->GetNumLobbyMembers(_lobby) : 0;
}

std::string ScriptSteamLobby::key_value(lua_State *L, int index)
{
    // A strict type test: lua_tostring would also accept a number and turn it into text on the
    // stack. A number or a missing argument gives "" and causes no request.
    if (lua_type(L, index) != LUA_TSTRING)
        return std::string();
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    if (matchmaking == nullptr)
        return "value_missing";   // nothing will ever arrive
    const char *value = matchmaking->GetLobbyData(_lobby, lua_tostring(L, index));
    // The value is looked for before the flag is read, so data the platform already has is
    // returned without a request. An empty value counts as not found.
    if (value != nullptr && *value != '\0')
        return value;
    // Once the data has arrived, an absent key is final for this view: this return keeps later
    // reads from reaching request_data, which would clear the flag.
    if (_data_arrived)
        return "value_missing";
    request_data();
    return "value_pending";
}

// Each pending answer asks again, until an update for this lobby arrives.
void ScriptSteamLobby::request_data()
{
    _data_arrived = false;
    // The callback object is built at the first request, which also registers it, and is
    // registered again at later ones. This comes before the request so that the answer finds a
    // listener.
    if (_data_callback)
        _data_callback->Register(this, &ScriptSteamLobby::on_lobby_data_update);
    else
        _data_callback = std::make_unique<CCallback<ScriptSteamLobby, LobbyDataUpdate_t, false>>(
            this, &ScriptSteamLobby::on_lobby_data_update);
    // No null test is needed here, since key_value returns before this call when the interface is
    // null.
    SteamMatchmaking()->RequestLobbyData(_lobby);
}

// Any member's update counts: the lobby's data came with it.
void ScriptSteamLobby::on_lobby_data_update(LobbyDataUpdate_t *update)
{
    // The platform reports updates of other lobbies through the same callback, so they are
    // filtered out by id.
    if (update->m_ulSteamIDLobby != _lobby)
        return;
    _data_arrived = true;
    // Unregistered but not destroyed, because this function is running from within that object.
    _data_callback->Unregister();
}

bool ScriptSteamLobby::server_details(std::string &address) const
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    uint32 ip = 0;
    uint16 port = 0;
    // The address is written just before a true return; on false the caller's string is untouched.
    // The null pointer means the server's id is not wanted.
    if (matchmaking == nullptr || !matchmaking->GetLobbyGameServer(_lobby, &ip, &port, nullptr))
        return false;
    address = vko::SocketAddress(vko::IPAddress(ip), port).to_string();
    return true;
}

std::string ScriptSteamLobby::text() const
{
    // With no owner name known, the text is "Lobby( owned (0), owner (  )", with both spaces kept.
    return std::string("Lobby( owned (") + (owned() ? "1" : "0") + "), owner ( " + owners_name() + " )";
}

} // namespace qrn

namespace vko {

namespace {

using qrn::ScriptSteamLobby;

int script_key_value(lua_State *L, ScriptSteamLobby &lobby)
{
    // Index 2 is the key, as index 1 holds the lobby the method was called on.
    const std::string value = lobby.key_value(L, 2);
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

int script_set_key_value(lua_State *, ScriptSteamLobby &)
{
    VKO_CHECK_ARGUMENT_AT(qrn::SET_KEY_VALUE_SOURCE, qrn::SET_KEY_VALUE_LINE, false, "USED ?");
    return 0;
}

int script_server_details(lua_State *L, ScriptSteamLobby &lobby)
{
    std::string address;
    // No results at all rather than a nil, so select('#', lobby:server_details()) gives 0.
    if (!lobby.server_details(address))
        return 0;
    lua_pushboolean(L, true);
    lua_pushlstring(L, address.data(), address.size());
    return 2;
}

} // namespace

void ScriptBinding<ScriptSteamLobby>::methods(ScriptMethods<ScriptSteamLobby> &m)
{
    // Entries made with custom get the Lua state and work on the stack themselves, which key_value
    // needs to test its argument's type and server_details to return two results or none.
    m.method<&ScriptSteamLobby::id>("id");                     // id() -> id text
    m.method<&ScriptSteamLobby::owned>("owned");               // owned() -> boolean: the local user owns it
    m.method<&ScriptSteamLobby::owners_id>("owners_id");       // owners_id() -> id text
    m.method<&ScriptSteamLobby::owners_name>("owners_name");   // owners_name() -> name, "" when unknown
    m.method<&ScriptSteamLobby::member_limit>("member_limit"); // member_limit() -> number
    m.method<&ScriptSteamLobby::num_members>("num_members");   // num_members() -> number
    m.custom<&script_key_value>("key_value");             // key_value(key) -> value | "value_pending" | "value_missing"
    m.custom<&script_set_key_value>("set_key_value");     // set_key_value(...): refused, raises "USED ?"
    m.custom<&script_server_details>("server_details");   // server_details() -> true, "ip:port" | nothing
    // tostring(lobby) / lobby:tostring() -> "Lobby( owned (1), owner ( name )"
    m.method<&ScriptSteamLobby::text>("__tostring");
    m.method<&ScriptSteamLobby::text>("tostring");
}

} // namespace vko
