/*
 * Connects one Steam lobby to a script: platform events go to three Lua callbacks, and script
 * calls read or change the lobby. SteamLobbyHandler listens to the platform, drops events of other
 * lobbies and passes the rest to its owner, ScriptSteamLobbyHandler, which turns them into Lua
 * arguments. No event is heard until setup_callbacks has stored the functions and started the
 * listeners. Script calls go to the platform directly and answer false, 0 or something empty when
 * it is absent. The _joined flag decides whether the last reference still has to leave the lobby
 * and how lost events are logged.
 */
#include "qrn/scriptsteamlobbyhandler.h"

#include "qrn/scriptcallback.h"
#include "qrn/scriptsteamid.h"
#include "qrn/steamlobbycreation.h"

#include "platform/steam/steamid.h"
#include "platform/steam/steamutils.h"

#include "veskox/script/scriptvalue.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/text.h"

#include "lua.h"

#include <algorithm>
#include <cstring>

namespace qrn {

namespace steam = vko::network::steam;
using vko::platform::steam::printable;

namespace {

// Persona names are cut to 40 bytes, never in the middle of a character.
constexpr int MAX_NAME_BYTES = 40;
// The platform's fields: lobby data keys and values, one chat entry, and
// the text handed on with the sender's id.
constexpr int DATA_FIELD_BYTES = 64;
constexpr int CHAT_ENTRY_BYTES = 256;
// An entry gives at most 255 bytes, and the sender's id in decimal with its colon adds about 20,
// so the text stays well below this limit.
constexpr size_t MESSAGE_TEXT_BYTES = 1024;

// Indexed by Event, so the order must follow that enum: message, status, member, data. A new event
// needs its name at the matching place.
constexpr const char *EVENT_NAMES[] = {
    "qrn::ScriptSteamLobbyHandler::on_message",
    "qrn::ScriptSteamLobbyHandler::on_user_status_change",
    "qrn::ScriptSteamLobbyHandler::on_member_update",
    "qrn::ScriptSteamLobbyHandler::on_data_update",
};

uint64_t local_user()
{
    ISteamUser *user = SteamUser();
    // 0 when there is no user interface; callers that compare ids have to rule that case out
    // themselves.
    return user ? user->GetSteamID() : 0;
}

bool owned_by_local_user(uint64_t lobby)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    // SteamUser is tested separately because local_user answers 0 without it, and that 0 could
    // equal an owner reported as 0.
    return matchmaking && SteamUser() && matchmaking->GetLobbyOwner(lobby) == local_user();
}

// Every pair of the lobby's data; false when it has none. A pair that
// cannot be read is logged behind the caller's prefix and left out.
bool read_lobby_data(uint64_t lobby, TextMap &data, const char *failure)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    // A missing platform counts as a lobby without data, so both give false and leave the map as
    // it was.
    const int count = matchmaking ? matchmaking->GetLobbyDataCount(lobby) : 0;
    if (count <= 0)
        return false;
    for (int i = 0; i < count; ++i) {
        // The buffers are cleared for each pair, so a failed read cannot log or store what the
        // previous pair left behind.
        char key[DATA_FIELD_BYTES] = {};
        char value[DATA_FIELD_BYTES] = {};
        const bool read = matchmaking->GetLobbyDataByIndex(lobby, i, key, DATA_FIELD_BYTES, value, DATA_FIELD_BYTES);
        const std::string key_text(field_text(key));
        // Stored by key, so if two pairs ended up with the same key text, the later one would
        // replace the earlier.
        if (read)
            data[key_text] = field_text(value);
        else
            vko::INF << failure << printable(key_text) << " )\n";
    }
    // True as soon as the lobby reports any pairs, even if some or all of them could not be read
    // and were left out.
    return true;
}

std::string lobby_value(uint64_t lobby, const std::string &key)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    const char *value = matchmaking ? matchmaking->GetLobbyData(lobby, key.c_str()) : nullptr;
    // A null pointer becomes "", so the caller cannot tell a missing platform from a key without a
    // value.
    return value ? value : "";
}

std::string member_value(uint64_t lobby, uint64_t member, const std::string &key)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    const char *value = matchmaking ? matchmaking->GetLobbyMemberData(lobby, member, key.c_str()) : nullptr;
    // As with lobby values, null becomes "" and is not reported as an error.
    return value ? value : "";
}

// The kinds of the id as the server-details lines report them.
void log_id(const char *prefix, const std::string &text, uint64_t id)
{
    const uint32_t type = steam::steam_id_account_type(id);
    // Ordinary and anonymous game servers both count as GS in the log line.
    const bool server = type == steam::ACCOUNT_TYPE_GAME_SERVER || type == steam::ACCOUNT_TYPE_ANON_GAME_SERVER;
    vko::INF << prefix << text << ", is GS( " << (server ? 1 : 0) << " ), is IND( "
             << (type == steam::ACCOUNT_TYPE_INDIVIDUAL ? 1 : 0) << " ), is VALID( "
             << (steam::steam_id_is_valid(id) ? 1 : 0) << " )\n";
}

// The pairs of one table or of an even number of arguments, sent to write
// in order; false for any other shape.
template <class Write> bool for_each_pair(lua_State *L, int first, const Write &write)
{
    const int count = lua_gettop(L) - first + 1;
    // A table has to be the sole argument to be read as pairs; next to others it is treated as one
    // of the arguments.
    if (count == 1 && lua_istable(L, first)) {
        for (const auto &[key, value] : text_map(L, first))
            write(key, value);
        return true;
    }
    // Tested before the loop, so an odd number of arguments writes nothing at all. No arguments is
    // an even number: the result is true and write is not called.
    if (count % 2 != 0)
        return false;
    // With first at 2 and four arguments, the pairs are taken from indexes 2 and 3, then 4 and 5.
    for (int i = first; i < first + count; i += 2)
        write(text_at(L, i), text_at(L, i + 1));
    return true;
}

} // namespace

// Destroying the callback objects also unregisters them, so no platform event reaches a handler
// that is gone.
template <class HANDLER> SteamLobbyHandler<HANDLER>::~SteamLobbyHandler() = default;

template <class HANDLER> void SteamLobbyHandler<HANDLER>::start(uint64_t lobby)
{
    // The id and the flags are renewed at each start, while the listeners below are made once.
    // Starting again therefore does not deliver an event twice.
    _lobby = lobby;
    _is_lobby = is_lobby_id(lobby);
    if (!_is_lobby)
        return;
    // Taken before the listeners exist, so that a later leave is measured against the ownership at
    // the start. A user who owns the lobby already is not told of becoming its owner.
    _owner_flag = owned_by_local_user(lobby);
    if (_started)
        return;
    _started = true;
    _chat_message = std::make_unique<CCallback<SteamLobbyHandler, LobbyChatMsg_t, false>>(
        this, &SteamLobbyHandler::on_chat_message);
    _chat_update = std::make_unique<CCallback<SteamLobbyHandler, LobbyChatUpdate_t, false>>(
        this, &SteamLobbyHandler::on_chat_update);
    _data_update = std::make_unique<CCallback<SteamLobbyHandler, LobbyDataUpdate_t, false>>(
        this, &SteamLobbyHandler::on_data_update);
    _kicked = std::make_unique<CCallback<SteamLobbyHandler, LobbyKicked_t, false>>(this, &SteamLobbyHandler::on_kicked);
    // Hands over the data the lobby already has, since the listeners report later changes only.
    // This happens inside start, so the owner must be ready to receive it.
    on_lobby_data_change();
}

template <class HANDLER> void SteamLobbyHandler<HANDLER>::on_lobby_data_change()
{
    TextMap data;
    // Nothing is passed on for a lobby without data, so the script does not get a call with an
    // empty table for it.
    if (read_lobby_data(_lobby, data, "[ SteamLobbyHandler<HANDLER>::on_lobby_data_change( .. ) ] Invalid lobby data for key ( "))
        _owner->on_data_update(data);
}

template <class HANDLER> void SteamLobbyHandler<HANDLER>::on_chat_message(LobbyChatMsg_t *event)
{
    // The platform reports messages of any lobby the user is in, so the id has to match.
    if (event->m_ulSteamIDLobby == _lobby)
        _owner->on_message(event);
}

// A leave of any kind asks who owns the lobby now, until the local user
// does: the first leave that hands it over says so, once.
template <class HANDLER> void SteamLobbyHandler<HANDLER>::on_chat_update(LobbyChatUpdate_t *event)
{
    if (event->m_ulSteamIDLobby != _lobby)
        return;
    // A set of bits, tested here with a mask: any of the four ways of going counts as gone,
    // whatever other bits are set.
    const uint32_t change = event->m_rgfChatMemberStateChange;
    const uint32_t gone = k_EChatMemberStateChangeLeft | k_EChatMemberStateChangeDisconnected |
                          k_EChatMemberStateChangeKicked | k_EChatMemberStateChangeBanned;
    const char *status = "invalid";
    if ((change & gone) != 0) {
        status = "left";
        // The flag is tested first, so the platform is not asked again once the local user is
        // known to own the lobby.
        if (!_owner_flag && owned_by_local_user(_lobby)) {
            _owner_flag = true;
            status = "left_become_owner";
        }
    }
    // Whole-value comparisons, unlike the mask above: a kick on its own turns "left" into
    // "kicked", while a kick combined with another bit stays "left". A change without any known
    // bit stays "invalid".
    if (change == k_EChatMemberStateChangeEntered)
        status = "entered";
    else if (change == k_EChatMemberStateChangeKicked)
        status = "kicked";
    else if (change == k_EChatMemberStateChangeBanned)
        status = "banned";
    // The id is that of the member whose state changed, not of the one who caused it. The script
    // gets texts of the form id:entered or id:left.
    _owner->on_user_status_change(steam::steam_id_to_string(event->m_ulSteamIDUserChanged) + ":" + status);
}

// The lobby itself as the member: its own data changed.
template <class HANDLER> void SteamLobbyHandler<HANDLER>::on_data_update(LobbyDataUpdate_t *event)
{
    if (event->m_ulSteamIDLobby != _lobby)
        return;
    if (event->m_ulSteamIDMember == _lobby)
        on_lobby_data_change();
    else
        _owner->on_member_update(steam::steam_id_to_string(event->m_ulSteamIDMember));
}

template <class HANDLER> void SteamLobbyHandler<HANDLER>::on_kicked(LobbyKicked_t *event)
{
    if (event->m_ulSteamIDLobby == _lobby)
        _owner->on_user_status_change(steam::steam_id_to_string(local_user()) + ":lost_steam_connection");
}

// The member functions are defined in this file and not in the header, so the class has to be
// instantiated here for other files to link against it.
template class SteamLobbyHandler<ScriptSteamLobbyHandler>;

// The type is read from the lobby's stored data, so the handler begins in step with it. The
// parameter is used and not _lobby, which keeps the result independent of the order the members
// are initialised in.
ScriptSteamLobbyHandler::ScriptSteamLobbyHandler(uint64_t lobby)
    : _lobby_type(lobby_type_from_name(lobby_value(lobby, "lobby_type"))), _lobby(lobby), _callbacks(this)
{
}

ScriptSteamLobbyHandler::~ScriptSteamLobbyHandler() { vko::INF << "~ScriptLobbyHandler()\n"; }

void ScriptSteamLobbyHandler::on_last_reference()
{
    vko::INF << "[ScriptLobbyHandler RELEASED]\n";
    // After leave_lobby the flag is false, so the lobby is not left a second time.
    if (_joined && SteamMatchmaking())
        SteamMatchmaking()->LeaveLobby(_lobby);
    // Must be last, as no member may be used afterwards. The handler therefore has to live on the
    // heap, which push_owned's unique_ptr parameter reflects.
    delete this;
}

void ScriptSteamLobbyHandler::push_owned(lua_State *L, std::unique_ptr<ScriptSteamLobbyHandler> handler)
{
    vko::script::register_class_in<ScriptSteamLobbyHandler>(L);
    // The pointer is released after push has returned, so the handler has one owner throughout.
    // The caller's pointer is empty after the call.
    handler->push(L);
    handler.release();   // the handle owns it now
}

std::string ScriptSteamLobbyHandler::id() const { return steam::steam_id_to_string(_lobby); }

bool ScriptSteamLobbyHandler::setup_callbacks(lua_State *L, int first)
{
    // Any other number of arguments is refused before anything is touched, so callbacks set
    // earlier stay in place.
    if (lua_gettop(L) - first + 1 != 3)
        return false;
    _status_callback.set(L, first);
    _data_callback.set(L, first + 1);
    _message_callback.set(L, first + 2);
    // Comes after the three functions are stored, because the first start may run the data
    // callback before it returns. A later call swaps the functions and keeps the listeners.
    _callbacks.start(_lobby);
    return true;
}

bool ScriptSteamLobbyHandler::owned() const { return owned_by_local_user(_lobby); }

int ScriptSteamLobbyHandler::get_lobby_data(lua_State *L, int first) const
{
    const int count = lua_gettop(L) - first + 1;
    TextMap data;
    // The shape of the arguments decides the shape of the result: none gives a table of all data
    // or nil, one key gives its text, and several keys or a table give a table.
    if (count == 0) {
        if (!read_lobby_data(_lobby, data, "[ SteamLobbyHandler::get_lobby_data( ... ) ] Invalid lobby data for key ( "))
            lua_pushnil(L);
        else
            push_text_map(L, data);
    } else if (count == 1 && lua_type(L, first) == LUA_TSTRING) {
        // A key without a value gives "" and not nil.
        const std::string value = lobby_value(_lobby, lua_tostring(L, first));
        lua_pushlstring(L, value.data(), value.size());
    } else if (lua_type(L, first) == LUA_TSTRING) {
        // Bad arguments are logged and skipped, not fatal: ('mode', 5) gives a table holding mode
        // alone. Keys without a value do appear, with "".
        for (int i = first; i < first + count; ++i) {
            // A strict test, because lua_tostring would also accept a number and change it into
            // text on the stack.
            if (lua_type(L, i) == LUA_TSTRING)
                data[lua_tostring(L, i)] = lobby_value(_lobby, lua_tostring(L, i));
            else
                vko::INF << "[STEAM] SteamLobbyHandler::get_lobby_data( ... ) Invalid input, expected string.\n";
        }
        push_text_map(L, data);
    } else if (count == 1 && lua_istable(L, first)) {
        // The keys of the map name what to read; its values are ignored.
        for (const auto &pair : text_map(L, first))
            data[pair.first] = lobby_value(_lobby, pair.first);
        push_text_map(L, data);
    } else
        lua_pushnil(L);
    // Every branch above leaves exactly one value on the stack.
    return 1;
}

bool ScriptSteamLobbyHandler::set_lobby_data(lua_State *L, int first)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    const int count = lua_gettop(L) - first + 1;
    // A lone text is a key to delete, which makes this call equal to delete_lobby_data. It must be
    // handled before the pairs, where a single argument is an odd count.
    if (count == 1 && lua_type(L, first) == LUA_TSTRING)
        return matchmaking && matchmaking->DeleteLobbyData(_lobby, lua_tostring(L, first));
    if (count == 1 && !lua_istable(L, first))
        return false;
    // Starts true and turns false at the first failure. The old value is tested last in the
    // lambda, so the remaining pairs are still sent: if the first of two fails, the second is
    // written and the answer is false.
    bool all = true;
    const bool shaped = for_each_pair(L, first, [&](const std::string &key, const std::string &value) {
        all = matchmaking && matchmaking->SetLobbyData(_lobby, key.c_str(), value.c_str()) && all;
    });
    // False for a wrong shape as well as for a failed write. An empty set of pairs is a success.
    return shaped && all;
}

bool ScriptSteamLobbyHandler::delete_lobby_data(lua_State *L, int first)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    // The type is tested first, so lua_tostring is reached with text alone. False also covers a
    // missing platform and a delete the platform refuses.
    return lua_type(L, first) == LUA_TSTRING && matchmaking && matchmaking->DeleteLobbyData(_lobby, lua_tostring(L, first));
}

bool ScriptSteamLobbyHandler::set_member_data(lua_State *L, int first)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    // The answer tells whether the arguments had the right shape, nothing more: the platform's
    // call returns no result, and without a platform the pairs are dropped and the answer is the
    // same.
    return for_each_pair(L, first, [&](const std::string &key, const std::string &value) {
        if (matchmaking)
            matchmaking->SetLobbyMemberData(_lobby, key.c_str(), value.c_str());
    });
}

int ScriptSteamLobbyHandler::get_member_data(lua_State *L, int first) const
{
    const int count = lua_gettop(L) - first + 1;
    uint64_t member = 0;
    TextMap data;
    // The checks run in order and the first that fails is logged. The map then stays empty, so the
    // script gets an empty table and no error.
    if (count < 2)
        vko::ERR << "[STEAM] Wrong number of arguments provided should be atleast 2\n";
    else if (lua_type(L, first) != LUA_TSTRING)
        vko::ERR << "[STEAM] Wrong type of first argument provided, should be string (member id)\n";
    else if (!steam::steam_id_from_string(lua_tostring(L, first), member))
        vko::ERR << "[STEAM] Invalid member id provided \n";
    else if (count == 2 && lua_istable(L, first + 1)) {
        // As in get_lobby_data, the table's keys are what is asked for and its values are ignored.
        for (const auto &pair : text_map(L, first + 1))
            data[pair.first] = member_value(_lobby, member, pair.first);
    } else {
        // Starts one after first, which holds the member's id. With first at 2, the call (id, 'a',
        // 'b') reads its keys from indexes 3 and 4.
        for (int i = first + 1; i < first + count; ++i) {
            if (lua_type(L, i) == LUA_TSTRING)
                data[lua_tostring(L, i)] = member_value(_lobby, member, lua_tostring(L, i));
            else
                vko::INF << "[STEAM] SteamLobbyHandler::get_member_data( ... ) Invalid input, expected string.\n";
        }
    }
    // Reached on every path, so the result is a table even after an error.
    push_text_map(L, data);
    return 1;
}

// The type goes to the platform and, by name, into the lobby's data, where
// members read it.
void ScriptSteamLobbyHandler::set_lobby_type(int32_t type)
{
    // Stored before the platform is asked, so the choice is kept when there is no platform.
    _lobby_type = type;
    vko::INF << "[ STEAM ENGINE ] Setting lobby type(will trigger change), new type : " << lobby_type_name(type) << "\n";
    if (ISteamMatchmaking *matchmaking = SteamMatchmaking()) {
        matchmaking->SetLobbyType(_lobby, type);
        // Without this entry lobby_type would find the stored name different from _lobby_type and
        // change the type back.
        matchmaking->SetLobbyData(_lobby, "lobby_type", lobby_type_name(type));
    }
}

std::string ScriptSteamLobbyHandler::lobby_type()
{
    // Asking for the type can change it: the lobby's data wins over the member. If _lobby_type is
    // public and the data says "friend", the difference is logged, friend is set on the platform,
    // and "friend" is returned.
    const std::string stored = lobby_value(_lobby, "lobby_type");
    const int32_t type = lobby_type_from_name(stored);
    if (type != _lobby_type) {
        vko::INF << "[ STEAM ] Lobby type out of sync was : " << printable(stored) << "\n";
        set_lobby_type(type);
    }
    // The name is made from the number, so a stored text that is not a known name is not handed to
    // the script as it is.
    return lobby_type_name(_lobby_type);
}

int32_t ScriptSteamLobbyHandler::member_limit() const
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    return matchmaking ? matchmaking->GetLobbyMemberLimit(_lobby) : 0;
}

bool ScriptSteamLobbyHandler::set_member_limit(int32_t limit)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    // False when the platform is missing or refuses the limit; the handler keeps no copy of it.
    return matchmaking && matchmaking->SetLobbyMemberLimit(_lobby, limit);
}

// Members without a name are left out.
TextMap ScriptSteamLobbyHandler::lobby_members() const
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    ISteamFriends *friends = SteamFriends();
    TextMap members;
    // Both interfaces are needed, ids from one and names from the other. If either is missing the
    // count is 0 and the result is empty.
    const int count = matchmaking && friends ? matchmaking->GetNumLobbyMembers(_lobby) : 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t member = matchmaking->GetLobbyMemberByIndex(_lobby, i);
        const char *name = friends->GetFriendPersonaName(member);
        if (name != nullptr && *name != '\0')
            members[steam::steam_id_to_string(member)] = name;
    }
    return members;
}

// Each pair goes as "key:value" with its terminating zero.
bool ScriptSteamLobbyHandler::send_message(lua_State *L, int first)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    bool all = true;
    const bool shaped = for_each_pair(L, first, [&](const std::string &key, const std::string &value) {
        // The pair 'mode' and 'ctf' becomes "mode:ctf", eight characters sent as nine bytes. A
        // receiving handler puts the sender's id in front and keeps at most 255 bytes of the
        // entry.
        const std::string message = key + ":" + value;
        // The earlier result is tested last, so one failed message does not stop the others from
        // being sent.
        all = matchmaking && matchmaking->SendLobbyChatMsg(_lobby, message.c_str(), int(message.size() + 1)) && all;
    });
    // True means that the shape was right and the platform accepted every message, not that anyone
    // has received them.
    return shaped && all;
}

bool ScriptSteamLobbyHandler::set_joinable(bool joinable)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    return matchmaking && matchmaking->SetLobbyJoinable(_lobby, joinable);
}

// The lobby callbacks stay registered: what still arrives is logged lost.
void ScriptSteamLobbyHandler::leave_lobby()
{
    ISteamFriends *friends = SteamFriends();
    const char *name = friends ? friends->GetPersonaName() : nullptr;
    // The name is shortened before it is made printable, so the limit applies to the bytes of the
    // name itself. A missing name is logged as empty text.
    vko::INF << printable(vko::utf8_truncate(name ? name : "", MAX_NAME_BYTES)) << " is leaving LOBBY\n";
    // The functions go before the lobby is left, so events that still arrive afterwards cannot run
    // script code.
    _status_callback.release();
    _data_callback.release();
    _message_callback.release();
    // Keeps on_last_reference from leaving again, and from here on call logs a lost event once per
    // kind.
    _joined = false;
    if (ISteamMatchmaking *matchmaking = SteamMatchmaking())
        matchmaking->LeaveLobby(_lobby);
}

bool ScriptSteamLobbyHandler::publish_server_details(const std::string &id_text)
{
    // Ownership also implies that the matchmaking interface exists, which is why it is used below
    // without a null test.
    if (!owned())
        return false;
    uint64_t server = 0;
    if (!steam::steam_id_from_string(id_text, server)) {
        // Ended, unlike the line as first written: it ran into the next one.
        vko::ERR << "qrn::ScriptSteamLobbyHandler::publish_server_details" << ", Invalid SteamId!\n";
        return false;
    }
    // Address and port are 0, so members learn of the server by its id alone.
    SteamMatchmaking()->SetLobbyGameServer(_lobby, 0, 0, server);
    log_id("[publish_server_details] id : ", id_text, server);
    return true;
}

bool ScriptSteamLobbyHandler::get_server_details(uint64_t &server, uint64_t &owner) const
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    uint32 ip = 0;
    uint16 port = 0;
    // The address and port are requested because the call takes them, and are then dropped. The
    // owner is written on success only, so neither output should be used after a false.
    if (matchmaking == nullptr || !matchmaking->GetLobbyGameServer(_lobby, &ip, &port, &server))
        return false;
    log_id("[get_server_details] id : ", steam::steam_id_to_string(server), server);
    owner = matchmaking->GetLobbyOwner(_lobby);
    return true;
}

template <class Push> void ScriptSteamLobbyHandler::call(vko::ScriptRef &callback, Event event, const Push &push)
{
    // The common way out for all four events: a ready callback is run with what push puts on the
    // stack, anything else is logged as lost.
    if (script_callback_ready(callback)) {
        call_script_callback(callback, EVENT_NAMES[event], push);
        return;
    }
    // After leaving, every event would find no callback: said once per kind.
    if (!_joined) {
        if (_lost_logged[event])
            return;
        _lost_logged[event] = true;
    }
    vko::INF << EVENT_NAMES[event] << " : Can not deref/call lua callback. Data( ) lost!\n";
}

void ScriptSteamLobbyHandler::on_data_update(const TextMap &data)
{
    // The pushing function returns the number of arguments it left on the stack, here one table.
    call(_data_callback, DATA, [&](lua_State *L) {
        push_text_map(L, data);
        return 1;
    });
}

void ScriptSteamLobbyHandler::on_member_update(const std::string &member)
{
    // Uses the same Lua function as on_data_update. The script tells the two apart by type: a
    // table is the lobby's data, a text is the id of the member whose data changed.
    call(_data_callback, MEMBER, [&](lua_State *L) {
        lua_pushlstring(L, member.data(), member.size());
        return 1;
    });
}

// The entry is read into a zeroed buffer whose last byte stays zero: a
// longer message arrives cut.
void ScriptSteamLobbyHandler::on_message(LobbyChatMsg_t *event)
{
    ISteamMatchmaking *matchmaking = SteamMatchmaking();
    char entry[CHAT_ENTRY_BYTES] = {};
    uint64 sender = 0;
    int type = 0;
    // The event carries just the entry's number, so the text has to be fetched. If that yields no
    // bytes the script is not called.
    if (matchmaking == nullptr ||
        matchmaking->GetLobbyChatEntry(_lobby, int(event->m_iChatID), &sender, entry, CHAT_ENTRY_BYTES, &type) <= 0)
        return;
    // Reading stops at the first zero, so the terminator that send_message adds is not passed on.
    // An entry "mode:ctf" reaches the script as the sender's id, a colon and "mode:ctf".
    std::string text = steam::steam_id_to_string(sender) + ":" + std::string(entry, strnlen(entry, CHAT_ENTRY_BYTES - 1));
    text.resize(std::min(text.size(), MESSAGE_TEXT_BYTES - 1));
    call(_message_callback, MESSAGE, [&](lua_State *L) {
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    });
}

void ScriptSteamLobbyHandler::on_user_status_change(const std::string &status)
{
    // Serves both member changes and the loss of the local user's connection, so the script reads
    // the kind from the part after the colon.
    call(_status_callback, STATUS, [&](lua_State *L) {
        lua_pushlstring(L, status.data(), status.size());
        return 1;
    });
}

} // namespace qrn

namespace vko {

namespace {

using qrn::ScriptSteamLobbyHandler;

int script_setup_callbacks(lua_State *L, ScriptSteamLobbyHandler &h)
{
    // Arguments start at index 2, since index 1 holds the handler; the same holds for the
    // functions below.
    lua_pushboolean(L, h.setup_callbacks(L, 2));
    return 1;
}

int script_get_lobby_data(lua_State *L, ScriptSteamLobbyHandler &h) { return h.get_lobby_data(L, 2); }
int script_get_member_data(lua_State *L, ScriptSteamLobbyHandler &h) { return h.get_member_data(L, 2); }

// Wraps a method that reads its own arguments and answers a boolean, so that one template serves
// all script calls of this form.
template <bool (ScriptSteamLobbyHandler::*F)(lua_State *, int)> int script_answer(lua_State *L, ScriptSteamLobbyHandler &h)
{
    lua_pushboolean(L, (h.*F)(L, 2));
    return 1;
}

// A missing name reads as public.
int script_set_lobby_type(lua_State *L, ScriptSteamLobbyHandler &h)
{
    h.set_lobby_type(qrn::lobby_type_from_name(qrn::text_at(L, 2)));
    return 0;
}

int script_lobby_members(lua_State *L, ScriptSteamLobbyHandler &h)
{
    qrn::push_text_map(L, h.lobby_members());
    return 1;
}

int script_get_server_details(lua_State *L, ScriptSteamLobbyHandler &h)
{
    uint64_t server = 0;
    uint64_t owner = 0;
    // A failure returns a single false, so a script should test the first result before it uses
    // the two ids.
    if (!h.get_server_details(server, owner)) {
        lua_pushboolean(L, false);
        return 1;
    }
    lua_pushboolean(L, true);
    // Pushed in the order the script receives them: true, the server's id, then the owner's id,
    // both as SteamId objects.
    qrn::ScriptSteamId::push_new(L, server);
    qrn::ScriptSteamId::push_new(L, owner);
    return 3;
}

} // namespace

void ScriptBinding<ScriptSteamLobbyHandler>::methods(ScriptMethods<ScriptSteamLobbyHandler> &m)
{
    // Methods with fixed argument and result types are bound directly. Those that accept several
    // shapes, or return tables or several values, go through the functions above.
    m.method<&ScriptSteamLobbyHandler::id>("id"); // id() -> the lobby's id as decimal text
    // setup_callbacks(f(status), f(data), f(message)) -> boolean
    m.custom<&script_setup_callbacks>("setup_callbacks");
    m.method<&ScriptSteamLobbyHandler::owned>("owned"); // owned() -> boolean: the local user owns the lobby
    // get_lobby_data([key, ... | {keys}]) -> table | text | nil
    m.custom<&script_get_lobby_data>("get_lobby_data");
    // set_lobby_data(key, value, ... | {key = value} | key) -> boolean: a lone key deletes
    m.custom<&script_answer<&ScriptSteamLobbyHandler::set_lobby_data>>("set_lobby_data");
    // delete_lobby_data(key) -> boolean
    m.custom<&script_answer<&ScriptSteamLobbyHandler::delete_lobby_data>>("delete_lobby_data");
    // set_member_data(key, value, ... | {key = value}) -> boolean
    m.custom<&script_answer<&ScriptSteamLobbyHandler::set_member_data>>("set_member_data");
    // get_member_data(member, key, ... | {keys}) -> table
    m.custom<&script_get_member_data>("get_member_data");
    // get_latest_data(): the data callback runs now
    m.method<&ScriptSteamLobbyHandler::get_latest_data>("get_latest_data");
    // set_lobby_type("friend" | "public" | "invisible")
    m.custom<&script_set_lobby_type>("set_lobby_type");
    m.method<&ScriptSteamLobbyHandler::publish>("publish");                   // publish(): set_lobby_type("public")
    m.method<&ScriptSteamLobbyHandler::lobby_type>("lobby_type");             // lobby_type() -> name
    m.method<&ScriptSteamLobbyHandler::member_limit>("member_limit");         // member_limit() -> number
    m.method<&ScriptSteamLobbyHandler::set_member_limit>("set_member_limit"); // set_member_limit(n) -> boolean
    m.custom<&script_lobby_members>("lobby_members");                         // lobby_members() -> {id = name}
    // send_message(key, value, ... | {key = value}) -> boolean
    m.custom<&script_answer<&ScriptSteamLobbyHandler::send_message>>("send_message");
    m.method<&ScriptSteamLobbyHandler::set_joinable>("set_joinable"); // set_joinable(boolean) -> boolean
    m.method<&ScriptSteamLobbyHandler::leave_lobby>("leave_lobby");   // leave_lobby()
    // publish_server_details(server id text) -> boolean
    m.method<&ScriptSteamLobbyHandler::publish_server_details>("publish_server_details");
    // get_server_details() -> true, SteamId server, SteamId owner | false
    m.custom<&script_get_server_details>("get_server_details");
}

} // namespace vko
