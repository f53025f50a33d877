/*
 * Drives the leaderboard handler from Lua against a fake Steam platform and checks which platform
 * calls it starts, what it logs and what its callbacks receive. The fixture pushes its own handler
 * as the global "lb", and scripts call that. The fake records the calls, settle() lets their
 * answers arrive, and the callbacks leave their results in the Lua globals done, stored and rows
 * for the tests to read back. A world has to be installed before mappings are registered, and the
 * mappings have to be looked up before storage or a download is accepted.
 */
#include "qrn/steamlbhandler.h"

#include "veskox/script/scriptvalue.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qrn::SteamLBHandler;
using vko::testing::FakeSteamScript;
using vko::testing::user_id;

// Two boards: "kills" with three rows, two of them by users named ann, and
// "best" without rows.
std::string boards_world(const std::string &extra = std::string())
{
    // The order of the boards matters: "kills" gets handle 1 and "best" handle 2, the numbers
    // expected in the recorded calls. The statistics kills 5 and deaths 2 belong to the local user
    // and are the scores an upload sends.
    return "<user id='" + user_id(1) + "' name='me'/>"
           "<stat name='kills' value='5'/><stat name='deaths' value='2'/>"
           "<leaderboard name='kills'>"
           "<entry user='" + user_id(2) + "' name='ann' score='10'/>"
           "<entry user='" + user_id(3) + "' name='bob' score='7'/>"
           "<entry user='" + user_id(4) + "' name='ann' score='3'/></leaderboard>"
           "<leaderboard name='best'/>" + extra;
}

// A handler of the test's own, as the script global "lb" (the wrapper's
// loads its mappings once for the process), with functions that record
// what they get as text.
class Leaderboards : public FakeSteamScript {
protected:
    Leaderboards()
    {
        vko::script::register_class_in<SteamLBHandler>(interpreter.state());
        handler.push(interpreter.state());
        interpreter.set_global("lb");
        // pairs() has no fixed order, so text() sorts the keys first: {kills='success',
        // best='fail'} becomes "best=fail kills=success", and an empty table becomes "". A value
        // still at 'none' therefore means that the callback did not run.
        run("done, stored, rows = 0, 'none', 'none'"
            " function text(t) local keys = {} for k in pairs(t) do keys[#keys + 1] = k end table.sort(keys)"
            "   local out = {} for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. t[k] end"
            "   return table.concat(out, ' ') end"
            " lb:register_mappings_done_callback(function() done = done + 1 end)"
            " lb:register_storage_done_callback(function(t) stored = text(t) end)"
            " lb:register_entries_callback(function(t) rows = text(t) end)");
    }
    // Runs before the members are destroyed, so answers still under way arrive while the handler
    // exists.
    ~Leaderboards() override { settle(); }

    // Installs a new fake and points calls() at its record, so a test has to come through here
    // before it reads calls().
    vko::platform::steam::FakePlatform &world(const std::string &extra = std::string())
    {
        fake = &use_world("app_id='480'", boards_world(extra));
        return *fake;
    }
    // Every call under way answered.
    static void settle()
    {
        // A lookup starts once the one before it is answered, so a chain of them needs more than
        // one pump; the longest chain in these tests has three.
        for (int i = 0; i < 8; ++i)
            pump();
    }
    std::vector<std::string> calls(const std::string &name) const
    {
        // rfind with position 0 matches at the start of the text, so "FindLeaderboard" picks out
        // "FindLeaderboard(best)". The order of the calls is kept.
        std::vector<std::string> out;
        for (const std::string &c : fake->record().stats_calls)
            if (c.rfind(name, 0) == 0)
                out.push_back(c);
        return out;
    }
    // Registers the mappings and waits until they are looked up. ASSERT_TRUE needs a void function
    // and ends this helper alone, not the test that called it.
    void load(const std::string &table)
    {
        run("lb:register_mappings(" + table + ")");
        settle();
        ASSERT_TRUE(handler.loaded());
    }

    // Owned by the fixture and not by Lua, so tests can ask its C++ state directly while scripts
    // use it as "lb".
    SteamLBHandler handler;
    // Null until world() has run.
    vko::platform::steam::FakePlatform *fake = nullptr;
};

TEST_F(Leaderboards, MappingsAreLookedUpOneAtATimeInKeyOrder)
{
    world();
    // An empty table starts no lookup, does not count as loaded and does not run the done
    // callback.
    run("lb:register_mappings({})");
    settle();
    EXPECT_TRUE(calls("FindLeaderboard").empty());
    EXPECT_FALSE(handler.loaded());
    EXPECT_EQ(run("return done"), "0");

    // Given as zeta, best, kills but looked up as best, kills, zeta. Before any pump just the
    // first lookup has been made.
    run("lb:register_mappings({zeta = 'deaths', best = 'kills', kills = 'kills'})");
    EXPECT_EQ(calls("FindLeaderboard"), std::vector<std::string>{"FindLeaderboard(best)"});
    EXPECT_EQ(run("return show(lb:request_storage())"), "F") << "the lookups are still running";
    EXPECT_EQ(run("return show(lb:request_lb_score('best', 0, 1, 10))"), "F");
    settle();
    EXPECT_EQ(calls("FindLeaderboard"),
              (std::vector<std::string>{"FindLeaderboard(best)", "FindLeaderboard(kills)", "FindLeaderboard(zeta)"}));
    EXPECT_TRUE(handler.loaded());
    EXPECT_EQ(run("return done"), "1");
    EXPECT_EQ(lines("INF|qrn::SteamLBHandler::register_lb_stat_mapping : leaderboard name(best), stat name(kills)"),
              1u);
    EXPECT_EQ(lines("ERR|qrn::SteamLBHandler::on_find_leaderboard_callback : current leaderboard_name(zeta), stat "
                    "name(deaths) not found"),
              1u);
    // The mappings are in key order as well: index 0 is best with handle 2, index 2 is zeta, whose
    // board does not exist and keeps handle 0. A board that is not found does not stop the
    // loading.
    ASSERT_EQ(handler.mappings().size(), 3u);
    EXPECT_EQ(handler.mappings()[0].leaderboard, 2u) << "the fake's handle of its second board";
    EXPECT_EQ(handler.mappings()[2].leaderboard, 0u);

    // After loading, a new table is ignored, yet the done callback runs again, and at once: no
    // settle() stands between the call and the check for 2.
    run("lb:register_mappings({other = 'kills'})");
    EXPECT_EQ(lines("INF|qrn::SteamLBHandler::register_lb_stat_mapping : Leaderboards already loaded. Ignoring "
                    "request."),
              1u);
    EXPECT_EQ(run("return done"), "2");
    EXPECT_EQ(handler.mappings().size(), 3u) << "the mappings stay";
}

// A refused lookup differs from a board that is not found: the chain ends there, the handler stays
// unloaded, and storage requests are turned down with a log line.
TEST_F(Leaderboards, ARefusedLookupStopsTheLoading)
{
    world("<call name='FindLeaderboard' refused='true'/>");
    run("lb:register_mappings({kills = 'kills'})");
    settle();
    EXPECT_FALSE(handler.loaded());
    EXPECT_EQ(run("return show(lb:request_storage())"), "F");
    EXPECT_EQ(lines("ERR|qrn::SteamLBHandler::synchronize_to_steam : leaderboards not loaded"), 1u);
}

TEST_F(Leaderboards, StorageUploadsEveryMappedStatistic)
{
    // A storage run answers T when at least one upload got under way, and the callback gets its
    // table even when the answer is F. In the second case "nothing" has no board and fails without
    // an upload, while kills and best are sent, which makes two uploads and the answer T. In the
    // last case both uploads are refused: they are recorded, so the count is two, but none is
    // under way and the answer is F.
    struct Case {
        const char *records;
        const char *mappings;
        const char *started;
        const char *stored;
        size_t uploads;
        // Counts uploads that started and then failed; refused ones do not write this line.
        size_t failed_lines;   // "[ENGINE] : FAILED TO UPLOAD SCORE TO LEADERBOARD"
    } cases[] = {
        {"", "{kills = 'kills', best = 'kills'}", "T", "best=success kills=success", 2, 0},
        {"", "{kills = 'kills', nothing = 'kills', best = 'deaths'}", "T", "best=success kills=success nothing=fail",
         2, 0},
        {"", "{nothing = 'kills'}", "F", "nothing=fail", 0, 0},
        {"", "{kills = 'unknown'}", "F", "kills=fail", 0, 0},
        {"<call name='UploadLeaderboardScore' result='2'/>", "{kills = 'kills'}", "T", "kills=fail", 1, 1},
        {"<call name='UploadLeaderboardScore' io_failure='true'/>", "{kills = 'kills'}", "T", "kills=fail", 1, 1},
        {"<call name='UploadLeaderboardScore' refused='true'/>", "{kills = 'kills', best = 'kills'}", "F",
         "best=fail kills=fail", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mappings);
        // A loaded handler ignores new mappings, so the cases cannot share the fixture's. This one
        // takes over the global "lb" and needs its storage callback registered again.
        SteamLBHandler fresh;
        fresh.push(interpreter.state());
        interpreter.set_global("lb");
        run("lb:register_storage_done_callback(function(t) stored = text(t) end) stored = 'none'");
        world(c.records);
        run(std::string("lb:register_mappings(") + c.mappings + ")");
        settle();
        // Log lines add up over the cases, so the number before the run is taken and the case's
        // own lines are added to it.
        const size_t failed = lines("ERR|[ENGINE] : FAILED TO UPLOAD SCORE TO LEADERBOARD");
        EXPECT_EQ(run("return show(lb:request_storage())"), c.started);
        if (std::string(c.started) == "T") {
            EXPECT_EQ(run("return show(lb:request_storage())"), "F") << "one storage run at a time";
        }
        settle();
        EXPECT_EQ(run("return stored"), c.stored);
        EXPECT_EQ(calls("UploadLeaderboardScore").size(), c.uploads);
        EXPECT_EQ(lines("ERR|[ENGINE] : FAILED TO UPLOAD SCORE TO LEADERBOARD"), failed + c.failed_lines);
        // Lua's handle must go before the handler it refers to leaves scope at the end of the loop
        // body.
        run("lb = nil collectgarbage()");
    }
    // These are lower bounds because more than one case can write the same line.
    EXPECT_GE(lines("ERR|qrn::SteamLBHandler::upload_stats invalid handle"), 1u);
    EXPECT_GE(lines("ERR|qrn::SteamLBHandler::upload_stats : get stat failed"), 1u);
    EXPECT_GE(lines("ERR|qrn::SteamLBHandler::upload_stats : callback handle fail"), 1u);
    EXPECT_GE(lines("ERR|qrn::SteamLBHandler::synchronize_to_steam : failed to upload stats"), 1u);
    EXPECT_GE(lines("ERR|qrn::SteamLBHandler::synchronize_to_steam : uploading"), 1u);
}

// In the recorded calls the first number is the board's handle and the third the score: both
// boards take the kills statistic, 5, and best (2) comes before kills (1) in key order.
TEST_F(Leaderboards, UploadsReplaceTheUsersRowWithTheStatistic)
{
    world();
    load("{kills = 'kills', best = 'kills'}");
    EXPECT_EQ(run("return show(lb:request_storage())"), "T");
    settle();
    // Method 2: the score replaces the user's row even when it is worse.
    EXPECT_EQ(calls("UploadLeaderboardScore"),
              (std::vector<std::string>{"UploadLeaderboardScore(2,2,5,0)", "UploadLeaderboardScore(1,2,5,0)"}));
}

TEST_F(Leaderboards, DownloadsGiveRankAndScoreByPersonaName)
{
    world();
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "F") << "not loaded";
    load("{kills = 'kills', nothing = 'deaths'}");
    // An unmapped name, a mapped board that was not found and a name in other letter case all
    // answer T without running the callback, so rows stays "none". Rows are keyed by name, so two
    // users named ann share one key and the better rank stays: ranks 1 to 10 give ann=1:10, while
    // ranks 2 to 3 leave out the first ann and give ann=3:3.
    struct Case {
        const char *call;
        const char *answer;
        const char *rows;
    } cases[] = {
        {"lb:request_lb_score('unused', 0, 1, 10)", "T", "none"},
        {"lb:request_lb_score('nothing', 0, 1, 10)", "T", "none"},   // not found: nothing to download
        {"lb:request_lb_score('kills', 0, 1, 10)", "T", "ann=1:10 bob=2:7"},
        {"lb:request_lb_score('kills', 0, 2, 3)", "T", "ann=3:3 bob=2:7"},
        {"lb:request_lb_score('KILLS', 0, 1, 10)", "T", "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        run("rows = 'none'");
        EXPECT_EQ(run(std::string("return show(") + c.call + ")"), c.answer);
        settle();
        EXPECT_EQ(run("return rows"), c.rows);
    }
    // The first recorded download is the one for kills, handle 1, because the two cases before it
    // made no platform call. The numbers after the handle are the script's arguments, unchanged.
    EXPECT_EQ(calls("DownloadLeaderboardEntries").front(), "DownloadLeaderboardEntries(1,0,1,10)");
}

TEST_F(Leaderboards, OneDownloadAtATimeAndNoneDuringAnUpload)
{
    world();
    load("{kills = 'kills'}");
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "T");
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "F");
    settle();
    EXPECT_EQ(run("return show(lb:request_storage())"), "T");
    // An upload under way blocks downloads too, until its answer has arrived.
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "F");
    settle();
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "T");
}

TEST_F(Leaderboards, ARefusedDownloadIsNotLeftRunning)
{
    world("<call name='DownloadLeaderboardEntries' refused='true'/>");
    load("{kills = 'kills'}");
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "F");
    // Were the flag left set, no later download could start, since no answer will come to clear
    // it.
    EXPECT_FALSE(handler.downloading());
}

// Its rows cannot be read: the callback gets an empty table, and the next
// download may start.
TEST_F(Leaderboards, AFailedDownloadDeliversNoRows)
{
    world("<call name='DownloadLeaderboardEntries' io_failure='true'/>");
    load("{kills = 'kills'}");
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "T");
    settle();
    // An empty text means that the callback got an empty table; "none" would mean that it did not
    // run.
    EXPECT_EQ(run("return '[' .. rows .. ']'"), "[]");
    EXPECT_FALSE(handler.downloading());
    EXPECT_EQ(run("return show(lb:request_lb_score('kills', 0, 1, 10))"), "T");
}

// The default backend has no statistics side: nothing is looked up, stored
// or downloaded, and no callback runs.
TEST_F(Leaderboards, WithoutTheStatisticsInterfaceNothingStarts)
{
    vko::platform::steam::install_fake_platform(nullptr);
    struct Case {
        const char *call;
        const char *result;
    } cases[] = {
        {"lb:register_mappings({kills = 'kills'})", "nil"},
        {"lb:request_storage()", "F"},
        {"lb:request_lb_score('kills', 0, 1, 10)", "F"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(std::string("return show(") + c.call + ")"), c.result);
        settle();
    }
    EXPECT_FALSE(handler.loaded());
    EXPECT_EQ(run("return done .. ' ' .. stored .. ' ' .. rows"), "0 none none");
    // Of the three calls just one writes this line; the others give up without it.
    EXPECT_EQ(lines("ERR|qrn::SteamLBHandler::synchronize_to_steam : leaderboards not loaded"), 1u);
}

TEST_F(Leaderboards, CallbacksMustBeFunctionsOrCoroutines)
{
    world();
    EXPECT_EQ(run("return show(lb:register_entries_callback(3))"), "F");
    EXPECT_EQ(run("return show(lb:register_storage_done_callback(coroutine.create(function() end)))"), "T");
    EXPECT_EQ(run("return show(lb:register_mappings_done_callback())"), "F");
    // A wrong argument here raises a Lua error, unlike the callback registrations above, which
    // answer F.
    const std::string error = vko::testing::error_of(interpreter.state(), "lb:register_mappings('kills')");
    EXPECT_NE(error.find("register_mappings needs a table"), std::string::npos) << error;
}

} // namespace
