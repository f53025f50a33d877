/*
 * Lets scripts hear Steam's overlay events and its lobby-join and server-change requests. A push
 * function checks the two callbacks, builds a listener around them and hands it to Lua, whose
 * handle then owns it. Events arrive at the on_ methods, which turn the platform's values into Lua
 * arguments and call the matching callback. When the last reference goes, the listener switches
 * itself off and deletes itself.
 */
#include "qrn/steamlistener.h"

#include "qrn/scriptcallback.h"
#include "qrn/scripttexts.h"

#include "platform/steam/steamid.h"

#include "lua.h"

#include <memory>
#include <string_view>

namespace qrn {

namespace steam = vko::network::steam;

namespace {

// Index 1 is the object the method was called on, so exactly two callbacks make three stack
// entries.
bool two_callbacks(lua_State *L)
{
    return lua_gettop(L) == 3 && is_script_callback(L, 2) && is_script_callback(L, 3);
}

// Wrong arguments give the script nil instead of an error. The 2 passed to the listener is the
// stack index of its first callback; the second is read from the next one.
template <class Listener> int push_listener(lua_State *L)
{
    if (!two_callbacks(L)) {
        lua_pushnil(L);
        return 1;
    }
    auto listener = std::make_unique<Listener>(L, 2);
    listener->push(L);
    listener.release();   // the handle owns it now
    return 1;
}

} // namespace

ScriptSteamOverlayListener::ScriptSteamOverlayListener(lua_State *L, int first)
    : _activated(L, first), _deactivated(L, first + 1), _listener(this)
{
}

void ScriptSteamOverlayListener::on_last_reference()
{
    // Switched off first, so no event is passed to an object being deleted. The listener must come
    // from new, and nothing may touch it after the delete.
    _listener.active = false;
    delete this;
}

void ScriptSteamOverlayListener::on_overlay_activated(bool showing)
{
    call_script_callback(showing ? _activated : _deactivated, "qrn::ScriptSteamOverlayListener",
                         [](lua_State *) { return 0; });
}

ScriptSteamRequestListener::ScriptSteamRequestListener(lua_State *L, int first)
    : _lobby_join(L, first), _server_change(L, first + 1), _listener(this)
{
}

void ScriptSteamRequestListener::on_last_reference()
{
    _listener.active = false;
    delete this;
}

// Without a valid friend the lobby alone is passed.
void ScriptSteamRequestListener::on_lobby_join_requested(uint64_t lobby, uint64_t friend_id)
{
    const std::string lobby_text = steam::steam_id_to_string(lobby);
    const bool with_friend = steam::steam_id_is_valid(friend_id);
    const std::string friend_text = with_friend ? steam::steam_id_to_string(friend_id) : std::string();
    // An id that cannot be written as text drops the whole request; the callback does not run.
    if (lobby_text.empty() || (with_friend && friend_text.empty()))
        return;
    // The returned number tells how many values were pushed: one for the lobby alone, two with a
    // friend.
    call_script_callback(_lobby_join, "qrn::ScriptSteamRequestListener", [&](lua_State *L) {
        lua_pushlstring(L, lobby_text.data(), lobby_text.size());
        if (!with_friend)
            return 1;
        lua_pushlstring(L, friend_text.data(), friend_text.size());
        return 2;
    });
}

void ScriptSteamRequestListener::on_server_change_requested(const char (&server)[64], const char (&password)[64])
{
    call_script_callback(_server_change, "qrn::ScriptSteamRequestListener", [&](lua_State *L) {
        // A full field of 64 characters has no terminating zero, so the texts are passed with
        // their lengths.
        for (const std::string_view text : {field_text(server), field_text(password)})
            lua_pushlstring(L, text.data(), text.size());
        return 2;
    });
}

int push_overlay_listener(lua_State *L) { return push_listener<ScriptSteamOverlayListener>(L); }
int push_request_listener(lua_State *L) { return push_listener<ScriptSteamRequestListener>(L); }

} // namespace qrn

namespace vko {

void ScriptBinding<qrn::ScriptSteamOverlayListener>::methods(ScriptMethods<qrn::ScriptSteamOverlayListener> &m)
{
    m.method<&qrn::ScriptSteamOverlayListener::activate>("activate");     // activate()
    m.method<&qrn::ScriptSteamOverlayListener::deactivate>("deactivate"); // deactivate()
}

void ScriptBinding<qrn::ScriptSteamRequestListener>::methods(ScriptMethods<qrn::ScriptSteamRequestListener> &m)
{
    m.method<&qrn::ScriptSteamRequestListener::activate>("activate");     // activate()
    m.method<&qrn::ScriptSteamRequestListener::deactivate>("deactivate"); // deactivate()
}

} // namespace vko
