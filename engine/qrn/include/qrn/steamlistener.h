#pragma once

// Listeners of the overlay's events for scripts: one calls a function when
// the overlay opens and another when it closes; the other calls one on a
// request to join a friend's lobby and another on a request to change game
// server. Scripts own them; a released listener goes quiet and is deleted,
// unregistering its platform callbacks.

#include "platform/steam/steam_api.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <string>

namespace qrn {
class ScriptSteamOverlayListener;
class ScriptSteamRequestListener;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptSteamOverlayListener, "ScriptSteamOverlayListener", NoScriptBase);
VKO_SCRIPT_CLASS(qrn::ScriptSteamRequestListener, "ScriptSteamRequestListener", NoScriptBase);
}

namespace qrn {

class ListenerBase {
public:
    virtual ~ListenerBase() = default;
    bool active = true;
};

// Tells the owner T whether the overlay is now showing.
template <class T> class SteamOverlayListener : public ListenerBase {
public:
    explicit SteamOverlayListener(T *owner) : _owner(owner), _activated(this, &SteamOverlayListener::on_activated) {}

private:
    void on_activated(GameOverlayActivated_t *event)
    {
        if (active)
            _owner->on_overlay_activated(event->m_bActive != 0);
    }

    T *_owner;
    CCallback<SteamOverlayListener, GameOverlayActivated_t, false> _activated;
};

// Hands the owner T the user's requests from the overlay.
template <class T> class SteamRequestListener : public ListenerBase {
public:
    explicit SteamRequestListener(T *owner)
        : _owner(owner), _lobby_join(this, &SteamRequestListener::on_lobby_join),
          _server_change(this, &SteamRequestListener::on_server_change)
    {
    }

private:
    void on_lobby_join(GameLobbyJoinRequested_t *event)
    {
        if (active)
            _owner->on_lobby_join_requested(event->m_steamIDLobby, event->m_steamIDFriend);
    }
    void on_server_change(GameServerChangeRequested_t *event)
    {
        if (active)
            _owner->on_server_change_requested(event->m_rgchServer, event->m_rgchPassword);
    }

    T *_owner;
    CCallback<SteamRequestListener, GameLobbyJoinRequested_t, false> _lobby_join;
    CCallback<SteamRequestListener, GameServerChangeRequested_t, false> _server_change;
};

class ScriptSteamOverlayListener final : public vko::ScriptReferenceBase,
                                         public vko::ScriptReference<ScriptSteamOverlayListener>,
                                         public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0514;
    VKO_SCRIPT_OBJECT(ScriptSteamOverlayListener, push_new_handle)

    // The two functions at first and first + 1.
    ScriptSteamOverlayListener(lua_State *L, int first);
    void on_last_reference() override;

    void activate() { _listener.active = true; }
    void deactivate() { _listener.active = false; }
    void on_overlay_activated(bool showing);

private:
    vko::ScriptRef _activated;
    vko::ScriptRef _deactivated;
    SteamOverlayListener<ScriptSteamOverlayListener> _listener;
};

class ScriptSteamRequestListener final : public vko::ScriptReferenceBase,
                                         public vko::ScriptReference<ScriptSteamRequestListener>,
                                         public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0516;
    VKO_SCRIPT_OBJECT(ScriptSteamRequestListener, push_new_handle)

    ScriptSteamRequestListener(lua_State *L, int first);
    void on_last_reference() override;

    void activate() { _listener.active = true; }
    void deactivate() { _listener.active = false; }
    void on_lobby_join_requested(uint64_t lobby, uint64_t friend_id);
    // Both texts zero-terminated within their 64-byte fields.
    void on_server_change_requested(const char (&server)[64], const char (&password)[64]);

private:
    vko::ScriptRef _lobby_join;
    vko::ScriptRef _server_change;
    SteamRequestListener<ScriptSteamRequestListener> _listener;
};

// Steam:overlay_listener(activated, deactivated) and
// Steam:request_listener(lobby_join, server_change): exactly two callbacks
// from index 2 give a new listener, anything else nil.
int push_overlay_listener(lua_State *L);
int push_request_listener(lua_State *L);

} // namespace qrn
