#include "qrn/steam.h"

#include "qrn/lightfx.h"
#include "qrn/scriptgsbrowser.h"
#include "qrn/scriptgsquery.h"
#include "qrn/scriptsteamid.h"
#include "qrn/steamgameserverhandler.h"

#include "platform/steam/steamid.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

namespace qrn {

namespace steam = vko::network::steam;

Steam::Steam() = default;
Steam::~Steam() = default;

bool Steam::create_and_init() { return instance()->init(); }

bool Steam::init()
{
    if (_initialised)
        return _init_result;
    _initialised = true;
    _init_result = true;
    // The client, the statistics, leaderboards and overlay come with their
    // own steps; the server has no client side to hook.
    _gs_handler = std::make_unique<SteamGameServerHandler>();
    _ipc_failure.reset();
    _ipc_failure = std::make_unique<CCallback<Steam, IPCFailure_t, false>>(this, &Steam::on_ipc_failure_callback);
    return _init_result;
}

void Steam::update()
{
    if (!_initialised || !_init_result)
        return;
    if (_gs_handler)
        _gs_handler->update();
}

bool Steam::gameserver_start(lua_State *L, int first)
{
    if (!_gs_handler) {
        vko::ERR << "qrn::Steam::gameserver_start : GameServer is invalid\n";
        return false;
    }
    _gs_handler->stop();
    const int count = lua_gettop(L) - first + 1;
    if (count >= 1)
        _gs_handler->setup_callbacks(L, first);
    // Without a parameters table the server starts with the defaults.
    const bool with_table = count >= 2 && lua_istable(L, first + 1);
    return _gs_handler->start(with_table ? L : nullptr, first + 1);
}

void Steam::gameserver_stop()
{
    if (!_gs_handler) {
        vko::ERR << "qrn::Steam::gameserver_stop : GameServer is invalid\n";
        return;
    }
    _gs_handler->stop();
}

std::string Steam::gameserver_id()
{
    if (!_gs_handler) {
        vko::ERR << "qrn::Steam::gameserver_id : GameServer is invalid";
        return steam::steam_id_to_string(0);
    }
    return _gs_handler->id();
}

// The user side is absent on the server: there is no local account.
std::string Steam::userid() const { return "invalid_id"; }

bool Steam::is_local_account(const std::string &) const { return false; }

std::string Steam::username(lua_State *L, int first) const
{
    const int count = lua_gettop(L) - first + 1;
    if (count == 0 || count > 1 || lua_type(L, first) != LUA_TSTRING)
        return std::string();   // without the friends side no persona name exists
    const std::string text = lua_tostring(L, first);
    uint64_t id = 0;
    return steam::steam_id_from_string(text, id) ? std::string() : text;
}

void Steam::on_ipc_failure_callback(IPCFailure_t *event)
{
    for (int i = 0; i < 20; ++i)
        vko::ERR << "Steam::on_ipc_failure_callback( ... ) : " << int(event->m_eFailureType) << "\n";
}

void publish_script_globals(vko::LuaInterpreter &interpreter)
{
    lua_State *L = interpreter.state();
    vko::script::register_class_in<Steam>(L);
    vko::script::register_class_in<ScriptSteamId>(L);
    vko::script::register_class_in<ScriptGSBrowser>(L);
    vko::script::register_class_in<ScriptGSQuery>(L);
    Steam::instance()->push(L);
    interpreter.set_global("Steam");
    vko::script::register_class_in<LightFX>(L);
    LightFX::instance()->push(L);
    interpreter.set_global("LightFX");
}

} // namespace qrn

namespace vko {

namespace {

using qrn::Steam;

int push_text(lua_State *L, const std::string &text)
{
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

std::string text_argument(lua_State *L, int index)
{
    const char *text = lua_tostring(L, index);
    return text ? text : "";   // a missing text is the empty text
}

int script_gs_handler(lua_State *L, Steam &steam)
{
    if (qrn::SteamGameServerHandler *handler = steam.gs_handler()) {
        // The handler may predate this interpreter.
        script::register_class_in<qrn::SteamGameServerHandler>(L);
        handler->push(L);
    }
    else
        lua_pushnil(L);
    return 1;
}

int script_gameserver_start(lua_State *L, Steam &steam)
{
    lua_pushboolean(L, steam.gameserver_start(L, 2));
    return 1;
}

int script_is_local_account(lua_State *L, Steam &steam)
{
    lua_pushboolean(L, steam.is_local_account(text_argument(L, 2)));
    return 1;
}

int script_username(lua_State *L, Steam &steam) { return push_text(L, steam.username(L, 2)); }

int client_running(lua_State *L, Steam &)
{
    lua_pushboolean(L, SteamAPI_IsSteamRunning());
    return 1;
}

// The user and application sides: absent on the server.
int answer_false(lua_State *L, Steam &)
{
    lua_pushboolean(L, false);
    return 1;
}

int answer_nil(lua_State *L, Steam &)
{
    lua_pushnil(L);
    return 1;
}

int answer_nothing(lua_State *, Steam &) { return 0; }

int answer_empty_text(lua_State *L, Steam &) { return push_text(L, ""); }

} // namespace

void ScriptBinding<Steam>::methods(ScriptMethods<Steam> &m)
{
    m.method<&Steam::init>("init");
    m.custom<&client_running>("client_running");
    m.method<&Steam::update>("update");
    m.custom<&script_gs_handler>("gs_handler");
    m.custom<&script_gameserver_start>("gameserver_start");   // gameserver_start(f(connected, secure), parameters)
    m.method<&Steam::gameserver_stop>("gameserver_stop");
    m.method<&Steam::gameserver_id>("gameserver_id");
    m.method<&Steam::userid>("userid");
    m.custom<&script_is_local_account>("is_local_account");   // is_local_account(id)
    m.custom<&script_username>("username");                   // username([id])
    m.custom<&answer_false>("logged_on");
    m.custom<&answer_empty_text>("current_language");
    m.custom<&answer_empty_text>("available_languages");
    m.custom<&answer_false>("is_low_violence");
    // Statistics, leaderboards, lobbies, friends and the overlay join with
    // their own steps; until then they answer nil or false.
    m.custom<&answer_nil>("sa_handler");
    m.custom<&answer_nil>("lb_handler");
    m.custom<&answer_false>("create_lobby");
    m.custom<&answer_false>("join_lobby");
    m.custom<&answer_nil>("lobby");
    m.custom<&answer_nil>("friends");
    m.custom<&answer_nothing>("overlay_activate");
    m.custom<&answer_nothing>("overlay_set_position");
    m.custom<&answer_false>("overlay_open");
    m.custom<&answer_nothing>("overlay_show_webpage");
    m.custom<&answer_nil>("overlay_listener");
    m.custom<&answer_nil>("request_listener");
    m.custom<&answer_nil>("usa_viewer");
}

} // namespace vko
