#pragma once

// Leaderboards tied to the platform's user statistics ("SteamLBHandler").
// Scripts map leaderboard names to statistic names; the handler looks each
// board up once, uploads the statistics' current values on request and
// downloads rows of a board as a table of "rank:score" by persona name. One
// lookup, one upload and one download run at a time, each continued from
// its call result. The wrapper owns the one handler until the process ends.

#include "platform/steam/steam_api.h"
#include "platform/steam/steam_userstats.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qrn {
class SteamLBHandler;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::SteamLBHandler, "SteamLBHandler", NoScriptBase);
}

namespace qrn {

struct LeaderboardStatMapping {
    std::string stat_name;
    std::string leaderboard_name;
    uint64_t leaderboard = 0;   // 0 until the lookup finds it
};

class SteamLBHandler final : public vko::ScriptReferenceBase,
                             public vko::ScriptReference<SteamLBHandler>,
                             public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 1006437651;
    VKO_SCRIPT_OBJECT(SteamLBHandler, push_cached_handle)

    SteamLBHandler() = default;
    // The wrapper owns the handler.
    void on_last_reference() override {}

    // The table at index, leaderboard name -> statistic name; once loaded
    // the mappings stay.
    void register_lb_stat_mapping(lua_State *L, int index);
    bool synchronize_to_steam();
    bool request_lb_score(const std::string &name, int request, int start, int end);
    // Each keeps the function or coroutine at index; false keeps the old one.
    bool register_mappings_done_callback(lua_State *L, int index);
    bool register_storage_done_callback(lua_State *L, int index);
    bool register_entries_callback(lua_State *L, int index);

    const std::vector<LeaderboardStatMapping> &mappings() const { return _leaderboard_to_stat_mapping; }
    bool loaded() const { return _leaderboards_loaded; }
    bool downloading() const { return _downloading; }

private:
    void load_next_leaderboard();
    bool upload_stats();
    // Starts uploads from the current index on; names that do not start are
    // "fail", each told with prefix when given.
    bool start_next_upload(const char *prefix);
    void finish_storage();
    void on_find_leaderboard_callback(LeaderboardFindResult_t *result, bool io_failure);
    void on_score_uploaded_callback(LeaderboardScoreUploaded_t *result, bool io_failure);
    void on_scores_downloaded(LeaderboardScoresDownloaded_t *result, bool io_failure);

    CCallResult<SteamLBHandler, LeaderboardFindResult_t> _find_result;
    CCallResult<SteamLBHandler, LeaderboardScoreUploaded_t> _upload_result;
    CCallResult<SteamLBHandler, LeaderboardScoresDownloaded_t> _download_result;
    std::vector<LeaderboardStatMapping> _leaderboard_to_stat_mapping;
    uint32_t _active_load_index = 0;
    uint32_t _active_store_index = 0;
    bool _downloading = false;
    bool _storing = false;
    bool _finding = false;
    bool _leaderboards_loaded = false;
    std::map<std::string, std::string> _upload_results;
    vko::ScriptRef _entries_callback;
    vko::ScriptRef _storage_done_callback;
    vko::ScriptRef _mappings_done_callback;
};

} // namespace qrn
