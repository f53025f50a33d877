/*
 * Links Steam leaderboards to user stats for Lua scripts: it finds the boards by name, uploads the
 * stats as scores and downloads ranked entries. Lookups and uploads run one at a time, each Steam
 * answer starting the next step, with an index marking the current mapping and a flag marking a
 * call in flight. Storing and downloading are refused until the lookups have finished. Results
 * reach the script through three callbacks: mappings done, storage done and entries.
 */
#include "qrn/steamlbhandler.h"

#include "qrn/scriptcallback.h"
#include "qrn/scripttexts.h"

#include "veskox/script/luaerror.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <cstdio>

namespace qrn {

namespace {

// The internal checks, where scripts and logs know them.
constexpr const char *CHECK_SOURCE = "source/qrn_steam_lb_handler";
constexpr int CHECK_LINE_STORE_INDEX = 82;
constexpr int CHECK_LINE_LOAD_INDEX = 168;
constexpr int CHECK_LINE_LOADED = 216;

constexpr const char *REGISTER = "qrn::SteamLBHandler::register_lb_stat_mapping";
constexpr const char *SYNCHRONIZE = "qrn::SteamLBHandler::synchronize_to_steam";
constexpr const char *UPLOAD = "qrn::SteamLBHandler::upload_stats";
constexpr const char *UPLOADED = "qrn::SteamLBHandler::on_score_uploaded_callback";

// Returning 0 tells the caller that no arguments were pushed.
void call_without_arguments(vko::ScriptRef &callback, const char *caller)
{
    call_script_callback(callback, caller, [](lua_State *) { return 0; });
}

void call_with_table(vko::ScriptRef &callback, const char *caller, const TextMap &table)
{
    call_script_callback(callback, caller, [&](lua_State *L) {
        push_text_map(L, table);
        return 1;
    });
}

} // namespace

// Takes a table of leaderboard name to stat name and starts the lookups. It returns before they
// are answered; the mappings done callback marks the end.
void SteamLBHandler::register_lb_stat_mapping(lua_State *L, int index)
{
    if (!lua_istable(L, index))
        throw vko::ArgumentError("register_mappings needs a table of leaderboard name = stat name");
    const TextMap table = text_map(L, index);
    // Once loaded, the mapping is fixed for the life of the handler. The callback is still called,
    // so a script that waits for it carries on.
    if (_leaderboards_loaded) {
        vko::INF << REGISTER << " : Leaderboards already loaded. Ignoring request.\n";
        call_without_arguments(_mappings_done_callback, REGISTER);
        return;
    }
    _leaderboard_to_stat_mapping.clear();
    for (const auto &[leaderboard, stat] : table) {
        vko::INF << REGISTER << " : leaderboard name(" << leaderboard << "), stat name(" << stat << ")\n";
        // Handle 0 means not found; on_find_leaderboard_callback fills in the real one.
        _leaderboard_to_stat_mapping.push_back({stat, leaderboard, 0});
    }
    // An empty table starts no lookup, so nothing counts as loaded and the callback is not called.
    if (!_leaderboard_to_stat_mapping.empty()) {
        _active_load_index = 0;
        load_next_leaderboard();
    }
}

// A lookup the platform refuses (handle 0) ends the loading there.
void SteamLBHandler::load_next_leaderboard()
{
    // Only one lookup may be open, because _find_result follows a single call.
    if (_finding)
        return;
    if (_active_load_index >= _leaderboard_to_stat_mapping.size())
        vko::raise_assertion(CHECK_SOURCE, CHECK_LINE_LOAD_INDEX,
                             "_active_load_index < _leaderboard_to_stat_mapping.size()", "STEAM: size mismatch");
    ISteamUserStats *stats = SteamUserStats();
    const std::string &name = _leaderboard_to_stat_mapping[_active_load_index].leaderboard_name;
    // A missing stats interface is treated like a refused lookup, with handle 0.
    const SteamAPICall_t call = stats ? stats->FindLeaderboard(name.c_str()) : 0;
    if (call == 0)
        return;
    // Set only once there is a call to wait for; a refused lookup thus leaves the way open for a
    // new registration.
    _finding = true;
    _find_result.Set(call, this, &SteamLBHandler::on_find_leaderboard_callback);
}

void SteamLBHandler::on_find_leaderboard_callback(LeaderboardFindResult_t *result, bool io_failure)
{
    // Has to be cleared before load_next_leaderboard is called below, which would otherwise return
    // at once and end the chain.
    _finding = false;
    LeaderboardStatMapping &mapping = _leaderboard_to_stat_mapping[_active_load_index];
    // A board that is not found keeps handle 0 and does not stop the others. Its upload will later
    // be recorded as "fail".
    if (result->m_bLeaderboardFound && !io_failure)
        mapping.leaderboard = result->m_hSteamLeaderboard;
    else
        vko::ERR << "qrn::SteamLBHandler::on_find_leaderboard_callback" << " : current leaderboard_name("
                 << mapping.leaderboard_name << "), stat name(" << mapping.stat_name << ") not found\n";
    // With two mappings the index goes from 0 to 1 and the second lookup starts; at 2 it equals
    // the size and the loading is complete.
    ++_active_load_index;
    if (_active_load_index < _leaderboard_to_stat_mapping.size()) {
        load_next_leaderboard();
        return;
    }
    _active_load_index = 0;
    // Set before the script is told, so it can ask for storage or scores from within the callback.
    // It is set even if none of the boards was found.
    _leaderboards_loaded = true;
    call_without_arguments(_mappings_done_callback, "qrn::SteamLBHandler::on_find_leaderboard_callback");
}

// True means that an upload is under way, not that it succeeded; the outcome for each board comes
// with the storage done callback. The two refusals at the top return false without calling it.
bool SteamLBHandler::synchronize_to_steam()
{
    if (!_leaderboards_loaded) {
        vko::ERR << SYNCHRONIZE << " : leaderboards not loaded\n";
        return false;
    }
    if (_storing) {
        vko::ERR << SYNCHRONIZE << " : uploading\n";
        return false;
    }
    _active_store_index = 0;
    _upload_results.clear();
    // No prefix is given, so boards skipped here get no line naming them, only the message from
    // upload_stats.
    if (start_next_upload(nullptr))
        return true;
    vko::ERR << SYNCHRONIZE << " : failed to upload stats\n";
    // Reached when no upload could start. The script still gets its callback, with "fail" for each
    // board, before false is returned.
    finish_storage();
    return false;
}

// Moves on from the current index until an upload starts, recording "fail" for the boards it
// passes. If the second of three boards has handle 0, the index goes from 1 to 2 and the third is
// tried. False means that none was left.
bool SteamLBHandler::start_next_upload(const char *prefix)
{
    while (_active_store_index < _leaderboard_to_stat_mapping.size()) {
        // Also clears the flag when the upload did not start, so it is true only while an answer
        // is awaited. On success the index stays on this board until that answer comes.
        _storing = upload_stats();
        if (_storing)
            return true;
        const std::string &name = _leaderboard_to_stat_mapping[_active_store_index].leaderboard_name;
        if (prefix != nullptr)
            vko::ERR << prefix << " : failed to upload stats for leaderboard : << " << name << "\n";
        _upload_results.emplace(name, "fail");
        ++_active_store_index;
    }
    return false;
}

// The value replaces the user's row even when it is worse.
bool SteamLBHandler::upload_stats()
{
    if (_active_store_index >= _leaderboard_to_stat_mapping.size())
        vko::raise_assertion(CHECK_SOURCE, CHECK_LINE_STORE_INDEX,
                             "_active_store_index < _leaderboard_to_stat_mapping.size()", "STEAM: size mismatch");
    const LeaderboardStatMapping &mapping = _leaderboard_to_stat_mapping[_active_store_index];
    // The lookup did not find this board, so there is nothing to upload to.
    if (mapping.leaderboard == 0) {
        vko::ERR << UPLOAD << " invalid handle\n";
        return false;
    }
    ISteamUserStats *stats = SteamUserStats();
    int32_t value = -1;
    // The null test comes first, so GetStat is called only on an existing interface. A stat that
    // cannot be read is not uploaded, and the -1 never leaves this method.
    if (stats == nullptr || !stats->GetStat(mapping.stat_name.c_str(), &value)) {
        vko::ERR << UPLOAD << " : get stat failed\n";
        return false;
    }
    const SteamAPICall_t call = stats->UploadLeaderboardScore(
        mapping.leaderboard, k_ELeaderboardUploadScoreMethodForceUpdate, value, nullptr, 0);
    if (call == 0) {
        vko::ERR << UPLOAD << " : callback handle fail\n";
        return false;
    }
    _upload_result.Set(call, this, &SteamLBHandler::on_score_uploaded_callback);
    return true;
}

// Records the outcome of one upload and starts the next, or ends the run when none can be started.
void SteamLBHandler::on_score_uploaded_callback(LeaderboardScoreUploaded_t *result, bool io_failure)
{
    if (!_leaderboards_loaded)
        vko::raise_assertion(CHECK_SOURCE, CHECK_LINE_LOADED, "_leaderboards_loaded", "leaderboards not loaded");
    _storing = false;
    ISteamUserStats *stats = SteamUserStats();
    // The name comes from the handle in the answer. If it cannot be had, the result is stored
    // under an empty name.
    const char *name = stats ? stats->GetLeaderboardName(result->m_hSteamLeaderboard) : nullptr;
    const bool success = !io_failure && result->m_bSuccess;
    if (!success)
        vko::ERR << "[ENGINE] : FAILED TO UPLOAD SCORE TO LEADERBOARD\n";
    _upload_results.emplace(name ? name : "", success ? "success" : "fail");   // the first status stays
    ++_active_store_index;
    if (_active_store_index < _leaderboard_to_stat_mapping.size()) {
        // If each remaining board fails to start, they are all marked "fail" by then and the run
        // ends below.
        if (start_next_upload(UPLOADED))
            return;
        vko::ERR << UPLOADED << " : failed to upload stats\n";
    }
    finish_storage();
}

// Ends a run, whether or not anything was uploaded. The flag and the index are reset first, so a
// script that calls request_storage inside the callback is not refused as still uploading.
void SteamLBHandler::finish_storage()
{
    _storing = false;
    _active_store_index = 0;
    call_with_table(_storage_done_callback, "qrn::SteamLBHandler::synchronize_to_steam", _upload_results);
}

// A download the platform refuses (handle 0) would never be answered: it is
// not counted as running.
bool SteamLBHandler::request_lb_score(const std::string &name, int request, int start, int end)
{
    // Waits for its turn: not before the boards are loaded, not during uploads, and only one
    // download at a time because _download_result follows a single call.
    if (!_leaderboards_loaded || _storing || _downloading)
        return false;
    const LeaderboardStatMapping *mapping = nullptr;
    for (const LeaderboardStatMapping &m : _leaderboard_to_stat_mapping)
        if (m.leaderboard_name == name) {
            mapping = &m;
            break;
        }
    // An unknown name or a board without a handle gives true, but no download starts and the
    // entries callback is not called for it.
    if (mapping == nullptr || mapping->leaderboard == 0)
        return true;
    ISteamUserStats *stats = SteamUserStats();
    const SteamAPICall_t call =
        stats ? stats->DownloadLeaderboardEntries(mapping->leaderboard, request, start, end) : 0;
    if (call == 0)
        return false;
    _downloading = true;
    _download_result.Set(call, this, &SteamLBHandler::on_scores_downloaded);
    return true;
}

// A failed download delivers an empty table: its entries cannot be read.
void SteamLBHandler::on_scores_downloaded(LeaderboardScoresDownloaded_t *result, bool io_failure)
{
    // Cleared before the callback runs, so the script can request the next page from inside it.
    _downloading = false;
    TextMap rows;
    ISteamUserStats *stats = SteamUserStats();
    ISteamFriends *friends = SteamFriends();
    // After a failure or without the stats interface the loop makes no round, and the script still
    // gets its callback.
    for (int i = 0; !io_failure && stats != nullptr && i < result->m_cEntryCount; ++i) {
        LeaderboardEntry_t entry{};
        // An entry that cannot be read is left out; the rest are still delivered.
        if (!stats->GetDownloadedLeaderboardEntry(result->m_hSteamLeaderboardEntries, i, &entry, nullptr, 0))
            continue;
        // Without a name the row goes under an empty key, so of several such rows only the first
        // stays.
        const char *persona = friends ? friends->GetFriendPersonaName(entry.m_steamIDUser) : nullptr;
        char text[256];
        // Rank 3 with score 1500 becomes "3:1500". Two 32-bit numbers and the colon need at most
        // 23 characters, well within the buffer.
        std::snprintf(text, sizeof text, "%d:%d", entry.m_nGlobalRank, entry.m_nScore);
        rows.emplace(persona ? persona : "", text);   // a name seen before keeps its first row
    }
    call_with_table(_entries_callback, "qrn::SteamLBHandler::on_scores_downloaded", rows);
}

// Each of the three registrations fills its own reference, so setting one leaves the others alone.
bool SteamLBHandler::register_mappings_done_callback(lua_State *L, int index)
{
    return keep_script_callback(_mappings_done_callback, L, index);
}

bool SteamLBHandler::register_storage_done_callback(lua_State *L, int index)
{
    return keep_script_callback(_storage_done_callback, L, index);
}

bool SteamLBHandler::register_entries_callback(lua_State *L, int index)
{
    return keep_script_callback(_entries_callback, L, index);
}

} // namespace qrn

namespace vko {

namespace {

using qrn::SteamLBHandler;

int push_boolean(lua_State *L, bool value)
{
    lua_pushboolean(L, value);
    return 1;
}

int register_mappings(lua_State *L, SteamLBHandler &h)
{
    h.register_lb_stat_mapping(L, 2);
    return 0;
}
int request_lb_score(lua_State *L, SteamLBHandler &h)
{
    // Missing or non-numeric arguments for the kind, start and end are read as 0.
    return push_boolean(L, h.request_lb_score(qrn::text_at(L, 2), static_cast<int>(lua_tointeger(L, 3)),
                                              static_cast<int>(lua_tointeger(L, 4)),
                                              static_cast<int>(lua_tointeger(L, 5))));
}
int mappings_done_callback(lua_State *L, SteamLBHandler &h)
{
    return push_boolean(L, h.register_mappings_done_callback(L, 2));
}
int storage_done_callback(lua_State *L, SteamLBHandler &h)
{
    return push_boolean(L, h.register_storage_done_callback(L, 2));
}
int entries_callback(lua_State *L, SteamLBHandler &h) { return push_boolean(L, h.register_entries_callback(L, 2)); }

} // namespace

// The script name request_storage stands for synchronize_to_steam. Scripts register the mappings
// first and wait for the done callback; until then request_storage and request_lb_score return
// false.
void ScriptBinding<SteamLBHandler>::methods(ScriptMethods<SteamLBHandler> &m)
{
    m.custom<&register_mappings>("register_mappings");   // register_mappings({leaderboard = stat})
    // register_mappings_done_callback(f()) -> boolean
    m.custom<&mappings_done_callback>("register_mappings_done_callback");
    m.method<&SteamLBHandler::synchronize_to_steam>("request_storage");      // request_storage() -> boolean
    // register_storage_done_callback(f({leaderboard = "success"|"fail"})) -> boolean
    m.custom<&storage_done_callback>("register_storage_done_callback");
    m.custom<&request_lb_score>("request_lb_score");   // request_lb_score(name, kind, start, end) -> boolean
    // register_entries_callback(f({persona = "rank:score"})) -> boolean
    m.custom<&entries_callback>("register_entries_callback");
}

} // namespace vko
