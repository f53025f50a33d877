#pragma once

// Stand-in for the platform service's library. Only the game-server side is
// real: start and stop, log-on events, the server's data, players and rules.
// The client side is absent: its accessors answer null, so that callers take
// their "not available" roads, unless a client backend is installed (the
// fake of test builds, platform/steam/fake/), whose events and call results
// then arrive in the one pump the server runs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using uint16 = uint16_t;
using uint32 = uint32_t;
using uint64 = uint64_t;
using SteamAPICall_t = uint64_t;

// Ids of the events and call results the program listens to.
enum : int {
    k_iSteamServersConnected = 101,
    k_iSteamServersDisconnected = 103,
    k_iGSPolicyResponse = 115,
    k_iIPCFailure = 117,
    k_iGameOverlayActivated = 331,
    k_iGameServerChangeRequested = 332,
    k_iGameLobbyJoinRequested = 333,
    k_iLobbyEnter = 504,
    k_iLobbyDataUpdate = 505,
    k_iLobbyChatUpdate = 506,
    k_iLobbyChatMsg = 507,
    k_iLobbyMatchList = 510,
    k_iLobbyKicked = 512,
    k_iLobbyCreated = 513,
    k_iUserStatsReceived = 1101,
    k_iUserStatsStored = 1102,
    k_iUserAchievementStored = 1103,
    k_iLeaderboardFindResult = 1104,
    k_iLeaderboardScoresDownloaded = 1105,
    k_iLeaderboardScoreUploaded = 1106,
    k_iNumberOfCurrentPlayers = 1107,
};

struct SteamServersConnected_t {
    enum { k_iCallback = k_iSteamServersConnected };
};
struct SteamServersDisconnected_t {
    enum { k_iCallback = k_iSteamServersDisconnected };
    int m_eResult;
};
struct GSPolicyResponse_t {
    enum { k_iCallback = k_iGSPolicyResponse };
    uint8_t m_bSecure;
};
struct IPCFailure_t {
    enum { k_iCallback = k_iIPCFailure };
    uint8_t m_eFailureType;
};

struct GameOverlayActivated_t {
    enum { k_iCallback = k_iGameOverlayActivated };
    uint8_t m_bActive;
};
// Both texts zero-terminated within their fields.
struct GameServerChangeRequested_t {
    enum { k_iCallback = k_iGameServerChangeRequested };
    char m_rgchServer[64];
    char m_rgchPassword[64];
};
struct GameLobbyJoinRequested_t {
    enum { k_iCallback = k_iGameLobbyJoinRequested };
    uint64 m_steamIDLobby;
    uint64 m_steamIDFriend;
};
// The member is the lobby itself when the lobby's own data changed.
struct LobbyDataUpdate_t {
    enum { k_iCallback = k_iLobbyDataUpdate };
    uint64 m_ulSteamIDLobby;
    uint64 m_ulSteamIDMember;
    uint8_t m_bSuccess;
};

// What a friend plays: a game id of application (low 24 bits), type (8 bits)
// and mod id (high 32 bits), the game server's address and the lobby.
struct FriendGameInfo_t {
    uint64 m_gameID;
    uint32 m_unGameIP;
    uint16 m_usGamePort;
    uint16 m_usQueryPort;
    uint64 m_steamIDLobby;
};

struct P2PSessionState_t {
    uint8_t m_bConnectionActive = 0;
    uint32 m_nRemoteIP = 0;
    uint16 m_nRemotePort = 0;
};

// One registered listener of an event id, or the holder of one call result.
class CCallbackBase {
public:
    enum { k_ECallbackFlagsRegistered = 1, k_ECallbackFlagsGameServer = 2 };
    virtual ~CCallbackBase() = default;
    virtual void Run(void *data) = 0;
    // A call result's delivery; events know no failure.
    virtual void Run(void *data, bool, SteamAPICall_t) { Run(data); }
    uint8_t m_nCallbackFlags = 0;
    int m_iCallback = 0;
};

void SteamAPI_RegisterCallback(CCallbackBase *callback, int id);
void SteamAPI_UnregisterCallback(CCallbackBase *callback);
void SteamAPI_RegisterCallResult(CCallbackBase *callback, SteamAPICall_t call);
void SteamAPI_UnregisterCallResult(CCallbackBase *callback, SteamAPICall_t call);

// A member callback: registered at construction, unregistered by the owner's
// destructor through its own.
template <class Owner, class Event, bool GAME_SERVER> class CCallback : public CCallbackBase {
public:
    using Function = void (Owner::*)(Event *);
    CCallback(Owner *owner, Function function) : _owner(owner), _function(function)
    {
        if (GAME_SERVER)
            m_nCallbackFlags |= k_ECallbackFlagsGameServer;
        SteamAPI_RegisterCallback(this, Event::k_iCallback);
    }
    ~CCallback() override { Unregister(); }
    void Register(Owner *owner, Function function)
    {
        Unregister();
        _owner = owner;
        _function = function;
        SteamAPI_RegisterCallback(this, Event::k_iCallback);
    }
    void Unregister()
    {
        if (m_nCallbackFlags & k_ECallbackFlagsRegistered)
            SteamAPI_UnregisterCallback(this);
    }
    void Run(void *data) override { (_owner->*_function)(static_cast<Event *>(data)); }

private:
    Owner *_owner;
    Function _function;
};

// One pending asynchronous call. A new non-zero handle drops the previous
// one; a zero handle registers nothing (the call failed).
template <class Owner, class Result> class CCallResult : public CCallbackBase {
public:
    using Function = void (Owner::*)(Result *, bool io_failure);
    ~CCallResult() override { Cancel(); }
    void Set(SteamAPICall_t call, Owner *owner, Function function)
    {
        Cancel();
        if (call == 0)
            return;
        _call = call;
        _owner = owner;
        _function = function;
        m_iCallback = Result::k_iCallback;
        SteamAPI_RegisterCallResult(this, call);
    }
    bool IsActive() const { return _call != 0; }
    void Cancel()
    {
        if (_call != 0)
            SteamAPI_UnregisterCallResult(this, _call);
        _call = 0;
    }
    void Run(void *data) override { Run(data, false, _call); }
    void Run(void *data, bool io_failure, SteamAPICall_t) override
    {
        _call = 0;
        (_owner->*_function)(static_cast<Result *>(data), io_failure);
    }

private:
    SteamAPICall_t _call = 0;
    Owner *_owner = nullptr;
    Function _function = nullptr;
};

class ISteamGameServer {
public:
    void LogOn();
    void LogOff();
    bool BLoggedOn() const;
    bool BSecure() const;
    uint64 GetSteamID() const;
    uint32 GetPublicIP() const;
    bool BUpdateUserData(uint64 user, const char *name, uint32 score);
    void UpdateServerStatus(int players, int max_players, int bots, const char *server_name,
                            const char *spectator_server_name, const char *map_name);
};

class ISteamMasterServerUpdater {
public:
    void SetActive(bool active);
    void SetBasicServerData(unsigned short protocol_version, bool dedicated, const char *region,
                            const char *product, unsigned short max_reported_clients, bool password_protected,
                            const char *game_description);
    void ClearAllKeyValues();
    void SetKeyValue(const char *key, const char *value);
    int GetNumMasterServers();
    int GetMasterServerAddress(int server, char *out, int out_size);
};

class ISteamGameServerNetworking {
public:
    bool GetP2PSessionState(uint64 remote, P2PSessionState_t *state);
};

class ISteamMatchmakingServers;

// Receives the client's warnings: severity 0 for a message, 1 for a warning.
using SteamAPIWarningMessageHook_t = void (*)(int severity, const char *text);

class ISteamClient {
public:
    virtual void SetWarningMessageHook(SteamAPIWarningMessageHook_t hook) = 0;

protected:
    ~ISteamClient() = default;
};

// The client interfaces, as far as the program calls them. Ids are the
// platform's 64-bit ids; texts answered stay valid until the next call.
class ISteamUser {
public:
    virtual uint64 GetSteamID() = 0;
    virtual bool BLoggedOn() = 0;

protected:
    ~ISteamUser() = default;
};

enum EFriendFlags { k_EFriendFlagImmediate = 4 };
enum EPersonaState { k_EPersonaStateOffline = 0, k_EPersonaStateOnline = 1 };

class ISteamFriends {
public:
    virtual const char *GetPersonaName() = 0;
    virtual int GetFriendCount(int flags) = 0;
    virtual uint64 GetFriendByIndex(int index, int flags) = 0;
    virtual int GetFriendPersonaState(uint64 user) = 0;
    virtual const char *GetFriendPersonaName(uint64 user) = 0;
    virtual bool GetFriendGamePlayed(uint64 user, FriendGameInfo_t *out) = 0;
    virtual void ActivateGameOverlay(const char *dialog) = 0;
    virtual void ActivateGameOverlayToWebPage(const char *url) = 0;

protected:
    ~ISteamFriends() = default;
};

enum ENotificationPosition {
    k_EPositionTopLeft = 0,
    k_EPositionTopRight = 1,
    k_EPositionBottomLeft = 2,
    k_EPositionBottomRight = 3,
};

class ISteamUtils {
public:
    virtual uint32 GetAppID() = 0;
    virtual bool IsOverlayEnabled() = 0;
    virtual void SetOverlayNotificationPosition(ENotificationPosition position) = 0;

protected:
    ~ISteamUtils() = default;
};

class ISteamApps {
public:
    virtual const char *GetCurrentGameLanguage() = 0;
    virtual const char *GetAvailableGameLanguages() = 0;
    virtual bool BIsLowViolence() = 0;

protected:
    ~ISteamApps() = default;
};

struct LeaderboardEntry_t;

// Statistics, achievements and leaderboards; the results of their calls are
// in steam_userstats.h. Statistics are read and written in the 32-bit
// integer form; the local user's only after RequestCurrentStats was
// answered, another user's after RequestUserStats.
class ISteamUserStats {
public:
    virtual bool RequestCurrentStats() = 0;
    virtual bool GetStat(const char *name, int32_t *value) = 0;
    virtual bool SetStat(const char *name, int32_t value) = 0;
    virtual bool GetAchievement(const char *name, bool *achieved) = 0;
    virtual bool SetAchievement(const char *name) = 0;
    virtual bool ClearAchievement(const char *name) = 0;
    virtual bool StoreStats() = 0;
    virtual const char *GetAchievementDisplayAttribute(const char *name, const char *key) = 0;
    virtual bool ResetAllStats(bool achievements_too) = 0;
    virtual SteamAPICall_t RequestUserStats(uint64 user) = 0;
    virtual bool GetUserStat(uint64 user, const char *name, int32_t *value) = 0;
    virtual bool GetUserAchievement(uint64 user, const char *name, bool *achieved) = 0;
    virtual SteamAPICall_t GetNumberOfCurrentPlayers() = 0;
    // Leaderboards by handle; a find never creates one.
    virtual SteamAPICall_t FindLeaderboard(const char *name) = 0;
    virtual const char *GetLeaderboardName(uint64 leaderboard) = 0;
    virtual SteamAPICall_t UploadLeaderboardScore(uint64 leaderboard, int method, int32_t score,
                                                  const int32_t *details, int detail_count) = 0;
    virtual SteamAPICall_t DownloadLeaderboardEntries(uint64 leaderboard, int request, int start, int end) = 0;
    virtual bool GetDownloadedLeaderboardEntry(uint64 entries, int index, LeaderboardEntry_t *entry,
                                               int32_t *details, int detail_max) = 0;

protected:
    ~ISteamUserStats() = default;
};

class ISteamMatchmaking {
public:
    virtual uint64 GetLobbyOwner(uint64 lobby) = 0;
    virtual int GetLobbyMemberLimit(uint64 lobby) = 0;
    virtual int GetNumLobbyMembers(uint64 lobby) = 0;
    virtual uint64 GetLobbyMemberByIndex(uint64 lobby, int index) = 0;
    // "" for a key the lobby does not have, or whose data has not arrived.
    virtual const char *GetLobbyData(uint64 lobby, const char *key) = 0;
    virtual const char *GetLobbyMemberData(uint64 lobby, uint64 member, const char *key) = 0;
    // The data arrives with a LobbyDataUpdate_t.
    virtual bool RequestLobbyData(uint64 lobby) = 0;
    // Any of the outputs may be null.
    virtual bool GetLobbyGameServer(uint64 lobby, uint32 *ip, uint16 *port, uint64 *server) = 0;
    virtual bool InviteUserToLobby(uint64 lobby, uint64 user) = 0;
    // Creating, joining and changing lobbies, and searching for them: the
    // calls come with their result structs in steam_lobbies.h.
    virtual SteamAPICall_t CreateLobby(int type, int max_members) = 0;
    virtual SteamAPICall_t JoinLobby(uint64 lobby) = 0;
    virtual void LeaveLobby(uint64 lobby) = 0;
    virtual bool SetLobbyData(uint64 lobby, const char *key, const char *value) = 0;
    virtual bool DeleteLobbyData(uint64 lobby, const char *key) = 0;
    virtual int GetLobbyDataCount(uint64 lobby) = 0;
    // Key and value cut to their buffers, zero-terminated.
    virtual bool GetLobbyDataByIndex(uint64 lobby, int index, char *key, int key_size, char *value,
                                     int value_size) = 0;
    virtual void SetLobbyMemberData(uint64 lobby, const char *key, const char *value) = 0;
    virtual bool SendLobbyChatMsg(uint64 lobby, const void *body, int size) = 0;
    // The bytes copied into data, at most data_size.
    virtual int GetLobbyChatEntry(uint64 lobby, int chat_id, uint64 *user, void *data, int data_size,
                                  int *entry_type) = 0;
    virtual void SetLobbyGameServer(uint64 lobby, uint32 ip, uint16 port, uint64 server) = 0;
    virtual bool SetLobbyMemberLimit(uint64 lobby, int max_members) = 0;
    virtual bool SetLobbyType(uint64 lobby, int type) = 0;
    virtual bool SetLobbyJoinable(uint64 lobby, bool joinable) = 0;
    // Filters for the next RequestLobbyList only.
    virtual void AddRequestLobbyListStringFilter(const char *key, const char *value, int comparison) = 0;
    virtual void AddRequestLobbyListNumericalFilter(const char *key, int value, int comparison) = 0;
    virtual void AddRequestLobbyListFilterSlotsAvailable(int slots) = 0;
    virtual void AddRequestLobbyListDistanceFilter(int distance) = 0;
    virtual void AddRequestLobbyListResultCountFilter(int count) = 0;
    virtual SteamAPICall_t RequestLobbyList() = 0;
    // The lobby at index of the last list.
    virtual uint64 GetLobbyByIndex(int index) = 0;

protected:
    ~ISteamMatchmaking() = default;
};

bool SteamGameServer_Init(uint32 ip, uint16 authentication_port, uint16 game_port, uint16 spectator_port,
                          uint16 query_port, int server_mode, const char *game_dir, const char *version);
void SteamGameServer_Shutdown();
// Delivers the queued game-server events, answers pending server queries
// and hands the server browsing its answers (matchmakingservers.h).
void SteamGameServer_RunCallbacks();
bool SteamAPI_IsSteamRunning();

// Null while the game-server mode is down.
ISteamGameServer *SteamGameServer();
ISteamGameServerNetworking *SteamGameServerNetworking();
ISteamMasterServerUpdater *SteamMasterServerUpdater();
// The client side is not there on a dedicated server, but for the
// utilities and server browsing (steamutils.h, matchmakingservers.h).
ISteamClient *SteamClient();
ISteamUser *SteamUser();
ISteamFriends *SteamFriends();
ISteamUtils *SteamUtils();
ISteamApps *SteamApps();
ISteamUserStats *SteamUserStats();
ISteamMatchmaking *SteamMatchmaking();
ISteamMatchmakingServers *SteamMatchmakingServers();

namespace vko::platform::steam {

// What the game server reports, for the query responder and for tests.
struct ServerPlayer {
    uint64_t id;
    std::string name;
    uint32_t score;
};
struct ServerState {
    bool active = false;   // the master-server updater is on
    uint32_t ip = 0;
    uint16_t query_port = 0;
    uint16_t game_port = 0;
    uint64_t server_id = 0;
    uint32_t app_id = 0;
    std::string game_dir, version, product, game_description, server_name, map_name;
    int players = 0, max_players = 0, bots = 0;
    bool dedicated = false, password_protected = false;
    std::map<std::string, std::string> rules;
    std::vector<ServerPlayer> player_data;
};
// Null while the game-server mode is down.
const ServerState *server_state();
// Server queries dropped by the rate limits and not yet reported, at most
// once a minute; 0 when nothing is due or the server is down.
uint64_t take_query_drop_report();
// Queues an event for the next pump, as the library does when its back end
// or its process link reports something.
void post_event(int id, const void *data, size_t size);

// The client side's interfaces and its share of each pump. Installed by a
// backend that stands in for a running client; none by default.
struct ClientBackend {
    ISteamClient *client = nullptr;
    ISteamUser *user = nullptr;
    ISteamFriends *friends = nullptr;
    ISteamUtils *utils = nullptr;
    ISteamApps *apps = nullptr;
    ISteamUserStats *user_stats = nullptr;
    ISteamMatchmaking *matchmaking = nullptr;
    // Called at the start of every pump, before delivery: queues what is due.
    void (*pump)(void *context) = nullptr;
    void *context = nullptr;
};
// Null removes the backend, and with it the client events not yet pumped.
void set_client_backend(const ClientBackend *backend);
// A client event for the next pump.
void post_client_event(int id, const void *data, size_t size);
// A new call handle, never 0.
SteamAPICall_t new_call_handle();
// The result of a call for the next pump, to the holder registered for it.
void post_call_result(SteamAPICall_t call, int id, const void *data, size_t size, bool io_failure);

} // namespace vko::platform::steam
