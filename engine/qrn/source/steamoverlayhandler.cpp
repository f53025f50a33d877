#include "qrn/steamoverlayhandler.h"

#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qrn {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

template <class Callback, class Function>
void reregister(std::unique_ptr<Callback> &callback, SteamOverlayHandler *owner, Function function)
{
    callback.reset();
    callback = std::make_unique<Callback>(owner, function);
}

} // namespace

SteamOverlayHandler::~SteamOverlayHandler() = default;

void SteamOverlayHandler::set_notification_position(const std::string &corner)
{
    const std::string name = lower(corner);
    ENotificationPosition position = k_EPositionBottomRight;
    if (name == "top_left")
        position = k_EPositionTopLeft;
    else if (name == "top_right")
        position = k_EPositionTopRight;
    else if (name == "bottom_left")
        position = k_EPositionBottomLeft;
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
    if (std::string_view(DIALOGS).find(dialog) != std::string_view::npos)
        friends->ActivateGameOverlay(dialog.c_str());
    else
        vko::ERR << "Invalid overlay name, valid input ( " << DIALOGS << " ), provided ( " << dialog << " ) \n";
    ISteamUtils *utils = SteamUtils();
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
