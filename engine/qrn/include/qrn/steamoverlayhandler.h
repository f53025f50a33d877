#pragma once

// The wrapper's own part of the platform's overlay: where its notifications
// show, which dialogs and web pages it opens, whether it is showing, and a
// log line for each request a user makes from it. Held by the wrapper,
// registered by its init; the events come only where a client pump runs.

#include "platform/steam/steam_api.h"

#include <memory>
#include <string>

namespace qrn {

class SteamOverlayHandler {
public:
    // The dialogs the platform opens; a name must occur in this text.
    static constexpr const char *DIALOGS =
        "Friends,Community,Players,Settings,LobbyInvite,OfficialGameGroup,Stats,Achievements";

    virtual ~SteamOverlayHandler();

    // "top_left", "top_right", "bottom_left" in any case; anything else is
    // bottom right.
    void set_notification_position(const std::string &corner);
    void activate_overlay(const std::string &dialog);
    void open_web_page(const std::string &url);
    bool overlay_open() const { return _overlay_open; }
    bool register_callbacks();

    void on_on_overlay_activated_callback(GameOverlayActivated_t *event);
    void on_server_change_requested_callback(GameServerChangeRequested_t *event);
    void on_lobby_join_requested_callback(GameLobbyJoinRequested_t *event);

private:
    bool _overlay_open = false;
    std::unique_ptr<CCallback<SteamOverlayHandler, GameOverlayActivated_t, false>> _activated;
    std::unique_ptr<CCallback<SteamOverlayHandler, GameServerChangeRequested_t, false>> _server_change;
    std::unique_ptr<CCallback<SteamOverlayHandler, GameLobbyJoinRequested_t, false>> _lobby_join;
};

} // namespace qrn
