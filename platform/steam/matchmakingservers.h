#pragma once

// The platform's server browsing: a client of the public server-query
// protocol over UDP. A ping is an info request and its round trip; rules and
// players are asked with the challenge the server hands out. The LAN list
// asks 127.0.0.1 and every interface's broadcast address on the ports of the
// setting "steam_lan_query_ports" and completes after LAN_LIST_NS; the
// internet list asks the addresses of "steam_server_list" and keeps the
// servers of the filter's game directory. Answers reach their response
// objects only from the platform's dispatch (SteamGameServer_RunCallbacks).

#include "platform/sockets.h"
#include "platform/steam/steam_api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using HServerQuery = int;
using HServerListRequest = uint32;
using AppId_t = uint32;
inline constexpr HServerQuery HSERVERQUERY_INVALID = -1;

struct servernetadr_t {
    uint16 m_usConnectionPort;
    uint16 m_usQueryPort;
    uint32 m_unIP;   // host order
};

// One server's description as its info answer gives it. Texts are cut to
// their fields and always zero-terminated.
struct gameserveritem_t {
    servernetadr_t m_NetAdr;
    int m_nPing;   // milliseconds
    bool m_bHadSuccessfulResponse;
    bool m_bDoNotRefresh;
    char m_szGameDir[32];
    char m_szMap[32];
    char m_szGameDescription[64];
    uint32 m_nAppID;
    int m_nPlayers;
    int m_nMaxPlayers;
    int m_nBotPlayers;
    bool m_bPassword;
    bool m_bSecure;
    uint32 m_ulTimeLastPlayed;
    int m_nServerVersion;
    char m_szServerName[64];
    char m_szGameTags[128];
    uint64 m_steamID;
};

struct MatchMakingKeyValuePair_t {
    char m_szKey[256];
    char m_szValue[256];
};

enum EMatchMakingServerResponse {
    eServerResponded = 0,
    eServerFailedToRespond,
    eNoServersListedOnMasterServer,
};

// The four response interfaces, in the platform's slot order.
class ISteamMatchmakingServerListResponse {
public:
    virtual void ServerResponded(HServerListRequest request, int server) = 0;
    virtual void ServerFailedToRespond(HServerListRequest request, int server) = 0;
    virtual void RefreshComplete(HServerListRequest request, EMatchMakingServerResponse response) = 0;

protected:
    ~ISteamMatchmakingServerListResponse() = default;
};

class ISteamMatchmakingPingResponse {
public:
    virtual void ServerResponded(gameserveritem_t &server) = 0;
    virtual void ServerFailedToRespond() = 0;

protected:
    ~ISteamMatchmakingPingResponse() = default;
};

class ISteamMatchmakingPlayersResponse {
public:
    virtual void AddPlayerToList(const char *name, int score, float time_played) = 0;
    virtual void PlayersFailedToRespond() = 0;
    virtual void PlayersRefreshComplete() = 0;

protected:
    ~ISteamMatchmakingPlayersResponse() = default;
};

class ISteamMatchmakingRulesResponse {
public:
    virtual void RulesResponded(const char *rule, const char *value) = 0;
    virtual void RulesFailedToRespond() = 0;
    virtual void RulesRefreshComplete() = 0;

protected:
    ~ISteamMatchmakingRulesResponse() = default;
};

class ISteamMatchmakingServers {
public:
    // A handle, never 0; the list's answers come from later dispatches.
    HServerListRequest RequestInternetServerList(AppId_t app, MatchMakingKeyValuePair_t **filters, uint32 count,
                                                 ISteamMatchmakingServerListResponse *response);
    HServerListRequest RequestLANServerList(AppId_t app, ISteamMatchmakingServerListResponse *response);
    // Forgets the list: its items are gone.
    void ReleaseRequest(HServerListRequest request);
    // Null for an unknown list or index, or a server left out.
    gameserveritem_t *GetServerDetails(HServerListRequest request, int server);
    // Stops the list's traffic and answers; its items stay readable.
    void CancelQuery(HServerListRequest request);
    bool IsRefreshing(HServerListRequest request);
    int GetServerCount(HServerListRequest request);

    HServerQuery PingServer(uint32 ip, uint16 port, ISteamMatchmakingPingResponse *response);
    HServerQuery PlayerDetails(uint32 ip, uint16 port, ISteamMatchmakingPlayersResponse *response);
    HServerQuery ServerRules(uint32 ip, uint16 port, ISteamMatchmakingRulesResponse *response);
    // The query's response is never called again.
    void CancelServerQuery(HServerQuery query);
};

namespace vko::platform::steam {

inline constexpr int64_t LAN_LIST_NS = 1000000000;
inline constexpr int64_t QUERY_TIMEOUT_NS = 2000000000;
inline constexpr int MAX_ANSWERS_PER_PUMP = 64;

// Reads the answers that arrived, fails what timed out and calls the
// response objects. Run by SteamGameServer_RunCallbacks.
void pump_matchmaking_servers(int64_t now_ns);
// Runs the task once the dispatch in progress has returned, at once when
// none is: response objects a callback drops are deleted through it, never
// while the dispatch still holds them.
void run_after_dispatch(std::function<void()> task);
// Where the LAN list asks: 127.0.0.1, then each interface's broadcast
// address once.
std::vector<uint32_t> lan_targets(const std::vector<vko::platform::InterfaceAddress> &interfaces);
// Whether the LAN list also broadcasts on the interfaces (setting
// "steam_lan_broadcast", default true); tests keep their traffic on loopback.
bool lan_broadcast_enabled();
// Closes the client's socket and drops every query and list without calling
// their responses, as at the end of a test.
void reset_matchmaking_servers();

} // namespace vko::platform::steam
