/*
 * Holds what is known of one game server, its id, rules, player names and Steam server item, and
 * offers it to Lua as an object. The data is set once in the constructor and the script methods
 * only read it. Values taken from the item depend on item_valid(), while the id, rules and players
 * are answered regardless.
 */
#include "qrn/scriptsteamgameserver.h"

#include "platform/steam/steamid.h"

#include "veskox/console/socketaddress.h"

#include "lua.h"

namespace qrn {

namespace steam = vko::network::steam;

std::string server_address_text(uint32_t ip, int port)
{
    return vko::SocketAddress(vko::IPAddress(ip), port).to_string();
}

// Rules and players are taken by value and moved in, so the object keeps its own data and can
// outlive the entry it was made from.
ScriptSteamGameServer::ScriptSteamGameServer(uint64_t id, std::map<std::string, std::string> rules,
                                             std::vector<std::string> players, const gameserveritem_t &item)
    : _id(id), _rules(std::move(rules)), _players(std::move(players)), _item(item)
{
}

std::string ScriptSteamGameServer::id() const { return steam::steam_id_to_string(_id); }

// A rule whose value really is "missing" looks the same as an absent one; server_data() tells them
// apart.
std::string ScriptSteamGameServer::key_value(const std::string &name) const
{
    auto it = _rules.find(name);
    return it == _rules.end() ? "missing" : it->second;
}

// Judges the id inside the item, not _id, so id() can return a text while the item getters below
// give "" or -1.
bool ScriptSteamGameServer::item_valid() const { return steam::steam_id_is_valid(_item.m_steamID); }

std::string ScriptSteamGameServer::connection_ip() const
{
    return item_valid() ? server_address_text(_item.m_NetAdr.m_unIP, _item.m_NetAdr.m_usConnectionPort) : "";
}

std::string ScriptSteamGameServer::query_ip() const
{
    return item_valid() ? server_address_text(_item.m_NetAdr.m_unIP, _item.m_NetAdr.m_usQueryPort) : "";
}

// -1 keeps an unknown value apart from a real 0, such as a server without players.
int ScriptSteamGameServer::ping() const { return item_valid() ? _item.m_nPing : -1; }
int ScriptSteamGameServer::num_members() const { return item_valid() ? _item.m_nPlayers : -1; }
int ScriptSteamGameServer::member_limit() const { return item_valid() ? _item.m_nMaxPlayers : -1; }

} // namespace qrn

namespace vko {

namespace {

using qrn::ScriptSteamGameServer;

int script_server_data(lua_State *L, ScriptSteamGameServer &server)
{
    lua_createtable(L, 0, static_cast<int>(server.rules().size()));
    for (const auto &[name, value] : server.rules()) {
        // Pushed with its length, so a value containing zero bytes stays whole. lua_setfield then
        // pops it, leaving the table on top for the next round; the name is passed as a C string
        // and ends at its first zero byte.
        lua_pushlstring(L, value.data(), value.size());
        lua_setfield(L, -2, name.c_str());
    }
    return 1;
}

int script_players(lua_State *L, ScriptSteamGameServer &server)
{
    lua_createtable(L, static_cast<int>(server.players().size()), 0);
    // Lua sequences start at 1, so a single player "bob" becomes {[1] = "bob"} and # counts 1.
    int index = 1;
    for (const std::string &name : server.players()) {
        lua_pushlstring(L, name.data(), name.size());
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

int script_tostring(lua_State *L, ScriptSteamGameServer &)
{
    lua_pushstring(L, "[GameServer]");
    return 1;
}

} // namespace

// Entries set with method wrap plain getters; the custom ones build their Lua value themselves and
// return how many results they pushed.
void ScriptBinding<ScriptSteamGameServer>::methods(ScriptMethods<ScriptSteamGameServer> &m)
{
    m.method<&ScriptSteamGameServer::id>("id");                  // id() -> id text
    m.method<&ScriptSteamGameServer::key_value>("key_value");   // key_value(name) -> value or "missing"
    m.custom<&script_server_data>("server_data");                // server_data() -> {name = value}
    m.custom<&script_players>("players");                        // players() -> {name, ...}
    m.method<&ScriptSteamGameServer::connection_ip>("connection_ip");   // connection_ip() -> "a.b.c.d:port" or ""
    m.method<&ScriptSteamGameServer::query_ip>("query_ip");             // query_ip() -> "a.b.c.d:port" or ""
    m.method<&ScriptSteamGameServer::ping>("ping");                     // ping() -> milliseconds or -1
    m.method<&ScriptSteamGameServer::num_members>("num_members");       // num_members() -> count or -1
    m.method<&ScriptSteamGameServer::member_limit>("member_limit");     // member_limit() -> count or -1
    m.custom<&script_tostring>("tostring");   // tostring() -> "[GameServer]"
    m.custom<&script_tostring>("__tostring");
}

} // namespace vko
