/*
 * Answers the statistics, achievement and leaderboard calls from the FakeWorld held in _world.
 * Setters change that world in place, so a later getter sees the new value without a store or a
 * pump. Rows with user 0 are the local user's; the calls that take a user id look for rows with
 * that id. Later answers travel either as plain events through post_client_event or as call
 * results through queue_call_result. SetAchievement gathers names in _achievements_set until an
 * accepted StoreStats turns them into events, and a downloaded leaderboard list is read back by
 * the handle its result carried.
 */
#include "platform/steam/fake/fakeplatform.h"

#include "platform/steam/steam_userstats.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vko::platform::steam {

namespace {

// Null becomes the empty text, because a std::string must not be built from a null pointer.
std::string text_of(const char *text) { return text ? text : ""; }

// Cuts the text to N - 1 bytes so that the terminating zero fits: with N = 4, "abcdef" becomes
// "abc". Bytes after the zero keep their old value, so the caller starts from a zeroed field.
template <size_t N> void copy_cut(char (&field)[N], const std::string &text)
{
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

} // namespace

void FakePlatform::warn(int severity, const char *text)
{
    if (_warning_hook != nullptr)
        _warning_hook(severity, text);
}

// The first row with this user and name wins when the world lists duplicates. The pointer leads
// into the world's vector, so it holds only until rows are added or removed there.
FakeStat *FakePlatform::stat(uint64_t user, const char *name)
{
    for (FakeStat &s : _world.stats)
        if (s.user == user && s.name == text_of(name))
            return &s;
    return nullptr;
}

FakeAchievement *FakePlatform::achievement(uint64_t user, const char *name)
{
    for (FakeAchievement &a : _world.achievements)
        if (a.user == user && a.name == text_of(name))
            return &a;
    return nullptr;
}

FakeLeaderboard *FakePlatform::leaderboard(uint64_t handle)
{
    // Handle 1 is index 0. The lower bound is tested first because 0 means no board, and 0 - 1
    // would wrap round to a huge index.
    return handle >= 1 && handle <= _world.leaderboards.size() ? &_world.leaderboards[handle - 1] : nullptr;
}

// The answer is an event, not a call result: it carries the world's result
// code for "RequestCurrentStats".
bool FakePlatform::RequestCurrentStats()
{
    // Logged before the login check, so tests also see the requests that were refused.
    log_stats_call("RequestCurrentStats()");
    if (!_world.user.logged_on)
        return false;
    // The result code is fetched by hand here, since only queue_call_result fills it in, and an
    // event does not pass through there.
    const UserStatsReceived_t received{game_id(), call_outcome("RequestCurrentStats").result, _world.user.id};
    post_client_event(received.k_iCallback, &received, sizeof received);
    return true;
}

bool FakePlatform::GetStat(const char *name, int32_t *value)
{
    const FakeStat *s = stat(0, name);
    if (s == nullptr || value == nullptr)
        return false;
    *value = int32_t(std::atoi(s->value.c_str()));
    return true;
}

bool FakePlatform::SetStat(const char *name, int32_t value)
{
    // Logging comes before the lookup, so a name the world does not list still shows up in
    // stats_calls.
    log_stats_call("SetStat(" + text_of(name) + "," + std::to_string(value) + ")");
    FakeStat *s = stat(0, name);
    if (s == nullptr)
        return false;
    // Kept as decimal text, the form the world file uses; GetStat parses it back.
    s->value = std::to_string(value);
    return true;
}

bool FakePlatform::GetAchievement(const char *name, bool *achieved)
{
    const FakeAchievement *a = achievement(0, name);
    if (a == nullptr || achieved == nullptr)
        return false;
    *achieved = a->achieved;
    return true;
}

bool FakePlatform::SetAchievement(const char *name)
{
    log_stats_call("SetAchievement(" + text_of(name) + ")");
    FakeAchievement *a = achievement(0, name);
    if (a == nullptr)
        return false;
    a->achieved = true;
    // Every successful call adds the name, even when the achievement was already achieved, so
    // setting it twice before a store yields two events.
    _achievements_set.push_back(a->name);
    return true;
}

bool FakePlatform::ClearAchievement(const char *name)
{
    log_stats_call("ClearAchievement(" + text_of(name) + ")");
    FakeAchievement *a = achievement(0, name);
    if (a == nullptr)
        return false;
    a->achieved = false;
    return true;
}

bool FakePlatform::StoreStats()
{
    log_stats_call("StoreStats()");
    const FakeCallOutcome outcome = call_outcome("StoreStats");
    // A refused store leaves _achievements_set alone, so the next accepted store still reports
    // those names.
    if (outcome.io_failure)
        return false;
    // Acceptance depends on io_failure alone: with result 2 the store still counts, and its event
    // carries the 2.
    ++_record.stores;
    // The store's own event is posted ahead of the ones for single achievements.
    const UserStatsStored_t stored{game_id(), outcome.result};
    post_client_event(stored.k_iCallback, &stored, sizeof stored);
    for (const std::string &name : _achievements_set) {
        // SetAchievement took the name from a row it had found, and the lookup relies on that row
        // still being in the world.
        const FakeAchievement *a = achievement(0, name.c_str());
        UserAchievementStored_t e{game_id(), false, {}, a->progress, a->max_progress};
        copy_cut(e.m_rgchAchievementName, name);
        post_client_event(e.k_iCallback, &e, sizeof e);
    }
    _achievements_set.clear();
    return true;
}

const char *FakePlatform::GetAchievementDisplayAttribute(const char *name, const char *key)
{
    const FakeAchievement *a = achievement(0, name);
    if (a == nullptr)
        return "";
    const auto it = a->attributes.find(text_of(key));
    // The text belongs to the world's map, so the pointer is good only while that attribute stays
    // unchanged.
    return it != a->attributes.end() ? it->second.c_str() : "";
}

bool FakePlatform::ResetAllStats(bool achievements_too)
{
    log_stats_call(std::string("ResetAllStats(") + (achievements_too ? "true" : "false") + ")");
    // Only the local user's rows are reset; those of other users keep their values.
    for (FakeStat &s : _world.stats)
        if (s.user == 0)
            s.value = "0";
    if (achievements_too)
        for (FakeAchievement &a : _world.achievements)
            if (a.user == 0)
                a.achieved = false;
    return true;
}

SteamAPICall_t FakePlatform::RequestUserStats(uint64 user)
{
    log_stats_call("RequestUserStats(" + std::to_string(user) + ")");
    // Where the result struct has an m_eResult, queue_call_result replaces the 1 with the world's
    // code for this name.
    return queue_call_result("RequestUserStats", UserStatsReceived_t{game_id(), 1, user});
}

bool FakePlatform::GetUserStat(uint64 user, const char *name, int32_t *value)
{
    // User 0 is turned away because it would match the local user's rows. No earlier
    // RequestUserStats is needed for a row to be found.
    const FakeStat *s = user != 0 ? stat(user, name) : nullptr;
    if (s == nullptr || value == nullptr)
        return false;
    *value = int32_t(std::atoi(s->value.c_str()));
    return true;
}

bool FakePlatform::GetUserAchievement(uint64 user, const char *name, bool *achieved)
{
    const FakeAchievement *a = user != 0 ? achievement(user, name) : nullptr;
    if (a == nullptr || achieved == nullptr)
        return false;
    *achieved = a->achieved;
    return true;
}

// Success is the world's result code for the call being 1.
SteamAPICall_t FakePlatform::GetNumberOfCurrentPlayers()
{
    // Looked up before queueing because the struct carries a success flag, which has to be worked
    // out from the code.
    const bool success = call_outcome("GetNumberOfCurrentPlayers").result == 1;
    return queue_call_result("GetNumberOfCurrentPlayers",
                             NumberOfCurrentPlayers_t{uint8_t(success), success ? _world.current_players : 0});
}

SteamAPICall_t FakePlatform::FindLeaderboard(const char *name)
{
    log_stats_call("FindLeaderboard(" + text_of(name) + ")");
    uint64_t handle = 0;
    // The loop ends at the first match, as the handle is then no longer 0. An unknown name still
    // gets a call result, with handle 0 and the found flag 0.
    for (size_t i = 0; i < _world.leaderboards.size() && handle == 0; ++i)
        if (_world.leaderboards[i].name == text_of(name))
            handle = i + 1;
    return queue_call_result("FindLeaderboard", LeaderboardFindResult_t{handle, uint8_t(handle != 0)});
}

const char *FakePlatform::GetLeaderboardName(uint64 handle)
{
    const FakeLeaderboard *b = leaderboard(handle);
    return b ? b->name.c_str() : "";
}

// The local user's row takes the score, as a forced update does.
SteamAPICall_t FakePlatform::UploadLeaderboardScore(uint64 handle, int method, int32_t score, const int32_t *,
                                                    int detail_count)
{
    log_stats_call("UploadLeaderboardScore(" + std::to_string(handle) + "," + std::to_string(method) + "," +
                   std::to_string(score) + "," + std::to_string(detail_count) + ")");
    FakeLeaderboard *b = leaderboard(handle);
    // An unknown board gives call handle 0, and no result will follow.
    if (b == nullptr)
        return 0;
    const bool success = call_outcome("UploadLeaderboardScore").result == 1;
    // The board changes at once, before the pump delivers the result. A new row goes to the end
    // and an old one keeps its place, so ranks follow position and not score.
    if (success) {
        auto row = std::find_if(b->entries.begin(), b->entries.end(),
                                [this](const FakeLeaderboardEntry &e) { return e.user == _world.user.id; });
        if (row == b->entries.end())
            b->entries.push_back({_world.user.id, score, _world.user.name});
        else
            row->score = score;
    }
    return queue_call_result("UploadLeaderboardScore",
                             LeaderboardScoreUploaded_t{uint8_t(success), handle, score, uint8_t(success), 0, 0});
}

SteamAPICall_t FakePlatform::DownloadLeaderboardEntries(uint64 handle, int request, int start, int end)
{
    log_stats_call("DownloadLeaderboardEntries(" + std::to_string(handle) + "," + std::to_string(request) + "," +
                   std::to_string(start) + "," + std::to_string(end) + ")");
    const FakeLeaderboard *b = leaderboard(handle);
    if (b == nullptr)
        return 0;
    std::vector<LeaderboardEntry_t> rows;
    for (size_t i = 0; i < b->entries.size(); ++i) {
        const int rank = int(i + 1);
        // With five rows, a global request from 2 to 3 keeps ranks 2 and 3. Other kinds of request
        // ignore the range and get the whole board.
        if (request != k_ELeaderboardDataRequestGlobal || (rank >= start && rank <= end))
            rows.push_back({b->entries[i].user, rank, b->entries[i].score, 0});
    }
    // Counting starts at 1, so 0 never names a download.
    const uint64_t entries = ++_last_download;
    // Taken before the move below, after which rows no longer holds the list.
    const int count = int(rows.size());
    _downloads[entries] = std::move(rows);
    return queue_call_result("DownloadLeaderboardEntries", LeaderboardScoresDownloaded_t{handle, entries, count});
}

bool FakePlatform::GetDownloadedLeaderboardEntry(uint64 entries, int index, LeaderboardEntry_t *entry, int32_t *,
                                                 int)
{
    const auto it = _downloads.find(entries);
    // A negative index is refused before the cast to size_t could turn it into a large one.
    if (it == _downloads.end() || index < 0 || size_t(index) >= it->second.size() || entry == nullptr)
        return false;
    *entry = it->second[size_t(index)];
    return true;
}

} // namespace vko::platform::steam
