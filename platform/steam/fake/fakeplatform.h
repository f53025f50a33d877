#pragma once

// The fake client backend of the platform service, for tests only (built
// with VKO_FAKE_PLATFORM): the client, user, friends, utilities,
// applications, statistics and matchmaking interfaces answered from a FakeWorld, with the
// world's events and the results of calls delivered inside the one pump the
// server runs (SteamGameServer_RunCallbacks). The server chooses it with the
// setting "steam_fake_world"; C++ tests install one directly.

#include "platform/steam/fake/fakelobbies.h"
#include "platform/steam/fake/fakeworld.h"
#include "platform/steam/steam_api.h"
#include "platform/steam/steam_userstats.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vko::platform::steam {

class FakePlatform final : public ISteamClient,
                           public ISteamUser,
                           public ISteamFriends,
                           public ISteamUtils,
                           public ISteamApps,
                           public ISteamUserStats,
                           public ISteamMatchmaking {
public:
    // What the program asked of the platform, for tests to read.
    struct Record {
        int notification_position = -1;
        std::vector<std::string> overlays, web_pages;
        std::vector<std::pair<uint64_t, uint64_t>> invites;   // lobby, user
        std::vector<uint64_t> lobby_data_requests;
        // Every other lobby call as "Name(arguments)", ids in decimal.
        std::vector<std::string> lobby_calls;
        std::vector<std::string> chat_sent;   // the bytes, with their terminating zero
        std::vector<FakeLobbyQuery> lobby_queries;
        // Statistics calls that change something, and leaderboard calls, as
        // "Name(arguments)".
        std::vector<std::string> stats_calls;
        int stores = 0;   // StoreStats calls that were accepted
    };

    explicit FakePlatform(FakeWorld world) : _world(std::move(world)) {}
    ~FakePlatform() = default;

    FakeWorld &world() { return _world; }
    const Record &record() const { return _record; }
    int pumps() const { return _pumps; }

    // Starts an asynchronous call of that name whose result is delivered at
    // the next pump, with the world's result code (where the result has
    // one) and I/O failure for the name.
    template <class Result> SteamAPICall_t queue_call_result(const char *name, Result result)
    {
        const FakeCallOutcome outcome = call_outcome(name);
        if constexpr (requires { result.m_eResult; })
            result.m_eResult = decltype(result.m_eResult)(outcome.result);
        if (outcome.refused)
            return 0;
        const SteamAPICall_t call = new_call_handle();
        post_call_result(call, Result::k_iCallback, &result, sizeof result, outcome.io_failure);
        return call;
    }
    FakeCallOutcome call_outcome(const std::string &name) const;

    // ISteamClient
    void SetWarningMessageHook(SteamAPIWarningMessageHook_t hook) override { _warning_hook = hook; }
    // The client's warning, to the hook when one is set.
    void warn(int severity, const char *text);

    // ISteamUser
    uint64 GetSteamID() override { return _world.user.id; }
    bool BLoggedOn() override { return _world.user.logged_on; }
    // ISteamFriends
    const char *GetPersonaName() override { return _world.user.name.c_str(); }
    int GetFriendCount(int flags) override;
    uint64 GetFriendByIndex(int index, int flags) override;
    int GetFriendPersonaState(uint64 user) override;
    const char *GetFriendPersonaName(uint64 user) override;
    bool GetFriendGamePlayed(uint64 user, FriendGameInfo_t *out) override;
    void ActivateGameOverlay(const char *dialog) override { _record.overlays.push_back(dialog ? dialog : ""); }
    void ActivateGameOverlayToWebPage(const char *url) override { _record.web_pages.push_back(url ? url : ""); }
    // ISteamUtils
    uint32 GetAppID() override { return _world.app_id; }
    bool IsOverlayEnabled() override { return _world.overlay_enabled; }
    void SetOverlayNotificationPosition(ENotificationPosition position) override
    {
        _record.notification_position = position;
    }
    // ISteamApps
    const char *GetCurrentGameLanguage() override { return _world.user.language.c_str(); }
    const char *GetAvailableGameLanguages() override { return _world.user.languages.c_str(); }
    bool BIsLowViolence() override { return _world.user.low_violence; }
    // ISteamUserStats (fakestats.cpp). Names the world does not list are
    // refused, as the platform refuses names the game did not declare.
    bool RequestCurrentStats() override;
    bool GetStat(const char *name, int32_t *value) override;
    bool SetStat(const char *name, int32_t value) override;
    bool GetAchievement(const char *name, bool *achieved) override;
    bool SetAchievement(const char *name) override;
    bool ClearAchievement(const char *name) override;
    // A refused store (io_failure of "StoreStats") answers false; an
    // accepted one reports its result and each achievement set since.
    bool StoreStats() override;
    const char *GetAchievementDisplayAttribute(const char *name, const char *key) override;
    bool ResetAllStats(bool achievements_too) override;
    SteamAPICall_t RequestUserStats(uint64 user) override;
    bool GetUserStat(uint64 user, const char *name, int32_t *value) override;
    bool GetUserAchievement(uint64 user, const char *name, bool *achieved) override;
    SteamAPICall_t GetNumberOfCurrentPlayers() override;
    // Leaderboard handles are the board's place in the world from 1.
    SteamAPICall_t FindLeaderboard(const char *name) override;
    const char *GetLeaderboardName(uint64 leaderboard) override;
    SteamAPICall_t UploadLeaderboardScore(uint64 leaderboard, int method, int32_t score, const int32_t *details,
                                          int detail_count) override;
    // Ranks from 1 in the world's order; a global request keeps the ranks
    // from start to end.
    SteamAPICall_t DownloadLeaderboardEntries(uint64 leaderboard, int request, int start, int end) override;
    bool GetDownloadedLeaderboardEntry(uint64 entries, int index, LeaderboardEntry_t *entry, int32_t *details,
                                       int detail_max) override;

    // ISteamMatchmaking. A lobby's data is known once a request for it was
    // answered, or while the local user is a member.
    uint64 GetLobbyOwner(uint64 lobby) override;
    int GetLobbyMemberLimit(uint64 lobby) override;
    int GetNumLobbyMembers(uint64 lobby) override;
    uint64 GetLobbyMemberByIndex(uint64 lobby, int index) override;
    const char *GetLobbyData(uint64 lobby, const char *key) override;
    const char *GetLobbyMemberData(uint64 lobby, uint64 member, const char *key) override;
    bool RequestLobbyData(uint64 lobby) override;
    bool GetLobbyGameServer(uint64 lobby, uint32 *ip, uint16 *port, uint64 *server) override;
    bool InviteUserToLobby(uint64 lobby, uint64 user) override;
    // Lobbies as the local user changes and searches them (fakelobbies.cpp):
    // the owner alone changes a lobby's data, type, limit and server.
    SteamAPICall_t CreateLobby(int type, int max_members) override;
    SteamAPICall_t JoinLobby(uint64 lobby) override;
    void LeaveLobby(uint64 lobby) override;
    bool SetLobbyData(uint64 lobby, const char *key, const char *value) override;
    bool DeleteLobbyData(uint64 lobby, const char *key) override;
    int GetLobbyDataCount(uint64 lobby) override;
    bool GetLobbyDataByIndex(uint64 lobby, int index, char *key, int key_size, char *value, int value_size) override;
    void SetLobbyMemberData(uint64 lobby, const char *key, const char *value) override;
    bool SendLobbyChatMsg(uint64 lobby, const void *body, int size) override;
    int GetLobbyChatEntry(uint64 lobby, int chat_id, uint64 *user, void *data, int data_size,
                          int *entry_type) override;
    void SetLobbyGameServer(uint64 lobby, uint32 ip, uint16 port, uint64 server) override;
    bool SetLobbyMemberLimit(uint64 lobby, int max_members) override;
    bool SetLobbyType(uint64 lobby, int type) override;
    bool SetLobbyJoinable(uint64 lobby, bool joinable) override;
    void AddRequestLobbyListStringFilter(const char *key, const char *value, int comparison) override;
    void AddRequestLobbyListNumericalFilter(const char *key, int value, int comparison) override;
    void AddRequestLobbyListFilterSlotsAvailable(int slots) override;
    void AddRequestLobbyListDistanceFilter(int distance) override;
    void AddRequestLobbyListResultCountFilter(int count) override;
    SteamAPICall_t RequestLobbyList() override;
    uint64 GetLobbyByIndex(int index) override;

    // The pump's share: the world's warnings at the first one, its events
    // of this pump and the answers to the data requests made since the last.
    void pump();

private:
    FakeLobby *lobby(uint64_t id);
    FakeStat *stat(uint64_t user, const char *name);
    FakeAchievement *achievement(uint64_t user, const char *name);
    FakeLeaderboard *leaderboard(uint64_t handle);
    uint64_t game_id() const { return _world.app_id & 0xFFFFFF; }
    void log_stats_call(const std::string &call) { _record.stats_calls.push_back(call); }
    const FakeFriend *find_friend(uint64_t id) const;
    bool data_known(const FakeLobby &lobby) const;
    // The world's lobby changes that come with an event; a chat message's
    // entry is kept and its id written into data.
    void apply_lobby_event(const FakeEvent &event, std::vector<uint8_t> &data);
    void log_lobby_call(const std::string &call) { _record.lobby_calls.push_back(call); }
    FakeLobby *owned_lobby(uint64_t id);
    bool matches(const FakeLobby &lobby, const FakeLobbyFilter &filter) const;
    int add_chat_entry(uint64_t lobby, uint64_t user, std::string bytes);

    FakeWorld _world;
    Record _record;
    int _pumps = 0;
    std::vector<uint64_t> _fetched;
    std::vector<uint64_t> _requested;
    int _created = 0;
    FakeLobbyQuery _query;              // the filters of the next list request
    std::vector<uint64_t> _list;        // the last list
    std::vector<FakeChatEntry> _chat;   // by chat id
    SteamAPIWarningMessageHook_t _warning_hook = nullptr;
    std::vector<std::string> _achievements_set;   // since the last store
    std::map<uint64_t, std::vector<LeaderboardEntry_t>> _downloads;   // by entries handle
    uint64_t _last_download = 0;
};

// Makes the fake the client backend; the one installed before goes. Null
// removes it.
void install_fake_platform(std::unique_ptr<FakePlatform> fake);
FakePlatform *fake_platform();

// Installs a fake serving the world of the file; false and the reason when
// the file cannot be read.
bool use_fake_world(const std::string &path, std::string &error);

} // namespace vko::platform::steam
