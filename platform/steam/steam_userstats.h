#pragma once

// The platform's statistics, achievement and leaderboard events and call
// results, with the numbers they carry.

#include "platform/steam/steam_api.h"

// Result codes the statistics callers tell apart.
enum EResult { k_EResultOK = 1, k_EResultFail = 2, k_EResultInvalidParam = 8 };

enum ELeaderboardUploadScoreMethod {
    k_ELeaderboardUploadScoreMethodKeepBest = 1,
    k_ELeaderboardUploadScoreMethodForceUpdate = 2,
};

enum ELeaderboardDataRequest {
    k_ELeaderboardDataRequestGlobal = 0,
    k_ELeaderboardDataRequestGlobalAroundUser = 1,
    k_ELeaderboardDataRequestFriends = 2,
};

// The game id is the application id in the low 24 bits for a plain game.
struct UserStatsReceived_t {
    enum { k_iCallback = k_iUserStatsReceived };
    uint64 m_nGameID;
    int m_eResult;
    uint64 m_steamIDUser;
};
struct UserStatsStored_t {
    enum { k_iCallback = k_iUserStatsStored };
    uint64 m_nGameID;
    int m_eResult;
};
// A maximum progress of 0 reports the achievement unlocked.
struct UserAchievementStored_t {
    enum { k_iCallback = k_iUserAchievementStored };
    uint64 m_nGameID;
    bool m_bGroupAchievement;
    char m_rgchAchievementName[128];
    uint32 m_nCurProgress;
    uint32 m_nMaxProgress;
};
struct LeaderboardFindResult_t {
    enum { k_iCallback = k_iLeaderboardFindResult };
    uint64 m_hSteamLeaderboard;
    uint8_t m_bLeaderboardFound;
};
struct LeaderboardScoresDownloaded_t {
    enum { k_iCallback = k_iLeaderboardScoresDownloaded };
    uint64 m_hSteamLeaderboard;
    uint64 m_hSteamLeaderboardEntries;
    int m_cEntryCount;
};
struct LeaderboardScoreUploaded_t {
    enum { k_iCallback = k_iLeaderboardScoreUploaded };
    uint8_t m_bSuccess;
    uint64 m_hSteamLeaderboard;
    int32_t m_nScore;
    uint8_t m_bScoreChanged;
    int m_nGlobalRankNew;
    int m_nGlobalRankPrevious;
};
struct NumberOfCurrentPlayers_t {
    enum { k_iCallback = k_iNumberOfCurrentPlayers };
    uint8_t m_bSuccess;
    int32_t m_cPlayers;
};
struct LeaderboardEntry_t {
    uint64 m_steamIDUser;
    int32_t m_nGlobalRank;
    int32_t m_nScore;
    int32_t m_cDetails;
};
