#include "platform/steam/steam_api.h"

#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/steam/matchmakingservers.h"
#include "platform/steam/serverquery.h"
#include "platform/steam/steamid.h"
#include "platform/steam/steamutils.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>

namespace {

using vko::platform::steam::ServerState;

// An event for the callbacks of its side, or the result of one call.
struct Event {
    enum Kind { GAME_SERVER, CLIENT, CALL_RESULT };
    Kind kind;
    int id;
    std::vector<uint8_t> data;
    SteamAPICall_t call = 0;
    bool io_failure = false;
};

struct Registry {
    std::vector<CCallbackBase *> callbacks;
    std::map<SteamAPICall_t, CCallbackBase *> call_results;
    std::deque<Event> events;
    std::optional<vko::platform::steam::ClientBackend> client;
    SteamAPICall_t last_call = 0;
};

Registry &registry()
{
    static Registry r;
    return r;
}

void queue(Event::Kind kind, int id, const void *data, size_t size, SteamAPICall_t call = 0, bool io_failure = false)
{
    Event event{kind, id, std::vector<uint8_t>(size), call, io_failure};
    if (size)
        std::memcpy(event.data.data(), data, size);
    registry().events.push_back(std::move(event));
}

void drop_events(Event::Kind kind)
{
    auto &events = registry().events;
    events.erase(std::remove_if(events.begin(), events.end(), [kind](const Event &e) { return e.kind == kind; }),
                 events.end());
}

bool still_registered(const CCallbackBase *callback)
{
    const auto &now = registry().callbacks;
    return std::find(now.begin(), now.end(), callback) != now.end();
}

void deliver(Event &event)
{
    if (event.kind == Event::CALL_RESULT) {
        auto &results = registry().call_results;
        const auto it = results.find(event.call);
        if (it == results.end() || it->second->m_iCallback != event.id)
            return;   // cancelled, or replaced by a newer call
        CCallbackBase *holder = it->second;
        results.erase(it);
        holder->Run(event.data.data(), event.io_failure, event.call);
        return;
    }
    const uint8_t game_server = event.kind == Event::GAME_SERVER ? CCallbackBase::k_ECallbackFlagsGameServer : 0;
    const std::vector<CCallbackBase *> listeners = registry().callbacks; // a copy: callbacks may register others
    for (CCallbackBase *callback : listeners) {
        if (callback->m_iCallback != event.id ||
            (callback->m_nCallbackFlags & CCallbackBase::k_ECallbackFlagsGameServer) != game_server)
            continue;
        // A callback unregistered by an earlier one in this pump is gone.
        if (still_registered(callback))
            callback->Run(event.data.data());
    }
}

// The game-server mode while it is up.
struct GameServer {
    ServerState state;
    int socket = vko::platform::INVALID_SOCKET_HANDLE;
    bool logged_on = false;
    uint64_t id = 0;
    ISteamGameServer server;
    ISteamMasterServerUpdater updater;
    ISteamGameServerNetworking networking;
    vko::platform::steam::QueryResponder responder;

    ~GameServer()
    {
        if (socket != vko::platform::INVALID_SOCKET_HANDLE)
            vko::platform::socket_close(socket);
    }
};

std::unique_ptr<GameServer> &game_server()
{
    static std::unique_ptr<GameServer> g;
    return g;
}

// A game-server id new each run: type 3, universe 1, a random account.
uint64_t new_server_id()
{
    static std::mt19937_64 random(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ std::random_device{}());
    return vko::network::steam::make_steam_id(uint32_t(random()) | 1u, 0, vko::network::steam::ACCOUNT_TYPE_GAME_SERVER, 1);
}

} // namespace

void SteamAPI_RegisterCallback(CCallbackBase *callback, int id)
{
    callback->m_iCallback = id;
    callback->m_nCallbackFlags |= CCallbackBase::k_ECallbackFlagsRegistered;
    registry().callbacks.push_back(callback);
}

void SteamAPI_UnregisterCallback(CCallbackBase *callback)
{
    auto &list = registry().callbacks;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == callback) {
            list.erase(it);
            break;
        }
    callback->m_nCallbackFlags &= uint8_t(~CCallbackBase::k_ECallbackFlagsRegistered);
}

void SteamAPI_RegisterCallResult(CCallbackBase *callback, SteamAPICall_t call)
{
    if (call != 0) // 0 is a call that failed at once: no result will come
        registry().call_results[call] = callback;
}

void SteamAPI_UnregisterCallResult(CCallbackBase *callback, SteamAPICall_t call)
{
    auto it = registry().call_results.find(call);
    if (it != registry().call_results.end() && it->second == callback)
        registry().call_results.erase(it);
}

bool SteamGameServer_Init(uint32 ip, uint16 authentication_port, uint16 game_port, uint16 spectator_port,
                          uint16 query_port, int server_mode, const char *game_dir, const char *version)
{
    (void)authentication_port;
    (void)spectator_port;
    (void)server_mode;
    if (game_server()) // one game server per process
        return false;
    auto g = std::make_unique<GameServer>();
    g->socket = vko::platform::socket_create(false);
    if (g->socket == vko::platform::INVALID_SOCKET_HANDLE || !vko::platform::socket_set_blocking(g->socket, false) ||
        !vko::platform::socket_bind(g->socket, ip, query_port))
        return false;
    uint32_t bound_ip = 0;
    uint16_t bound_port = 0;
    vko::platform::socket_local_address(g->socket, bound_ip, bound_port); // port 0 asked for any: answer the one given
    g->state.ip = bound_ip;
    g->state.query_port = bound_port;
    g->state.game_port = game_port;
    g->state.game_dir = game_dir ? game_dir : "";
    g->state.version = version ? version : "";
    g->id = new_server_id();
    g->state.server_id = g->id;
    g->state.app_id = SteamUtils()->GetAppID();
    game_server() = std::move(g);
    return true;
}

// Events not yet pumped go with the server that raised them.
void SteamGameServer_Shutdown()
{
    game_server().reset();
    drop_events(Event::GAME_SERVER);
}

void SteamGameServer_RunCallbacks()
{
    if (GameServer *g = game_server().get())
        g->responder.pump(g->socket, g->state, vko::platform::monotonic_nanoseconds());
    vko::platform::steam::pump_matchmaking_servers(vko::platform::monotonic_nanoseconds());

    if (const auto &client = registry().client; client && client->pump)
        client->pump(client->context);

    // Events queued before this pump only: a handler that queues more sees
    // them at the next one.
    std::deque<Event> events;
    events.swap(registry().events);
    for (Event &event : events)
        deliver(event);
}

bool SteamAPI_IsSteamRunning() { return false; }

ISteamGameServer *SteamGameServer() { return game_server() ? &game_server()->server : nullptr; }
ISteamGameServerNetworking *SteamGameServerNetworking()
{
    return game_server() ? &game_server()->networking : nullptr;
}
ISteamMasterServerUpdater *SteamMasterServerUpdater() { return game_server() ? &game_server()->updater : nullptr; }
ISteamClient *SteamClient() { return registry().client ? registry().client->client : nullptr; }
ISteamUtils *SteamUtils()
{
    const auto &client = registry().client;
    return client && client->utils ? client->utils : default_steam_utils();
}
ISteamUser *SteamUser() { return registry().client ? registry().client->user : nullptr; }
ISteamFriends *SteamFriends() { return registry().client ? registry().client->friends : nullptr; }
ISteamApps *SteamApps() { return registry().client ? registry().client->apps : nullptr; }
ISteamUserStats *SteamUserStats() { return registry().client ? registry().client->user_stats : nullptr; }
ISteamMatchmaking *SteamMatchmaking() { return registry().client ? registry().client->matchmaking : nullptr; }

// The stand-in has no back end: log-on is granted at the next pump, never
// as secure.
void ISteamGameServer::LogOn()
{
    game_server()->logged_on = true;
    vko::platform::steam::post_event(k_iSteamServersConnected, nullptr, 0);
    const GSPolicyResponse_t policy{0};
    vko::platform::steam::post_event(k_iGSPolicyResponse, &policy, sizeof policy);
}

void ISteamGameServer::LogOff() { game_server()->logged_on = false; }
bool ISteamGameServer::BLoggedOn() const { return game_server()->logged_on; }
bool ISteamGameServer::BSecure() const { return false; }
uint64 ISteamGameServer::GetSteamID() const { return game_server()->id; }
uint32 ISteamGameServer::GetPublicIP() const { return game_server()->state.ip; }

// The players reported are those updated since the last status update.
bool ISteamGameServer::BUpdateUserData(uint64 user, const char *name, uint32 score)
{
    if (!vko::network::steam::steam_id_is_valid(user))
        return false;
    game_server()->state.player_data.push_back({user, name ? name : "", score});
    return true;
}

void ISteamGameServer::UpdateServerStatus(int players, int max_players, int bots, const char *server_name,
                                          const char *, const char *map_name)
{
    ServerState &s = game_server()->state;
    s.players = players;
    s.max_players = max_players;
    s.bots = bots;
    s.server_name = server_name ? server_name : "";
    s.map_name = map_name ? map_name : "";
    s.player_data.clear();
}

void ISteamMasterServerUpdater::SetActive(bool active) { game_server()->state.active = active; }

void ISteamMasterServerUpdater::SetBasicServerData(unsigned short, bool dedicated, const char *, const char *product,
                                                   unsigned short max_reported_clients, bool password_protected,
                                                   const char *game_description)
{
    ServerState &s = game_server()->state;
    s.dedicated = dedicated;
    s.product = product ? product : "";
    s.max_players = max_reported_clients;
    s.password_protected = password_protected;
    s.game_description = game_description ? game_description : "";
}

void ISteamMasterServerUpdater::ClearAllKeyValues() { game_server()->state.rules.clear(); }

// An empty value deletes the rule.
void ISteamMasterServerUpdater::SetKeyValue(const char *key, const char *value)
{
    auto &rules = game_server()->state.rules;
    if (!value || !*value)
        rules.erase(key ? key : "");
    else
        rules[key ? key : ""] = value;
}

int ISteamMasterServerUpdater::GetNumMasterServers() { return 0; }

int ISteamMasterServerUpdater::GetMasterServerAddress(int, char *out, int out_size)
{
    if (out && out_size > 0)
        out[0] = '\0';
    return 0;
}

bool ISteamGameServerNetworking::GetP2PSessionState(uint64, P2PSessionState_t *) { return false; }

namespace vko::platform::steam {

const ServerState *server_state() { return game_server() ? &game_server()->state : nullptr; }

uint64_t take_query_drop_report()
{
    return game_server() ? game_server()->responder.take_drop_report(vko::platform::monotonic_nanoseconds()) : 0;
}

void post_event(int id, const void *data, size_t size) { queue(Event::GAME_SERVER, id, data, size); }

void set_client_backend(const ClientBackend *backend)
{
    if (backend != nullptr) {
        registry().client = *backend;
        return;
    }
    registry().client.reset();
    drop_events(Event::CLIENT);
    drop_events(Event::CALL_RESULT);
}

void post_client_event(int id, const void *data, size_t size) { queue(Event::CLIENT, id, data, size); }

SteamAPICall_t new_call_handle() { return ++registry().last_call; }

void post_call_result(SteamAPICall_t call, int id, const void *data, size_t size, bool io_failure)
{
    queue(Event::CALL_RESULT, id, data, size, call, io_failure);
}

} // namespace vko::platform::steam
