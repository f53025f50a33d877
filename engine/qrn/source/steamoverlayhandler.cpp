/*
 * Connects the game to the Steam overlay: it places notifications, opens dialogs and web pages,
 * and listens to three overlay events. The outgoing calls fetch the Steam interface anew each time
 * and skip the platform call when it is null. Events are heard once register_callbacks has run; of
 * the three, only the activation event changes state, the _overlay_open flag, while the other two
 * are just logged.
 */
#include "qrn/steamoverlayhandler.h"

#include "veskox/utility/debugstream.h"

#include <string_view>

#include <strings.h>

namespace qrn {

namespace {

struct Corner {
    const char *name;
    ENotificationPosition position;
};
// Bottom right has no entry, as it is the fallback for unknown and empty names.
constexpr Corner CORNERS[] = {
    {"top_left", k_EPositionTopLeft},
    {"top_right", k_EPositionTopRight},
    {"bottom_left", k_EPositionBottomLeft},
};

template <class Callback, class Function>
void reregister(std::unique_ptr<Callback> &callback, SteamOverlayHandler *owner, Function function)
{
    // The old registration goes first; otherwise the old and the new callback would both be
    // registered until the assignment is done.
    callback.reset();
    callback = std::make_unique<Callback>(owner, function);
}

} // namespace

SteamOverlayHandler::~SteamOverlayHandler() = default;

void SteamOverlayHandler::set_notification_position(const std::string &corner)
{
    ENotificationPosition position = k_EPositionBottomRight;
    for (const Corner &c : CORNERS)
        if (strcasecmp(corner.c_str(), c.name) == 0)
            position = c.position;
    if (ISteamUtils *utils = SteamUtils())
        utils->SetOverlayNotificationPosition(position);
}

// A plain substring test: "Stat" and "Friends,Community" pass as well.
void SteamOverlayHandler::activate_overlay(const std::string &dialog)
{
    ISteamFriends *friends = SteamFriends();
    if (friends == nullptr) {
        vko::ERR << "qrn::SteamOverlayHandler::activate_overlay, Steam handle is invalid\n";
        return;
    }
    // The test is case-sensitive, so 'friends' is refused while 'Friends' passes.
    if (std::string_view(DIALOGS).find(dialog) != std::string_view::npos)
        friends->ActivateGameOverlay(dialog.c_str());
    else
        vko::ERR << "Invalid overlay name, valid input ( " << DIALOGS << " ), provided ( " << dialog << " ) \n";
    ISteamUtils *utils = SteamUtils();
    // Logged after a refused name too; without the utils interface it reads FALSE.
    vko::INF << "[SteamOverlayHandler] enabled " << (utils && utils->IsOverlayEnabled() ? "TRUE" : "FALSE")
             << " \n";
}

void SteamOverlayHandler::open_web_page(const std::string &url)
{
    ISteamFriends *friends = SteamFriends();
    if (friends == nullptr) {
        vko::ERR << "qrn::SteamOverlayHandler::open_web_page, Steam handle is invalid\n";
        return;
    }
    friends->ActivateGameOverlayToWebPage(url.c_str());
}

bool SteamOverlayHandler::register_callbacks()
{
    reregister(_activated, this, &SteamOverlayHandler::on_on_overlay_activated_callback);
    reregister(_server_change, this, &SteamOverlayHandler::on_server_change_requested_callback);
    reregister(_lobby_join, this, &SteamOverlayHandler::on_lobby_join_requested_callback);
    return true;
}

void SteamOverlayHandler::on_on_overlay_activated_callback(GameOverlayActivated_t *event)
{
    vko::INF << "[SteamOverlayHandler] qrn::SteamOverlayHandler::on_on_overlay_activated_callback\n";
    // Only 1 counts as open; another nonzero value such as 2 gives false.
    _overlay_open = event->m_bActive == 1;
}

void SteamOverlayHandler::on_server_change_requested_callback(GameServerChangeRequested_t *)
{
    vko::INF << "[SteamOverlayHandler] qrn::SteamOverlayHandler::on_server_change_requested_callback\n";
}

void SteamOverlayHandler::on_lobby_join_requested_callback(GameLobbyJoinRequested_t *)
{
    vko::INF << "[SteamOverlayHandler] qrn::SteamOverlayHandler::on_lobby_join_requested_callback\n";
}

} // namespace qrn
