/*
 * Starts a script's requests to create or join a Steam lobby and reports how they ended.
 * create_lobby and join_lobby check the arguments and store the callback, then activate() makes
 * the platform call and ties its answer to the handler's own method. That method turns the result
 * code into a name and calls the script with it, adding a lobby handler on success. While an
 * answer is awaited, _active makes the handler refuse another request.
 */
#include "qrn/steamlobbycreation.h"

#include "qrn/scriptcallback.h"
#include "qrn/scriptsteamlobbyhandler.h"

#include "platform/steam/steamid.h"

#include "veskox/script/scriptclass.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <memory>

#include <strings.h>

namespace qrn {

namespace steam = vko::network::steam;

namespace {

// Stands in for a member limit of -1, the value reset() leaves.
constexpr int DEFAULT_MEMBER_LIMIT = 10;

// Platform result codes and chat-room enter responses with a name of their
// own; every other one is "error".
const char *created_name(int code)
{
    switch (code) {
    case 1: return "success";
    case 2: return "servererror";
    case 3: return "noconnection";
    case 15: return "accessdenied";
    case 16: return "timeout";
    case 25: return "limitexceeded";
    default: return "error";
    }
}

const char *entered_name(uint32_t response)
{
    switch (response) {
    case 1: return "success";
    case 2: return "nonexisting";
    case 3: return "notallowed";
    case 4: return "isfull";
    case 5: return "servererror";
    case 6: return "banned";
    default: return "error";
    }
}

// Calls the request's function with the result name and, on success, the
// new handler, which the script then owns.
void hand_over(vko::ScriptRef &function, const char *caller, const char *name,
               std::unique_ptr<ScriptSteamLobbyHandler> handler)
{
    // The script gets two arguments in either case, with nil in place of the handler after a
    // failure. Ownership moves to Lua inside the call; a handler that was not moved is destroyed
    // when this function returns.
    call_script_callback(function, caller, [&](lua_State *L) {
        lua_pushstring(L, name);
        if (handler)
            ScriptSteamLobbyHandler::push_owned(L, std::move(handler));
        else
            lua_pushnil(L);
        return 2;
    });
}

// No script will handle the lobby: the user must not stay in it.
void leave_unhandled(uint64_t lobby)
{
    if (ISteamMatchmaking *matchmaking = SteamMatchmaking())
        matchmaking->LeaveLobby(lobby);
}

} // namespace

// Types without a name of their own are reported as "public".
const char *lobby_type_name(int32_t type)
{
    if (type == k_ELobbyTypeFriendsOnly)
        return "friend";
    return type == k_ELobbyTypeInvisible ? "invisible" : "public";
}

// Letter case does not matter, so "Friend" gives friends-only. A name that is not known gives a
// public lobby, not an error.
int32_t lobby_type_from_name(const std::string &name)
{
    if (strcasecmp(name.c_str(), "friend") == 0)
        return k_ELobbyTypeFriendsOnly;
    return strcasecmp(name.c_str(), "invisible") == 0 ? k_ELobbyTypeInvisible : k_ELobbyTypePublic;
}

const char *lobby_created_result_name(int code, bool io_failure)
{
    // A failed transfer takes precedence over the code: even code 1 is then reported as
    // "iofailure".
    return io_failure ? "iofailure" : created_name(code);
}

const char *lobby_enter_result_name(uint32_t response, bool io_failure)
{
    return io_failure ? "iofailure" : entered_name(response);
}

bool is_lobby_id(uint64_t id)
{
    // The account type alone is not enough, since chat rooms that are not lobbies share it; the
    // lobby flag in the instance part tells them apart.
    return steam::steam_id_is_valid(id) && steam::steam_id_account_type(id) == steam::ACCOUNT_TYPE_CHAT &&
           (steam::steam_id_instance(id) & steam::INSTANCE_LOBBY_FLAG) != 0;
}

bool SteamLobbyCreationHandler::create_lobby(lua_State *L, int first)
{
    // Arguments are counted from first: with four stack entries and first = 2 there are three, the
    // function, the limit and the type. None at all is an error, while a first argument that is no
    // callback just gives false.
    const int num_args = lua_gettop(L) - first + 1;
    VKO_CHECK_ARGUMENT(num_args != 0, "create_lobby needs a function");
    if (!is_script_callback(L, first))
        return false;
    if (_active)
        return activate();   // refused: the result under way keeps its function, type and limit
    _function.set(L, first);
    // A missing limit, or one that is not a number, leaves the current value in place.
    if (num_args >= 2 && lua_type(L, first + 1) == LUA_TNUMBER)
        _member_limit = vko::script::number_to<int32_t>(lua_tonumber(L, first + 1));
    if (num_args == 3 && lua_type(L, first + 2) == LUA_TSTRING)   // with a fourth it is not read
        _lobby_type = lobby_type_from_name(lua_tostring(L, first + 2));
    return activate();
}

bool SteamLobbyCreationHandler::activate()
{
    vko::INF << "LobbyCreationHandler::activate( " << (_active ? "ACTIVE" : "NOT ACTIVE") << " )\n";
    if (_active)
        return false;
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    // A script that passes -1 itself gets the default of 10 too.
    const int limit = _member_limit == -1 ? DEFAULT_MEMBER_LIMIT : _member_limit;
    const SteamAPICall_t call = matchmaking ? matchmaking->CreateLobby(_lobby_type, limit) : 0;
    if (call == 0) {
        reset();   // no client side, or refused: no result would ever end the request
        return false;
    }
    // Set once the platform has accepted the call, because the answer is what clears it again.
    _active = true;
    _created.Set(call, this, &SteamLobbyCreationHandler::on_lobby_created_cb);
    return true;
}

// The function is kept, so a later activate() without new arguments reports to the same one.
void SteamLobbyCreationHandler::reset()
{
    _active = false;
    _lobby_type = k_ELobbyTypePublic;
    _member_limit = -1;
}

void SteamLobbyCreationHandler::on_lobby_created_cb(LobbyCreated_t *result, bool io_failure)
{
    // Both conditions are needed: a code of 1 does not count when the transfer failed.
    const bool success = result->m_eResult == 1 && !io_failure;
    if (!_function.empty() && _function.valid()) {
        const char *name = lobby_created_result_name(result->m_eResult, io_failure);
        std::unique_ptr<ScriptSteamLobbyHandler> handler;
        if (success) {
            handler = std::make_unique<ScriptSteamLobbyHandler>(result->m_ulSteamIDLobby);
            // The handler is told the requested type, so this must happen before reset() puts the
            // type back to public.
            handler->set_lobby_type(_lobby_type);
        }
        vko::INF << "[STEAM] SteamLobbyCreationHandler::on_lobby_created_cb( " << name << " )\n";
        hand_over(_function, "qrn::SteamLobbyCreationHandler::on_lobby_created_cb", name, std::move(handler));
    } else if (success)
        leave_unhandled(result->m_ulSteamIDLobby);
    // Runs after the script's function, so a create_lobby made inside that function still finds
    // the request active and is answered false.
    reset();   // every request starts from the defaults
}

bool SteamLobbyJoinHandler::join_lobby(lua_State *L, int first)
{
    if (lua_gettop(L) - first + 1 != 2 || lua_type(L, first) != LUA_TSTRING || !is_script_callback(L, first + 1))
        return false;
    if (_active)
        return false;   // the entry under way keeps its lobby and function
    uint64_t lobby = 0;
    // Text that is no Steam id becomes 0, which is not a lobby id, so activate() then refuses.
    if (!steam::steam_id_from_string(lua_tostring(L, first), lobby))
        lobby = 0;
    set_lobby(lobby);
    _function.set(L, first + 1);
    return activate();
}

void SteamLobbyJoinHandler::set_lobby(uint64_t lobby)
{
    // A wrong id leaves the old _lobby in place but clears _valid, which keeps activate() from
    // joining the old lobby by mistake.
    _valid = is_lobby_id(lobby);
    if (_valid)
        _lobby = lobby;
}

bool SteamLobbyJoinHandler::activate()
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    if (_active || !_valid || matchmaking == nullptr)
        return false;
    const SteamAPICall_t call = matchmaking->JoinLobby(_lobby);
    // _valid stays set here, so activate() can be tried again for the same lobby.
    if (call == 0)
        return false;   // refused: nothing will answer
    _active = true;
    _entered.Set(call, this, &SteamLobbyJoinHandler::on_lobby_entered_callback);
    return true;
}

void SteamLobbyJoinHandler::on_lobby_entered_callback(LobbyEnter_t *result, bool io_failure)
{
    // Both flags are cleared before the script is called, so its function finds this handler free
    // for another join. A further activate() needs a new lobby id first.
    _valid = false;
    _active = false;
    const bool success = result->m_EChatRoomEnterResponse == 1 && !io_failure;
    if (_function.empty() || !_function.valid()) {
        // The user has entered, but there is no function to give a handler to, so the lobby is
        // left again.
        if (success)
            leave_unhandled(_lobby);
        return;
    }
    const char *name = lobby_enter_result_name(result->m_EChatRoomEnterResponse, io_failure);
    std::unique_ptr<ScriptSteamLobbyHandler> handler;
    if (success)
        handler = std::make_unique<ScriptSteamLobbyHandler>(_lobby);
    vko::INF << "[STEAM] SteamLobbyCreationHandler::on_lobby_entered_callback( " << name << " )\n";
    hand_over(_function, "qrn::SteamLobbyJoinHandler::on_lobby_entered_callback", name, std::move(handler));
}

} // namespace qrn
