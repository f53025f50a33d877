/*
 * Runs a Steam game server for Lua scripts and tells them when its connection status changes. A
 * script starts the server, stores details and a player list in the handler, and calls update from
 * time to time to push both to Steam; storing alone sends nothing, while game data goes out at
 * once. The outcome of the logon comes back later through Steam events, which set the connected
 * and secure flags and then call the script's status callback. Because start() wipes details and
 * players, both have to be given after it. The second half binds the handler's methods to their
 * script names.
 */
#include "qrn/steamgameserverhandler.h"

#include "qrn/scriptcallback.h"
#include "qrn/scripttexts.h"

#include "platform/steam/steamid.h"

#include "veskox/console/socketaddress.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

namespace qrn {

namespace steam = vko::network::steam;

namespace {

// The field of the table at index when it is not nil, through read.
template <class T, class Read> void read_field(lua_State *L, int index, const char *key, T &out, Read read)
{
    // An absent field reads as nil and leaves out as it was, so defaults or earlier values survive
    // a partial table.
    lua_getfield(L, index, key);
    if (!lua_isnil(L, -1))
        out = read(L, -1);
    // Popped on both paths, so the stack is level again before the next field is read.
    lua_pop(L, 1);
}

// Lua's conversion applies: the text '5' gives 5, a value that is no number gives 0, and wider
// integers are cut to 32 bits.
int32_t integer_at(lua_State *L, int index) { return static_cast<int32_t>(lua_tointeger(L, index)); }

void read_integer(lua_State *L, int index, const char *key, int32_t &out) { read_field(L, index, key, out, integer_at); }
void read_text(lua_State *L, int index, const char *key, std::string &out) { read_field(L, index, key, out, text_at); }

// The type is tested first because lua_tostring would also accept a number and turn it into a
// string on the stack. So 5 is refused before any parsing, and 'abc' is refused by the parser.
bool id_from_argument(lua_State *L, int index, uint64_t &id)
{
    return lua_type(L, index) == LUA_TSTRING && steam::steam_id_from_string(lua_tostring(L, index), id);
}

void set_key_value(const std::string &key, const std::string &value)
{
    // The updater is used without a null test, so callers must have made sure that it exists;
    // set_game_data does so before its first call.
    SteamMasterServerUpdater()->SetKeyValue(key.c_str(), value.c_str());
    vko::INF << "qrn::SteamGameServerHandler::set_game_data - Setting GAME data : " << key << ", " << value
             << "\n";
}

} // namespace

// Ties each Steam event to its member function. The events arrive only when the platform's
// callbacks are run, so a successful start() is not yet a connection.
SteamGameServerHandler::SteamGameServerHandler()
    : _connected_callback(this, &SteamGameServerHandler::on_steamservers_connected_callback),
      _disconnected_callback(this, &SteamGameServerHandler::on_steamservers_disconnected_callback),
      _policy_callback(this, &SteamGameServerHandler::on_policy_response_callback)
{
}

// Overlays the table on _parameters, which start() has just reset to the defaults. Fields that are
// missing keep those defaults.
void SteamGameServerHandler::read_start_parameters(lua_State *L, int index)
{
    lua_getfield(L, index, "ip_address");
    if (lua_type(L, -1) == LUA_TSTRING) {
        vko::IPAddress address(_parameters.ip_address);
        vko::IPAddress::from_string(lua_tostring(L, -1), address);
        _parameters.ip_address = address.value();
    }
    lua_pop(L, 1);
    read_integer(L, index, "port_authentication", _parameters.port_authentication);
    read_integer(L, index, "port_server", _parameters.port_server);
    read_integer(L, index, "port_spectator", _parameters.port_spectator);
    read_integer(L, index, "port_master_server_update", _parameters.port_master_server_update);
    read_integer(L, index, "server_mode", _parameters.server_mode);
    read_text(L, index, "game_dir", _parameters.game_dir);
    read_text(L, index, "server_version", _parameters.server_version);
}

// Shows the values as the script gave them, before the ports are cut. The tests look for single
// rows such as "port_spectator : 70000", so the wording and the line breaks matter to them.
void SteamGameServerHandler::log_start_parameters() const
{
    const GameServerStartParameters &p = _parameters;
    vko::INF << "GameServer Startup params :" << "\nport_authentication : " << p.port_authentication
             << "\nport_server : " << p.port_server << "\nport_spectator : " << p.port_spectator
             << "\nport_master_server_update : " << p.port_master_server_update << "\nserver_mode : " << p.server_mode
             << "\ngame_dir : " << p.game_dir << "\nserver_version : " << p.server_version << "\n";
}

// Returns true only when the platform accepted the server. A refused or failed start leaves
// _details, _players and the status flags alone and does not call the status callback.
bool SteamGameServerHandler::start(lua_State *L, int index)
{
    vko::INF << "SteamGameServerHandler::start()\n";
    // Must come before the parameters are reset, so that a second start cannot change what the
    // running server was started with.
    if (_started) {
        vko::WRN << "SteamGameServerHandler::start(), server already started\n";
        return false;
    }
    // Begins from the defaults again, so nothing from an earlier start carries over. Without a
    // table the server starts on the defaults alone.
    _parameters = GameServerStartParameters();
    if (L != nullptr && lua_istable(L, index))
        read_start_parameters(L, index);
    // Logged ahead of the platform call, so the parameters can be read in the log even when the
    // start fails.
    log_start_parameters();
    // A port of 70000 reaches the platform as 70000 - 65536 = 4464, while the stored parameter
    // stays 70000.
    const GameServerStartParameters &p = _parameters;
    // Ports pass cut to 16 bits, as the platform takes them.
    if (!SteamGameServer_Init(p.ip_address, uint16_t(p.port_authentication), uint16_t(p.port_server),
                              uint16_t(p.port_spectator), uint16_t(p.port_master_server_update), p.server_mode,
                              p.game_dir.c_str(), p.server_version.c_str())) {
        // _started is still false here, so the script may simply try again with other parameters.
        vko::ERR << "SteamGameServer_Init call failed\n";
        return false;
    }
    if (ISteamMasterServerUpdater *updater = SteamMasterServerUpdater()) {
        const int count = updater->GetNumMasterServers();
        vko::INF << "SteamMasterServerUpdater num masterservers : " << count << "\n";
        for (int i = count - 1; i >= 0; --i) {
            // Zeroed for each server, so the log line ends properly even if the call writes
            // nothing.
            char address[256] = {};
            updater->GetMasterServerAddress(i, address, sizeof address);
            vko::INF << "SteamMasterServerUpdater : " << address << "\n";
        }
        updater->SetActive(true);
    }
    // Logging on only begins here. Its result comes later as an event, and _connected stays false
    // until on_policy_response_callback.
    SteamGameServer()->LogOn();
    // Details and players belong to one run of the server. A server_name set before start() is
    // lost here.
    _details = GameServerDetails();
    _players.clear();
    _started = true;
    return true;
}

// May be called at any time. When nothing is started it skips the platform calls but still clears
// the flags and notifies the script, which therefore hears (false, false) on each call.
void SteamGameServerHandler::stop()
{
    vko::INF << "SteamGameServerHandler::stop()\n";
    if (_started) {
        // The updater is switched off and the server logged off while their interfaces still
        // exist; the shutdown comes last because SteamGameServer() returns null after it.
        if (ISteamMasterServerUpdater *updater = SteamMasterServerUpdater())
            updater->SetActive(false);
        if (ISteamGameServer *server = SteamGameServer())
            server->LogOff();
        SteamGameServer_Shutdown();
    }
    // Cleared before notify_status, which reads the flags. Players and details are left in place
    // until the next successful start.
    _started = false;
    _connected = false;
    _secure = false;
    notify_status();
}

// Does nothing, and logs nothing, while no server is started, so scripts can call it on every
// tick.
void SteamGameServerHandler::update()
{
    if (_started)
        update_server_details();
}

// Scripts can also call this directly, without the _started test in update(); the null test below
// then ends the call with a warning.
void SteamGameServerHandler::update_server_details()
{
    // Only a warning: the data is sent all the same, as long as the interfaces exist.
    if (!_connected)
        vko::WRN << "SteamGameServerHandler::update_server_details() _connected_to_backend = false.\n";
    ISteamMasterServerUpdater *updater = SteamMasterServerUpdater();
    ISteamGameServer *server = SteamGameServer();
    if (updater == nullptr || server == nullptr) {
        vko::WRN << "qrn::SteamGameServerHandler::update_server_details - Steam is not initialized, no operation done!\n";
        return;
    }
    const GameServerDetails &d = _details;
    // The player limit is cut to 16 bits for this call, while UpdateServerStatus below receives it
    // whole.
    updater->SetBasicServerData(7, true, "255", d.game_name.c_str(), uint16_t(d.max_num_players),
                                d.password_protected != 0, d.game_description.c_str());
    // The player count is the length of the list, not the current_num_players a script may have
    // set. With three players added and current_num_players = 10, Steam is told 3.
    server->UpdateServerStatus(static_cast<int>(_players.size()), d.max_num_players, d.current_num_bots,
                               d.server_name.c_str(), "", d.map_name.c_str());
    for (GameServerPlayer &player : _players) {
        // The update is tried first, so a player past the logging limit is still sent each time
        // and only the error line is dropped. A negative score wraps when made unsigned: -1 goes
        // out as 4294967295.
        if (server->BUpdateUserData(player.id, player.name.c_str(), uint32_t(player.score)) ||
            player.failed_updates >= MAX_LOGGED_FAILURES)
            continue;
        // Counts failures over the player's whole stay in the list, since a success does not reset
        // it. Removing and adding the player starts again with a fresh entry.
        ++player.failed_updates;
        vko::ERR << "qrn::SteamGameServerHandler::update_server_details : update userdata for id("
                 << steam::steam_id_to_string(player.id) << ") failed!\n";
    }
    if (const uint64_t dropped = vko::platform::steam::take_query_drop_report())
        vko::WRN << "[SteamGameServerHandler] Server queries over the rate limits dropped: " << dropped << "\n";
}

// Merges the table into the stored details; fields it lacks keep their values. Steam sees the
// change at the next update.
void SteamGameServerHandler::set_server_details(lua_State *L, int index)
{
    if (!lua_istable(L, index)) {
        vko::ERR << "qrn::SteamGameServerHandler::set_server_details, expected table aborting!\n";
        return;
    }
    GameServerDetails &d = _details;
    read_text(L, index, "game_name", d.game_name);
    read_text(L, index, "game_description", d.game_description);
    read_text(L, index, "map_name", d.map_name);
    read_text(L, index, "password", d.password);
    read_text(L, index, "server_name", d.server_name);
    read_integer(L, index, "max_num_players", d.max_num_players);
    read_integer(L, index, "password_protected", d.password_protected);
    read_integer(L, index, "current_num_players", d.current_num_players);
    read_integer(L, index, "current_num_bots", d.current_num_bots);
}

// Accepts one key to delete, one table of pairs, or a flat row of keys and values starting at
// first. Other shapes, such as three values or a lone number, change nothing and log nothing.
void SteamGameServerHandler::set_game_data(lua_State *L, int first)
{
    if (SteamMasterServerUpdater() == nullptr) {
        vko::WRN << "qrn::SteamGameServerHandler::set_game_data - Steam is not initialized, no operation done!\n";
        return;
    }
    // For set_game_data('mode', 'ctf', 'map', 'x') the handler is at index 1 and first is 2, so
    // the top is 5 and count is 5 - 2 + 1 = 4.
    const int count = lua_gettop(L) - first + 1;
    if (count == 1 && lua_type(L, first) == LUA_TSTRING) {
        const std::string key = lua_tostring(L, first);
        SteamMasterServerUpdater()->SetKeyValue(key.c_str(), "");
        vko::INF << "qrn::SteamGameServerHandler::set_game_data - Deleting GAME data : " << key
                 << " (setting to empty string)\n";
    } else if (count == 1 && lua_istable(L, first)) {
        // text_map leaves out what has no text form: of {z = 1, c = {}} only z = "1" is set.
        for (const auto &[key, value] : text_map(L, first))
            set_key_value(key, value);
    } else if (count >= 2 && count % 2 == 0) {
        // count is even here, so i + 1 is always a given argument. With first 2 and count 4, the
        // pairs start at 2 and 4.
        for (int i = first; i < first + count; i += 2)
            set_key_value(text_at(L, i), text_at(L, i + 1));
    }
}

// Without an updater this does nothing and, unlike set_game_data, gives no warning.
void SteamGameServerHandler::clear_game_data()
{
    if (ISteamMasterServerUpdater *updater = SteamMasterServerUpdater())
        updater->ClearAllKeyValues();
}

// Adds to the local list only; Steam learns of the player at the next update. The id must be text,
// while name and score are optional.
void SteamGameServerHandler::add_player(lua_State *L, int first)
{
    if (lua_gettop(L) < first) {
        vko::ERR << "qrn::SteamGameServerHandler::add_player : invalid num args\n";
        return;
    }
    uint64_t id = 0;
    if (!id_from_argument(L, first, id)) {
        vko::ERR << "qrn::SteamGameServerHandler::add_player : first argument is not a SteamId\n";
        return;
    }
    // An id already in the list keeps its first name and score, and the second call is dropped
    // silently. This keeps ids unique, which remove_player relies on when it stops at the first
    // match.
    for (const GameServerPlayer &player : _players)
        if (player.id == id)
            return;
    vko::INF << "qrn::SteamGameServerHandler::add_player : adding player(" << lua_tostring(L, first) << ")\n";
    GameServerPlayer player;
    player.id = id;
    // Arguments past the top have type LUA_TNONE, so missing ones fail these tests just as wrongly
    // typed ones do. A name given as 7 therefore leaves the name empty.
    if (lua_type(L, first + 1) == LUA_TSTRING)
        player.name = lua_tostring(L, first + 1);
    if (lua_type(L, first + 2) == LUA_TNUMBER)
        player.score = integer_at(L, first + 2);
    _players.push_back(player);
}

void SteamGameServerHandler::remove_player(const std::string &id_text)
{
    uint64_t id = 0;
    // Text that is no id ends here; '12345' parses, so it goes on to the search and is reported as
    // not found.
    if (!steam::steam_id_from_string(id_text, id)) {
        vko::ERR << "qrn::SteamGameServerHandler::script_remove_player : provided id(" << id_text
                 << ") is not a SteamId\n";
        return;
    }
    for (auto it = _players.begin(); it != _players.end(); ++it) {
        if (it->id != id)
            continue;
        // Logged before the erase, because the name is read from the entry itself.
        vko::INF << "qrn::SteamGameServerHandler::remove_player : player(" << steam::steam_id_to_string(id) << ", "
                 << it->name << ")\n";
        // The erase invalidates the iterator, so the loop must be left at once. The remaining
        // players keep their order.
        _players.erase(it);
        return;
    }
    vko::ERR << "qrn::SteamGameServerHandler::remove_player : player(" << steam::steam_id_to_string(id)
             << ") NOT found!\n";
}

void SteamGameServerHandler::setup_callbacks(lua_State *L, int index)
{
    // Calling it without an argument leaves the present callback in place.
    if (lua_gettop(L) >= index)
        _status_callback.set(L, index);
}

// Gives the text of id 0, which is "0", while no server runs, so scripts always get a string.
std::string SteamGameServerHandler::id() const
{
    if (!_started || SteamGameServer() == nullptr) {
        vko::WRN << "SteamGameServerHandler::GetSteamID() Cannot retrieve steam id from gameserver that isn't "
                    "started.\n";
        return steam::steam_id_to_string(0);
    }
    return steam::steam_id_to_string(SteamGameServer()->GetSteamID());
}

// Without a server the address 0 is turned into text, so the result is a string here too.
std::string SteamGameServerHandler::ip() const
{
    const ISteamGameServer *server = SteamGameServer();
    return vko::IPAddress(server ? server->GetPublicIP() : 0).to_string();
}

// Does not mark the handler as connected. Only the policy response does that, since it also tells
// whether the server is secure.
void SteamGameServerHandler::on_steamservers_connected_callback(SteamServersConnected_t *)
{
    vko::INF << "qrn::SteamGameServerHandler::on_steamservers_connected_callback\n";
}

void SteamGameServerHandler::on_steamservers_disconnected_callback(SteamServersDisconnected_t *event)
{
    vko::INF << "qrn::SteamGameServerHandler::on_steamservers_disconnected_callback, result : " << event->m_eResult
             << "\n";
    // Only the connection flag changes; _secure keeps the value of the last policy response.
    _connected = false;
    notify_status();
}

// This is the point where the server counts as connected. Both flags are set before notify_status,
// so the script gets a matching pair.
void SteamGameServerHandler::on_policy_response_callback(GSPolicyResponse_t *event)
{
    const std::string address = ip();
    vko::INF << "qrn::SteamGameServerHandler::on_policy_response_callback, is secure : " << int(event->m_bSecure)
             << ", ip : " << address << "\n";
    _connected = true;
    _secure = event->m_bSecure == 1;
    P2PSessionState_t session;
    ISteamGameServerNetworking *networking = SteamGameServerNetworking();
    ISteamGameServer *server = SteamGameServer();
    // Asks for the session state of the server's own id, for the log alone. session is
    // uninitialised until this call succeeds, so it may be read only inside the branch.
    if (networking && server && networking->GetP2PSessionState(server->GetSteamID(), &session))
        vko::INF << "qrn::SteamGameServerHandler::on_policy_response_callback : "
                 << vko::IPAddress(session.m_nRemoteIP).to_string() << ":" << session.m_nRemotePort << "\n";
    notify_status();
}

void SteamGameServerHandler::notify_status()
{
    // The lambda returns the number of values it pushed, in the order connected, secure. An error
    // raised by the script's function is logged and does not stop the handler.
    call_script_callback(_status_callback, "[SteamGameServerHandler] status", [&](lua_State *state) {
        lua_pushboolean(state, _connected);
        lua_pushboolean(state, _secure);
        return 2;
    });
}

} // namespace qrn

namespace vko {

namespace {

using qrn::SteamGameServerHandler;

int script_start(lua_State *L, SteamGameServerHandler &h)
{
    // Index 1 holds the handler itself in a method call, so the script's own arguments begin at 2
    // in all these wrappers.
    lua_pushboolean(L, h.start(L, 2));
    return 1;
}

int script_set_server_details(lua_State *L, SteamGameServerHandler &h)
{
    h.set_server_details(L, 2);
    return 0;
}

int script_set_game_data(lua_State *L, SteamGameServerHandler &h)
{
    h.set_game_data(L, 2);
    return 0;
}

int script_add_player(lua_State *L, SteamGameServerHandler &h)
{
    h.add_player(L, 2);
    return 0;
}

int script_remove_player(lua_State *L, SteamGameServerHandler &h)
{
    h.remove_player(qrn::text_at(L, 2));
    return 0;
}

// Builds a new table on each call, so changing it in a script does not touch the handler's list.
int script_players(lua_State *L, SteamGameServerHandler &h)
{
    lua_createtable(L, 0, static_cast<int>(h.players().size()));
    for (const qrn::GameServerPlayer &player : h.players()) {
        // Keys are id texts, the form add_player and remove_player take, so a script can pass them
        // straight back.
        lua_pushstring(L, network::steam::steam_id_to_string(player.id).c_str());
        lua_pushstring(L, player.name.c_str());
        // Takes the key and the value off the stack, leaving the table on top for the next round
        // and for the return.
        lua_settable(L, -3);
    }
    return 1;
}

int script_setup_callbacks(lua_State *L, SteamGameServerHandler &h)
{
    h.setup_callbacks(L, 2);
    return 0;
}

int script_status(lua_State *L, SteamGameServerHandler &h)
{
    lua_pushboolean(L, h.started());
    lua_pushboolean(L, h.connected());
    return 2;
}

} // namespace

// Members that need no Lua arguments are bound directly with method; those that read the stack or
// push several values go through the wrappers above with custom.
void ScriptBinding<SteamGameServerHandler>::methods(ScriptMethods<SteamGameServerHandler> &m)
{
    m.custom<&script_start>("start");   // start(parameters) -> boolean
    m.method<&SteamGameServerHandler::stop>("stop");     // stop()
    m.method<&SteamGameServerHandler::update>("update"); // update()
    // update_server_details(): sends the details set last
    m.method<&SteamGameServerHandler::update_server_details>("update_server_details");
    m.custom<&script_set_server_details>("set_server_details");   // set_server_details(table)
    m.custom<&script_set_game_data>("set_game_data");             // set_game_data(key | table | key, value, ...)
    m.method<&SteamGameServerHandler::clear_game_data>("clear_game_data"); // clear_game_data()
    m.custom<&script_add_player>("add_player");         // add_player(id, name, score)
    m.custom<&script_remove_player>("remove_player");   // remove_player(id)
    m.custom<&script_players>("players");               // players() -> {id = name}
    m.custom<&script_setup_callbacks>("setup_callbacks");   // setup_callbacks(f(connected, secure))
    m.custom<&script_status>("status");                     // status() -> started, connected
    m.method<&SteamGameServerHandler::id>("id"); // id() -> id text
    m.method<&SteamGameServerHandler::ip>("ip"); // ip() -> the public address as text
}

} // namespace vko
