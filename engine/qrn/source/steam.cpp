/*
 * Runs the Steam object that scripts reach as the global Steam. create_and_init may pick the fake
 * backend and then calls init, which makes the three handlers and hooks up the callbacks; update
 * does nothing before that and afterwards drives two of the handlers. Queries ask the Steam
 * interfaces at the moment of the call and answer a neutral value, such as false or empty text,
 * when the interface is absent. The functions in the second half take their arguments from the Lua
 * stack, where the Steam object is at index 1, and hand them to these methods.
 */
#include "qrn/steam.h"

#include "qrn/lightfx.h"
#include "qrn/scriptgsbrowser.h"
#include "qrn/scriptgsquery.h"
#include "qrn/scriptsteamid.h"
#include "qrn/scriptsteamlobby.h"
#include "qrn/scriptsteamlobbybrowser.h"
#include "qrn/scriptsteamlobbyhandler.h"
#include "qrn/scriptsteamuser.h"
#include "qrn/steamgameserverhandler.h"
#include "qrn/steamlbhandler.h"
#include "qrn/steamlistener.h"
#include "qrn/steamsahandler.h"

#include "platform/steam/fake/fakeplatform.h"
#include "platform/steam/steamid.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/text.h"

#include "lua.h"

namespace qrn {

namespace steam = vko::network::steam;

namespace {

// Persona names are cut to 40 bytes, never in the middle of a character.
constexpr int MAX_NAME_BYTES = 40;

// Lets a null name or language from the platform become a std::string, which must not be built
// from a null pointer.
std::string text_or_empty(const char *text) { return text ? text : ""; }

// Only a build with the fake backend knows the setting.
void choose_client_backend()
{
    if constexpr (VKO_FAKE_PLATFORM) {
        const std::string path = vko::ConfigFile::get_string("steam_fake_world");
        // An empty setting leaves the backend as it is, and so does a world that cannot be used,
        // apart from the error line.
        if (path.empty())
            return;
        std::string error;
        if (vko::platform::steam::use_fake_world(path, error))
            vko::WRN << "[Steam] Fake platform backend: " << path << "\n";
        else
            vko::ERR << "[Steam] Fake platform backend not used: " << error << "\n";
    }
}

} // namespace

// Destroying the held handlers needs their complete types, which the includes above provide here.
Steam::Steam() = default;
Steam::~Steam() = default;

bool Steam::create_and_init()
{
    // The backend has to be chosen before init, which already asks for SteamClient and makes the
    // handlers. After the first init the choice is skipped, so a later call cannot swap the world
    // under them.
    if (!instance()->initialised())
        choose_client_backend();   // once: the world keeps its state until the process ends
    return instance()->init();
}

bool Steam::init()
{
    // A repeated call returns the first result and makes nothing new, so handler pointers given
    // out earlier stay valid.
    if (_initialised)
        return _init_result;
    _initialised = true;
    // The result is true even without a client: the handlers exist then too, and only the warning
    // hook is left out.
    _init_result = true;
    if (ISteamClient *client = SteamClient())
        client->SetWarningMessageHook(&Steam::on_warning_message);
    _sa_handler = std::make_unique<SteamSAHandler>();
    _lb_handler = std::make_unique<SteamLBHandler>();
    _gs_handler = std::make_unique<SteamGameServerHandler>();
    _overlay.register_callbacks();
    _overlay.set_notification_position("bottom_right");
    _ipc_failure.reset();
    // The callback object registers itself on construction and keeps this pointer, so it must not
    // outlive the Steam object. The last template argument, false, selects the client's callbacks
    // rather than the game server's.
    _ipc_failure = std::make_unique<CCallback<Steam, IPCFailure_t, false>>(this, &Steam::on_ipc_failure_callback);
    return _init_result;
}

void Steam::update()
{
    // Before init there are no handlers to drive, so a call made too early has no effect.
    if (!_initialised || !_init_result)
        return;
    if (_sa_handler)
        _sa_handler->update();
    if (_gs_handler)
        _gs_handler->update();
}

bool Steam::gameserver_start(lua_State *L, int first)
{
    if (!_gs_handler) {
        vko::ERR << "qrn::Steam::gameserver_start : GameServer is invalid\n";
        return false;
    }
    // Stopping comes before setup_callbacks, so the end of a running server is told to the
    // callback held until now and not to the new one.
    _gs_handler->stop();
    // Counts the arguments from first on: with the object at 1, the function at 2 and the table at
    // 3, first is 2 and the count is 2.
    const int count = lua_gettop(L) - first + 1;
    if (count >= 1)
        _gs_handler->setup_callbacks(L, first);
    // Without a parameters table the server starts with the defaults.
    const bool with_table = count >= 2 && lua_istable(L, first + 1);
    // The null state stands for "no table" and makes the handler use its defaults; a second
    // argument of another type, such as 'x', ends up here as well.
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
        // Gives the text of id 0, so the caller gets an id text without a handler too.
        return steam::steam_id_to_string(0);
    }
    return _gs_handler->id();
}

// Without the user side there is no local account.
std::string Steam::userid() const
{
    ISteamUser *user = SteamUser();
    const std::string text = user ? steam::steam_id_to_string(user->GetSteamID()) : std::string();
    // Covers both a missing user side and an id whose text comes out empty.
    return text.empty() ? "invalid_id" : text;
}

bool Steam::is_local_account(const std::string &id_text) const
{
    uint64_t id = 0;
    ISteamUser *user = SteamUser();
    // The order matters: id is compared only after the text has been parsed into it, so text that
    // is no id never matches through the initial 0.
    return user && steam::steam_id_from_string(id_text, id) && id == user->GetSteamID();
}

// Without the friends side no persona name exists.
std::string Steam::username(lua_State *L, int first) const
{
    ISteamFriends *friends = SteamFriends();
    const int count = lua_gettop(L) - first + 1;
    // No argument asks for the local user's own name. A single text is looked up as an id below;
    // more arguments or another type give empty text.
    if (count == 0)
        return friends ? vko::utf8_truncate(text_or_empty(friends->GetPersonaName()), MAX_NAME_BYTES) : "";
    if (count > 1 || lua_type(L, first) != LUA_TSTRING)
        return std::string();
    const std::string text = lua_tostring(L, first);
    uint64_t id = 0;
    // Text that is no id is returned unchanged and uncut: 'abc' gives 'abc'.
    if (!steam::steam_id_from_string(text, id))
        return text;
    // The cut respects characters: 39 one-byte letters followed by a two-byte one make 41 bytes,
    // and 39 remain.
    return friends ? vko::utf8_truncate(text_or_empty(friends->GetFriendPersonaName(id)), MAX_NAME_BYTES) : "";
}

// The user side is checked first, so without it the answer is false and BLoggedOn is not called.
bool Steam::logged_on() const { return SteamUser() && SteamUser()->BLoggedOn(); }

std::string Steam::current_language() const
{
    return SteamApps() ? text_or_empty(SteamApps()->GetCurrentGameLanguage()) : "";
}

std::string Steam::available_languages() const
{
    return SteamApps() ? text_or_empty(SteamApps()->GetAvailableGameLanguages()) : "";
}

bool Steam::is_low_violence() const { return SteamApps() && SteamApps()->BIsLowViolence(); }

void Steam::on_ipc_failure_callback(IPCFailure_t *event)
{
    // One failure writes the same line twenty times; the tests count on that number.
    for (int i = 0; i < 20; ++i)
        vko::ERR << "Steam::on_ipc_failure_callback( ... ) : " << int(event->m_eFailureType) << "\n";
}

// Handed to the client as a plain function pointer, so it has no object to work with. The severity
// in the first parameter is not used, and a null text is logged as an empty one.
void Steam::on_warning_message(int, const char *text)
{
    vko::INF << "[STEAM] : " << (text ? text : "") << "\n";
}

void publish_script_globals(vko::LuaInterpreter &interpreter)
{
    lua_State *L = interpreter.state();
    // In the order of the wrapper's family; the handlers' classes come with
    // their first object.
    vko::script::register_class_in<Steam>(L);
    vko::script::register_class_in<ScriptSteamId>(L);
    vko::script::register_class_in<ScriptSteamUser>(L);
    vko::script::register_class_in<SteamSAHandler>(L);
    vko::script::register_class_in<ScriptSteamLobby>(L);
    vko::script::register_class_in<ScriptSteamLobbyBrowser>(L);
    vko::script::register_class_in<ScriptSteamLobbyHandler>(L);
    vko::script::register_class_in<ScriptSteamOverlayListener>(L);
    vko::script::register_class_in<ScriptSteamRequestListener>(L);
    vko::script::register_class_in<SteamUserSAViewer>(L);
    vko::script::register_class_in<ScriptGSBrowser>(L);
    vko::script::register_class_in<ScriptGSQuery>(L);
    // The object is pushed first because set_global works on the value left on the stack; LightFX
    // below follows the same order.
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
    // The length is passed along, so zero bytes inside the text survive. The 1 returned here, as
    // in the functions below, is the number of results left on the stack for Lua.
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

std::string text_argument(lua_State *L, int index)
{
    // lua_tostring returns null for a value that is neither string nor number, nil included; a
    // number is accepted and read as its digits.
    const char *text = lua_tostring(L, index);
    return text ? text : "";   // a missing text is the empty text
}

// The handlers may predate this interpreter.
template <class Handler> int push_handler(lua_State *L, Handler *handler)
{
    // Before init the pointers are null and the script gets nil.
    if (handler != nullptr) {
        script::register_class_in<Handler>(L);
        handler->push(L);
    } else
        lua_pushnil(L);
    return 1;
}

int script_sa_handler(lua_State *L, Steam &steam) { return push_handler(L, steam.stats_handler()); }
int script_lb_handler(lua_State *L, Steam &steam) { return push_handler(L, steam.lb_handler()); }
int script_gs_handler(lua_State *L, Steam &steam) { return push_handler(L, steam.gs_handler()); }

// A new viewer, refreshed at once; nil when the text is no id.
int script_usa_viewer(lua_State *L, Steam &)
{
    uint64_t user = 0;
    // Only a string is accepted. An id such as 76561197960265729 lies above 2^53, where a double
    // no longer holds every integer, so a number could name another user.
    if (lua_type(L, 2) != LUA_TSTRING || !network::steam::steam_id_from_string(lua_tostring(L, 2), user)) {
        lua_pushnil(L);
        return 1;
    }
    // The unique_ptr holds the viewer until push has made the handle; release then gives it up,
    // because two owners would delete it twice.
    auto viewer = std::make_unique<qrn::SteamUserSAViewer>(user);
    viewer->refresh();
    viewer->push(L);
    viewer.release();   // the handle owns it now
    return 1;
}

int script_gameserver_start(lua_State *L, Steam &steam)
{
    // Index 2 is the script's first argument, since the Steam object comes before it.
    lua_pushboolean(L, steam.gameserver_start(L, 2));
    return 1;
}

int script_is_local_account(lua_State *L, Steam &steam)
{
    lua_pushboolean(L, steam.is_local_account(text_argument(L, 2)));
    return 1;
}

int script_username(lua_State *L, Steam &steam) { return push_text(L, steam.username(L, 2)); }

int script_lobby(lua_State *L, Steam &)
{
    uint64_t lobby = 0;
    // The type is tested before lua_tostring is read, so the parser never gets a null pointer; a
    // number gives nil as well.
    if (lua_type(L, 2) == LUA_TSTRING && network::steam::steam_id_from_string(lua_tostring(L, 2), lobby))
        qrn::ScriptSteamLobby::push_new(L, lobby);
    else
        lua_pushnil(L);
    return 1;
}

int script_friends(lua_State *L, Steam &)
{
    // The vector holds plain pointers to new objects. Each has to be pushed below, as its handle
    // is what deletes it.
    std::vector<qrn::ScriptSteamUser *> users = qrn::SteamUserHandler::friends(k_EFriendFlagImmediate);
    if (users.empty()) {
        lua_pushnil(L);
        return 1;
    }
    script::register_class_in<qrn::ScriptSteamUser>(L);
    lua_createtable(L, static_cast<int>(users.size()), 0);
    for (size_t i = 0; i < users.size(); ++i) {
        users[i]->push(L);   // the handle owns it now
        // Lua lists start at 1, so users[0] goes to slot 1. The call also pops the handle, which
        // leaves the table on top for the next round.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int script_overlay_activate(lua_State *L, Steam &steam)
{
    steam.overlay().activate_overlay(text_argument(L, 2));
    // With 0 results, an expression that uses the call sees nil.
    return 0;
}

int script_overlay_set_position(lua_State *L, Steam &steam)
{
    steam.overlay().set_notification_position(text_argument(L, 2));
    return 0;
}

int script_overlay_open(lua_State *L, Steam &steam)
{
    lua_pushboolean(L, steam.overlay().overlay_open());
    return 1;
}

int script_overlay_show_webpage(lua_State *L, Steam &steam)
{
    steam.overlay().open_web_page(text_argument(L, 2));
    return 0;
}

int script_create_lobby(lua_State *L, Steam &steam)
{
    // The argument index goes along with the state, so the lobby code reads the function and the
    // optional values from the stack itself.
    lua_pushboolean(L, steam.lobby_creation().create_lobby(L, 2));
    return 1;
}

int script_join_lobby(lua_State *L, Steam &steam)
{
    lua_pushboolean(L, steam.lobby_join().join_lobby(L, 2));
    return 1;
}

int script_overlay_listener(lua_State *L, Steam &) { return qrn::push_overlay_listener(L); }
int script_request_listener(lua_State *L, Steam &) { return qrn::push_request_listener(L); }

int client_running(lua_State *L, Steam &)
{
    // Asks the library directly and does not touch the Steam object, so the answer does not depend
    // on init.
    lua_pushboolean(L, SteamAPI_IsSteamRunning());
    return 1;
}


} // namespace

// Entries made with method bind a member function directly; those made with custom get the Lua
// state, for arguments that vary in number or type, or for results such as nil, tables and
// handles.
void ScriptBinding<Steam>::methods(ScriptMethods<Steam> &m)
{
    // This goes straight to Steam::init, so a script's call does not choose a backend;
    // create_and_init does that.
    m.method<&Steam::init>("init");                        // init() -> boolean: once, later calls answer the first
    m.custom<&client_running>("client_running");           // client_running() -> boolean
    m.method<&Steam::update>("update");                    // update()
    m.custom<&script_sa_handler>("sa_handler");   // sa_handler() -> SteamSAHandler | nil
    m.custom<&script_lb_handler>("lb_handler");   // lb_handler() -> SteamLBHandler | nil
    m.custom<&script_gs_handler>("gs_handler");   // gs_handler() -> SteamGameServerHandler | nil
    m.custom<&script_gameserver_start>("gameserver_start");   // gameserver_start(f(connected, secure), parameters)
    m.method<&Steam::gameserver_stop>("gameserver_stop"); // gameserver_stop()
    m.method<&Steam::gameserver_id>("gameserver_id");     // gameserver_id() -> id text
    m.method<&Steam::userid>("userid");                   // userid() -> id text, "invalid_id" without a user
    m.custom<&script_is_local_account>("is_local_account");   // is_local_account(id) -> boolean
    m.custom<&script_username>("username");                   // username([id]) -> text
    m.method<&Steam::logged_on>("logged_on");                     // logged_on() -> boolean
    m.method<&Steam::current_language>("current_language");       // current_language() -> text
    m.method<&Steam::available_languages>("available_languages"); // available_languages() -> text
    m.method<&Steam::is_low_violence>("is_low_violence");         // is_low_violence() -> boolean
    m.custom<&script_lobby>("lobby");       // lobby(id) -> ScriptSteamLobby | nil
    m.custom<&script_friends>("friends");   // friends() -> {ScriptSteamUser} | nil
    m.custom<&script_create_lobby>("create_lobby");   // create_lobby(f(result, handler), [limit, [type]]) -> boolean
    m.custom<&script_join_lobby>("join_lobby");       // join_lobby(id, f(result, handler)) -> boolean
    m.custom<&script_overlay_activate>("overlay_activate");           // overlay_activate(dialog)
    m.custom<&script_overlay_set_position>("overlay_set_position");   // overlay_set_position(corner)
    m.custom<&script_overlay_open>("overlay_open");                   // overlay_open() -> boolean
    m.custom<&script_overlay_show_webpage>("overlay_show_webpage");   // overlay_show_webpage(url)
    m.custom<&script_overlay_listener>("overlay_listener");   // overlay_listener(f(), f()) -> listener | nil
    m.custom<&script_request_listener>("request_listener");   // request_listener(f(lobby[, friend]), f(server, password))
    m.custom<&script_usa_viewer>("usa_viewer");   // usa_viewer(id) -> SteamUserSAViewer | nil
}

} // namespace vko
