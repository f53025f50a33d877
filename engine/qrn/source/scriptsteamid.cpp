#include "qrn/scriptsteamid.h"

#include "platform/steam/steamid.h"

#include "lua.h"

#include <memory>

namespace qrn {

namespace steam = vko::network::steam;

namespace {

uint32_t type_of(uint64_t id) { return steam::steam_id_account_type(id); }

// SteamId:new(text): the nil id unless the argument is a number text. A Lua
// number is a string too for lua_isstring; only real strings count.
int script_new(lua_State *L)
{
    uint64_t id = 0;
    if (lua_type(L, 2) == LUA_TSTRING)
        steam::steam_id_from_string(lua_tostring(L, 2), id);
    ScriptSteamId::push_new(L, id);
    return 1;
}

} // namespace

void ScriptSteamId::push_new(lua_State *L, uint64_t id)
{
    auto object = std::make_unique<ScriptSteamId>(id);
    object->push(L);
    object.release();   // the handle owns it now
}

bool ScriptSteamId::valid() const { return steam::steam_id_is_valid(_id); }

bool ScriptSteamId::blank_anonymous() const
{
    return steam::steam_id_account(_id) == 0 && anonymous() && steam::steam_id_instance(_id) == 0;
}

bool ScriptSteamId::gameserver() const
{
    return type_of(_id) == steam::ACCOUNT_TYPE_GAME_SERVER || type_of(_id) == steam::ACCOUNT_TYPE_ANON_GAME_SERVER;
}

bool ScriptSteamId::contentserver() const { return type_of(_id) == steam::ACCOUNT_TYPE_CONTENT_SERVER; }
bool ScriptSteamId::clan() const { return type_of(_id) == steam::ACCOUNT_TYPE_CLAN; }
bool ScriptSteamId::chat() const { return type_of(_id) == steam::ACCOUNT_TYPE_CHAT; }

bool ScriptSteamId::lobby() const
{
    return chat() && (steam::steam_id_instance(_id) & steam::INSTANCE_LOBBY_FLAG) != 0;
}

bool ScriptSteamId::individual() const { return type_of(_id) == steam::ACCOUNT_TYPE_INDIVIDUAL; }

bool ScriptSteamId::anonymous() const
{
    return type_of(_id) == steam::ACCOUNT_TYPE_ANON_USER || type_of(_id) == steam::ACCOUNT_TYPE_ANON_GAME_SERVER;
}

bool ScriptSteamId::anonymous_user() const { return type_of(_id) == steam::ACCOUNT_TYPE_ANON_USER; }

std::string ScriptSteamId::text() const { return steam::steam_id_to_string(_id); }

} // namespace qrn

namespace vko {

void ScriptBinding<qrn::ScriptSteamId>::methods(ScriptMethods<qrn::ScriptSteamId> &m)
{
    using qrn::ScriptSteamId;
    // SteamId:new(text) -> SteamId: the nil id unless the text is a number
    m.set("new", &qrn::script_new);
    m.method<&ScriptSteamId::valid>("valid");                     // valid() -> boolean
    m.method<&ScriptSteamId::blank_anonymous>("blank_anonymous"); // blank_anonymous() -> boolean
    m.method<&ScriptSteamId::gameserver>("gameserver");           // gameserver() -> boolean
    m.method<&ScriptSteamId::contentserver>("contentserver");     // contentserver() -> boolean
    m.method<&ScriptSteamId::clan>("clan");                       // clan() -> boolean
    m.method<&ScriptSteamId::chat>("chat");                       // chat() -> boolean
    m.method<&ScriptSteamId::lobby>("lobby");                     // lobby() -> boolean
    m.method<&ScriptSteamId::individual>("individual");           // individual() -> boolean
    m.method<&ScriptSteamId::anonymous>("anonymous");             // anonymous() -> boolean
    m.method<&ScriptSteamId::anonymous_user>("anonymous_user");   // anonymous_user() -> boolean
    // tostring() -> the id's decimal text; tostring(id) alike
    m.method<&ScriptSteamId::text>("tostring");
    m.method<&ScriptSteamId::text>("__tostring");
}

} // namespace vko
