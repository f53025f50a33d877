/*
 * Lets a script describe a lobby search, send it and read the lobbies that came back. The setters
 * pass interest keys, filters and slots on to the browser member, which also holds the results.
 * When a list arrives, on_match stores it and then runs the script's first callback; on_update
 * rechecks a single lobby and may run the second. Both callbacks are references that
 * setup_callbacks replaces and cancel_query releases, and results are still taken in when they are
 * gone.
 */
#include "qrn/scriptsteamlobbybrowser.h"

#include "qrn/scriptcallback.h"
#include "qrn/scriptsteamlobby.h"

#include "veskox/script/scriptvalue.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <cstring>

namespace qrn {

namespace {

// The comparisons' names, in the platform's order from -2.
constexpr const char *COMPARISONS[] = {"<=", "<", "==", ">", ">=", "!="};

// A name or a number from -2 to 3; anything else is "equal".
int32_t comparison_at(lua_State *L, int index)
{
    // The type is tested strictly, so a number written as text is looked up as a name, is not
    // found and means "equal".
    if (lua_type(L, index) == LUA_TSTRING) {
        for (int32_t i = 0; i < 6; ++i)
            if (std::strcmp(lua_tostring(L, index), COMPARISONS[i]) == 0)
                return i - 2;
        return k_ELobbyComparisonEqual;
    }
    if (lua_type(L, index) == LUA_TNUMBER) {
        // The range is tested before the cast, as casting a number that does not fit is undefined.
        // NaN fails both comparisons and so means "equal"; 2.7 is cut to 2.
        const lua_Number n = lua_tonumber(L, index);
        return n >= -2 && n <= 3 ? static_cast<int32_t>(n) : k_ELobbyComparisonEqual;
    }
    return k_ELobbyComparisonEqual;
}

} // namespace

void ScriptSteamLobbyBrowser::on_last_reference()
{
    // The browser deletes itself, so it must have been made with new, and nothing may touch it
    // after the delete.
    cancel_query();
    delete this;
}

int ScriptSteamLobbyBrowser::lobbies(lua_State *L) const
{
    // Counts the valid lobbies and is also the last index used, so the table has no gaps: if the
    // second of three results is the one valid, it lands at index 1. The table is made at the
    // first valid result, which is why none gives nil and not an empty table.
    int n = 0;
    for (const LobbyResult &result : _browser.results()) {
        if (!result.valid)
            continue;
        if (n == 0)
            lua_newtable(L);
        ScriptSteamLobby::push_new(L, result.lobby);
        // push_new leaves the view on top of the stack, which puts the table one below it.
        lua_rawseti(L, -2, ++n);
    }
    if (n == 0)
        lua_pushnil(L);
    return 1;
}

bool ScriptSteamLobbyBrowser::setup_callbacks(lua_State *L, int first)
{
    // Old callbacks go first, so a call with one function leaves no earlier update callback
    // behind, and a call with none clears both.
    cancel_query();
    // The number of script arguments: with the browser at index 1, first at 2 and the top at 3,
    // there are two.
    const int count = lua_gettop(L) - first + 1;
    if (count >= 1)
        _match_callback.set(L, first);
    if (count >= 2)
        _update_callback.set(L, first + 1);
    return true;
}

// The request under way is not withdrawn: its list finds no callback.
void ScriptSteamLobbyBrowser::cancel_query()
{
    _match_callback.release();
    _update_callback.release();
}

void ScriptSteamLobbyBrowser::set_interest_keys(lua_State *L, int first)
{
    // Anything but text is ignored. New keys join those set before, so a fresh set needs
    // clear_interest_keys first.
    if (lua_type(L, first) == LUA_TSTRING)
        _browser.set_interest_keys(lua_tostring(L, first));
}

// (key) removes; (key, text or number[, comparison]) sets, where an empty
// text or the number -1 removes a filter the key has.
void ScriptSteamLobbyBrowser::set_lobby_filter(lua_State *L, int first)
{
    auto &filters = _browser.filters();
    const int count = lua_gettop(L) - first + 1;
    // The count must be exactly one: a key followed by an explicit nil has a count of two and
    // falls through to the type test below, which ignores the call.
    if (count == 1 && lua_type(L, first) == LUA_TSTRING) {
        filters.erase(lua_tostring(L, first));
        return;
    }
    // Reading this before the count is tested is allowed, since lua_type answers LUA_TNONE for an
    // index above the top.
    const int value_type = lua_type(L, first + 1);
    if (count < 2 || lua_type(L, first) != LUA_TSTRING || (value_type != LUA_TSTRING && value_type != LUA_TNUMBER))
        return;
    const std::string key = lua_tostring(L, first);
    // The comparison is read with exactly three arguments. A fourth argument makes it "equal"
    // whatever the third one says.
    const int32_t comparison = count == 3 ? comparison_at(L, first + 2) : k_ELobbyComparisonEqual;
    const auto existing = filters.find(key);
    if (value_type == LUA_TSTRING) {
        const std::string value = lua_tostring(L, first + 1);
        // Empty text removes a filter the key has; for a key without one it is stored as an
        // ordinary filter. The number -1 below works the same way.
        if (existing != filters.end() && value.empty())
            filters.erase(existing);
        else
            filters[key] = LobbyFilter::text(value, comparison);
        return;
    }
    // Numbers out of range saturate and NaN becomes 0, so 1e30 is stored as 2147483647.
    const int32_t value = vko::script::number_to<int32_t>(lua_tonumber(L, first + 1));
    if (existing != filters.end() && value == -1)
        filters.erase(existing);
    else
        filters[key] = LobbyFilter::number(value, comparison);
}

void ScriptSteamLobbyBrowser::set_lobby_filter_slots(lua_State *L, int first)
{
    if (lua_type(L, first) == LUA_TNUMBER)
        _browser.set_slots(vko::script::number_to<int32_t>(lua_tonumber(L, first)));
}

void ScriptSteamLobbyBrowser::on_match(uint32_t count)
{
    // The list is taken in before the script is called, so lobbies() used inside the callback
    // already shows the new results.
    _browser.take_list(count);
    call(_match_callback, "qrn::ScriptSteamLobbyBrowser::on_match");
}

void ScriptSteamLobbyBrowser::on_update(uint64_t lobby)
{
    // The recheck runs for its effect on the results even when the script has no callback. Its
    // answer decides whether the script is told.
    if (_browser.recheck(lobby))
        call(_update_callback, "qrn::ScriptSteamLobbyBrowser::on_update");
}

void ScriptSteamLobbyBrowser::call(vko::ScriptRef &callback, const char *name)
{
    // A callback that was never set, or was released by cancel_query, ends up here: the event is
    // logged as lost and the results stay stored.
    if (!script_callback_ready(callback)) {
        vko::INF << name << " : Can not deref/call lua callback. Data lost!\n";
        return;
    }
    // The function pushes nothing and returns 0, so the script's callback gets no arguments and
    // has to call lobbies() for the results.
    call_script_callback(callback, name, [](lua_State *) { return 0; });
}

} // namespace qrn

namespace vko {

namespace {

using qrn::ScriptSteamLobbyBrowser;

int script_new(lua_State *L)
{
    script::register_class_in<ScriptSteamLobbyBrowser>(L);
    // Owned by the unique_ptr until push has returned, so that there is one owner at any time.
    auto browser = std::make_unique<ScriptSteamLobbyBrowser>();
    browser->push(L);
    browser.release();   // the handle owns it now
    return 1;
}

int script_lobbies(lua_State *L, ScriptSteamLobbyBrowser &b) { return b.lobbies(L); }

int script_setup_callbacks(lua_State *L, ScriptSteamLobbyBrowser &b)
{
    lua_pushboolean(L, b.setup_callbacks(L, 2));
    return 1;
}

// Wraps a setter that reads its own arguments as a Lua function without results. Arguments start
// at index 2, after the browser.
template <void (ScriptSteamLobbyBrowser::*F)(lua_State *, int)> int script_set(lua_State *L, ScriptSteamLobbyBrowser &b)
{
    (b.*F)(L, 2);
    return 0;
}

int script_tostring(lua_State *L, ScriptSteamLobbyBrowser &)
{
    lua_pushstring(L, "[LobbyBrowser]");
    return 1;
}

} // namespace

void ScriptBinding<ScriptSteamLobbyBrowser>::methods(ScriptMethods<ScriptSteamLobbyBrowser> &m)
{
    // A plain function and not a method, because there is no browser yet to call it on.
    m.set("new", &script_new);                              // LobbyBrowser:new() -> browser
    m.method<&ScriptSteamLobbyBrowser::refresh>("refresh"); // refresh(): asks for the list again
    m.custom<&script_lobbies>("lobbies");                   // lobbies() -> {ScriptSteamLobby} | nil
    m.custom<&script_setup_callbacks>("setup_callbacks");   // setup_callbacks([f(), [f()]]) -> true
    m.method<&ScriptSteamLobbyBrowser::cancel_query>("cancel_query"); // cancel_query()
    // set_interest_keys("a;b,c:d.e")
    m.custom<&script_set<&ScriptSteamLobbyBrowser::set_interest_keys>>("set_interest_keys");
    m.method<&ScriptSteamLobbyBrowser::clear_interest_keys>("clear_interest_keys"); // clear_interest_keys()
    // set_lobby_filter(key[, value[, comparison]])
    m.custom<&script_set<&ScriptSteamLobbyBrowser::set_lobby_filter>>("set_lobby_filter");
    m.method<&ScriptSteamLobbyBrowser::clear_lobby_filters>("clear_lobby_filters"); // clear_lobby_filters()
    // set_lobby_filter_slots(n)
    m.custom<&script_set<&ScriptSteamLobbyBrowser::set_lobby_filter_slots>>("set_lobby_filter_slots");
    // clear_lobby_filter_slots()
    m.method<&ScriptSteamLobbyBrowser::clear_lobby_filter_slots>("clear_lobby_filter_slots");
    // set_max_lobby_return_count(n)
    m.method<&ScriptSteamLobbyBrowser::set_max_lobby_return_count>("set_max_lobby_return_count");
    // set_distance_filter(0 close .. 3 worldwide)
    m.method<&ScriptSteamLobbyBrowser::set_distance_filter>("set_distance_filter");
    // tostring(browser) / browser:tostring() -> "[LobbyBrowser]"
    m.custom<&script_tostring>("__tostring");
    m.custom<&script_tostring>("tostring");
}

} // namespace vko
