/*
 * Drives a `SteamSAHandler` from script, as a game would, against a fake Steam platform whose
 * users, statistics and failures come from a small XML-like text. The fixture makes its own
 * handler the script global `h`, and the callbacks it registers write their answers into script
 * globals that the tests read back. Order matters throughout: `world()` installs the fake and
 * starts `init`, `pump()` delivers the pending answers, `update()` sends a requested store, and a
 * further `pump()` brings that store's answer. Log output is checked by counting matching lines,
 * often as a difference from an earlier count. The later tests cover the user counter, a missing
 * interface and the viewer for another user's statistics.
 */
#include "qrn/steamsahandler.h"

#include "veskox/script/scriptvalue.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qrn::SteamSAHandler;
using vko::testing::FakeSteamScript;
using vko::testing::user_id;

constexpr const char *RECEIVED = "INF|ENGINE:SteamSAHandler::on_user_stats_received_callback";

// The local user's kills and two achievements, and ann's statistics.
std::string stats_world(const std::string &extra = std::string())
{
    // Entries without a `user` attribute belong to the local user, those with one to user 2, so
    // the same names can hold different values: kills is 3 here and 12 there. `extra` comes last
    // and lets a test add `call` records that make a named Steam call fail.
    return "<user id='" + user_id(1) + "' name='me'/>"
           "<stat name='kills' value='3'/><stat name='deaths' value='1'/>"
           "<achievement name='WIN_10' progress='3' max_progress='10'/>"
           "<achievement name='win'><data key='name' value='Winner'/></achievement>"
           "<stat name='kills' value='12' user='" + user_id(2) + "'/>"
           "<achievement name='win' achieved='true' user='" + user_id(2) + "'/>" + extra;
}

// A handler of the test's own, as the script global "h": the wrapper's
// lives as long as the process.
class StatsHandler : public FakeSteamScript {
protected:
    StatsHandler()
    {
        // The class is registered in this test's interpreter before the handler is pushed into it
        // as an object of that class.
        vko::script::register_class_in<SteamSAHandler>(interpreter.state());
        handler.push(interpreter.state());
        interpreter.set_global("h");
        // The globals start as 'none', so a callback that did not run can be told from one that
        // reported a failure. The user callback joins its two arguments into one text, such as
        // "true 9".
        run("stored, achieved, users = 'none', 'none', 'none'"
            " h:stats_store_callback(function(t) stored = t end)"
            " h:achievement_store_callback(function(t) achieved = t end)"
            " h:concurrent_users_callback(function(ok, n) users = tostring(ok) .. ' ' .. n end)");
    }
    // The body runs before the members are destroyed, so answers still pending reach a handler
    // that exists.
    ~StatsHandler() override { pump(); }
    // Starts `init` on whatever `h` names at that moment. On return the statistics are only
    // requested: a test that needs them must call `pump()` first.
    vko::platform::steam::FakePlatform &world(const std::string &extra = std::string())
    {
        auto &fake = use_world("app_id='480' current_players='7'", stats_world(extra));
        EXPECT_EQ(run("return show(h:init())"), "T");
        return fake;
    }

    SteamSAHandler handler;
};

// `set_stat` and `store_data` are accepted before the statistics arrive, but the store itself
// waits. The request survives the early `update()` and is sent by the first one after the answer.
TEST_F(StatsHandler, StoresOnlyOnceTheStatisticsArrived)
{
    auto &fake = world();
    EXPECT_EQ(run("return show(h:initialized())"), "F");
    EXPECT_EQ(run("return show(h:set_stat('kills', 5))"), "T");
    run("h:store_data()");
    handler.update();
    EXPECT_EQ(fake.record().stores, 0) << "the statistics have not arrived";
    pump();
    EXPECT_EQ(run("return show(h:initialized())"), "T");
    handler.update();
    // The first update used up the request, so this one must not send a second store.
    handler.update();
    EXPECT_EQ(fake.record().stores, 1) << "one store for one request";
    pump();
    EXPECT_EQ(run("return stored"), "success:stats");
    EXPECT_EQ(run("return show(h:init())"), "T") << "later calls change nothing";
    EXPECT_EQ(run("return h:get_stat('kills')"), "5");
}

TEST_F(StatsHandler, StoreResultsReachTheCallbacks)
{
    // Each row gives a change, the platform's answer to the store, and the state expected
    // afterwards. A store that is answered ends the request even when the answer is a failure,
    // though the change flag then stays set. With an I/O failure no store is counted, no callback
    // runs and both flags stay, so a later update can try again.
    struct Case {
        const char *records;
        const char *change;   // before store_data and the update
        int stores;
        const char *stored, *achieved;
        bool changed, requested;
        // Only the row with result 8 expects a further received line; result 2 brings none.
        size_t received_lines;   // after the first answer's
    } cases[] = {
        {"", "h:set_stat('kills', 5)", 1, "success:stats", "none", false, false, 0},
        {"", "", 0, "none", "none", false, true, 0},   // nothing changed: nothing to store
        {"<call name='StoreStats' result='8'/>", "h:set_stat('kills', 5)", 1, "failed(8):stats", "none", true, false,
         1},
        {"<call name='StoreStats' result='2'/>", "h:set_achievement('WIN_10')", 1, "failed(2):stats",
         "progress(3,10):WIN_10", true, false, 0},
        {"", "h:set_achievement('win')", 1, "success:stats", "success:win", false, false, 0},
        {"<call name='StoreStats' io_failure='true'/>", "h:set_stat('kills', 5)", 0, "none", "none", true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        // A new handler for each row keeps the change and request flags of one row out of the
        // next.
        SteamSAHandler fresh;
        vko::script::register_class_in<SteamSAHandler>(interpreter.state());
        fresh.push(interpreter.state());
        // `h` must name the new handler before `world()` below, because that calls `h:init()`.
        interpreter.set_global("h");
        run("stored, achieved = 'none', 'none'"
            " h:stats_store_callback(function(t) stored = t end)"
            " h:achievement_store_callback(function(t) achieved = t end)");
        auto &fake = world(c.records);
        pump();
        // Counted after the first answer has been logged, so the difference below holds only lines
        // caused by the store.
        const size_t received = lines(RECEIVED);
        run(std::string(c.change) + " h:store_data()");
        fresh.update();
        pump();
        EXPECT_EQ(fake.record().stores, c.stores);
        EXPECT_EQ(run("return stored"), c.stored);
        EXPECT_EQ(run("return achieved"), c.achieved);
        EXPECT_EQ(fresh.stats_changed(), c.changed);
        EXPECT_EQ(fresh.store_requested(), c.requested) << "a refused store is tried again";
        EXPECT_EQ(lines(RECEIVED), received + c.received_lines);
        // Drops the script's reference and collects it while `fresh` still exists, since the
        // handler goes out of scope at the end of this pass.
        run("h = nil collectgarbage()");
    }
}

// The request stays while the interface is gone, told once until a store
// gets through.
TEST_F(StatsHandler, AMissingInterfaceAtStoreTimeIsToldOnce)
{
    constexpr const char *FAILED = "ERR|[ STEAM ] Storage of stats and achievements failed";
    world();
    pump();
    run("h:set_stat('kills', 5) h:store_data()");
    const size_t before = lines(FAILED);
    // Installing null takes the interface away with the request still open. Two updates then fail,
    // yet only the first adds a line.
    vko::platform::steam::install_fake_platform(nullptr);
    handler.update();
    handler.update();
    EXPECT_EQ(lines(FAILED), before + 1);
    EXPECT_TRUE(handler.store_requested());
    // A new platform without another `init`: the handler keeps its received state and its open
    // request, and the store is counted in the new platform's own record.
    auto &fake = use_world("app_id='480'", stats_world());
    handler.update();
    EXPECT_EQ(fake.record().stores, 1);
    EXPECT_FALSE(handler.store_requested());
    run("h:store_data()");
    vko::platform::steam::install_fake_platform(nullptr);
    handler.update();
    EXPECT_EQ(lines(FAILED), before + 2) << "told again after a store got through";
}

// `initialized()` tells that an answer came, not that it was a good one: result 2 is logged as a
// failure and still counts as received.
TEST_F(StatsHandler, AFailedAnswerStillMarksTheStatisticsReceived)
{
    world("<call name='RequestCurrentStats' result='2'/>");
    pump();
    EXPECT_EQ(run("return show(h:initialized())"), "T");
    EXPECT_EQ(lines("INF|ENGINE:SteamSAHandler::on_user_stats_received_callback( FAIL ) this could mean that we do "
                    "not have stats for this user!"),
              1u);
}

TEST_F(StatsHandler, InitNeedsALoggedOnUser)
{
    // Uses `use_world` directly, because `world()` expects `init` to succeed.
    use_world("app_id='480'", "<user id='" + user_id(1) + "' logged_on='false'/>");
    EXPECT_EQ(run("return show(h:init())"), "F");
    EXPECT_EQ(run("return show(h:initialized())"), "F");
}

TEST_F(StatsHandler, StatisticsAndAchievements)
{
    auto &fake = world();
    pump();
    // The rows run in order on one handler and build on each other: kills is set to 4, then to 6,
    // read back as 6, and is 0 after `clear_all_stats`. The table with the key 1 succeeds because
    // an entry whose key is not a name does not count as a failure, while an unknown name does.
    // Moving a row changes what later rows see.
    struct Case {
        const char *call, *result;
    } cases[] = {
        {"h:set_stats({})", "true"},
        {"h:set_stats('kills')", "false"},
        {"h:set_stats({kills = 4, deaths = 2})", "true"},
        {"h:set_stats({kills = 4, nothing = 2})", "false"},
        {"h:set_stats({[1] = 9, kills = 6})", "true"},
        {"h:get_stat('kills')", "6"},
        {"h:get_stat('nothing')", "-1"},
        {"h:set_stat('nothing', 1)", "false"},
        {"h:has_achievement('win')", "false"},
        {"h:set_achievement('win')", "true"},
        {"h:has_achievement('win')", "true"},
        {"h:clear_achievement('win')", "true"},
        {"h:has_achievement('win')", "false"},
        {"h:achievement_attribute('win', 'name')", "Winner"},
        {"h:achievement_attribute('win', 'desc')", ""},
        {"h:achievement_attribute('win')", ""},
        {"h:clear_all_stats(true)", "true"},
        {"h:get_stat('kills')", "0"},
        {"h:stats_store_callback(3)", "false"},
        {"h:concurrent_users_callback(coroutine.create(function() end))", "true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(std::string("return tostring(") + c.call + ")"), c.result);
    }
    // The table listed kills before deaths, but the calls must go out sorted by name.
    // `std::search` looks for the two as neighbours, so another call between them would fail the
    // test too.
    const std::vector<std::string> &calls = fake.record().stats_calls;
    const std::vector<std::string> in_name_order{"SetStat(deaths,2)", "SetStat(kills,4)"};
    EXPECT_NE(std::search(calls.begin(), calls.end(), in_name_order.begin(), in_name_order.end()), calls.end());
    // No `update()` ran, so no store has had the chance to clear the flag.
    EXPECT_TRUE(handler.stats_changed());
}

// Two requests go out before any answer is delivered. The player count rises from 7 to 9 between
// them, so "true 9" together with one answer shows that the first request's result was dropped.
// The count needs no `init`: `use_world` alone is enough.
TEST_F(StatsHandler, OnlyTheLastConcurrentUsersRequestIsAnswered)
{
    struct Case {
        const char *records;
        const char *users;
        // The two failures differ in the number passed to the callback: 0 for an answer with a bad
        // result, -1 for an I/O failure. The state is `FAILED` for both.
        SteamSAHandler::ConcurrentUsersState state;
    } cases[] = {
        {"", "true 9", SteamSAHandler::ANSWERED},   // the count when the second request went out
        {"<call name='GetNumberOfCurrentPlayers' result='2'/>", "false 0", SteamSAHandler::FAILED},
        {"<call name='GetNumberOfCurrentPlayers' io_failure='true'/>", "false -1", SteamSAHandler::FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.users);
        auto &fake = use_world("app_id='480' current_players='7'", stats_world(c.records));
        run("users, answers = 'none', 0"
            " h:concurrent_users_callback(function(ok, n) users = tostring(ok) .. ' ' .. n answers = answers + 1 end)");
        EXPECT_EQ(run("return show(h:get_concurrent_users())"), "T");
        fake.world().current_players = 9;
        EXPECT_EQ(run("return show(h:get_concurrent_users())"), "T");
        EXPECT_EQ(handler.concurrent_users_state(), SteamSAHandler::WAITING);
        pump();
        EXPECT_EQ(run("return users .. ' ' .. answers"), std::string(c.users) + " 1");
        EXPECT_EQ(handler.concurrent_users_state(), c.state);
    }
}

TEST_F(StatsHandler, AnAnswerWithoutACallbackIsLogged)
{
    // This handler has no callback registered, so the answer can only end in the log, even though
    // the request itself was accepted.
    SteamSAHandler bare;
    use_world("app_id='480'", stats_world());
    EXPECT_TRUE(bare.get_concurrent_users());
    pump();
    EXPECT_EQ(lines("INF|[ Steam ] Notification of concurrent users failed"), 1u);
}

TEST_F(StatsHandler, WithoutTheInterfaceEachMethodSaysSo)
{
    vko::platform::steam::install_fake_platform(nullptr);
    // A script expression, not an object: each row that uses it creates a new viewer inside the
    // call under test.
    const std::string ann = "Steam:usa_viewer('" + user_id(2) + "')";
    struct Case {
        std::string call;
        const char *result, *line;
    } cases[] = {
        {"h:init()", "false", nullptr},
        {"h:set_stat('kills', 1)", "false", "ERR|qrn::SteamSAHandler::set_stat, Steam handle is invalid"},
        {"h:set_stats({kills = 1})", "false", "ERR|qrn::SteamSAHandler::set_stats, Steam handle is invalid"},
        {"h:get_stat('kills')", "-1", "ERR|qrn::SteamSAHandler::get_stat, Steam handle is invalid"},
        {"h:set_achievement('win')", "false", "ERR|qrn::SteamSAHandler::set_achievement, Steam handle is invalid"},
        {"h:clear_achievement('win')", "false",
         "ERR|qrn::SteamSAHandler::clear_achievement, Steam handle is invalid"},
        {"h:has_achievement('win')", "false", "ERR|qrn::SteamSAHandler::has_achievement, Steam handle is invalid"},
        {"h:achievement_attribute('win', 'name')", "",
         "ERR|qrn::SteamSAHandler::achievement_attribute, Steam handle is invalid"},
        {"h:clear_all_stats(false)", "false", "ERR|qrn::SteamSAHandler::clear_all_stats, Steam handle is invalid"},
        {"h:get_concurrent_users()", "false",
         "ERR|qrn::SteamSAHandler::refresh_concurrent_users, Steam handle is invalid"},
        {ann + ":get_stat('kills')", "-1",
         "ERR|qrn::SteamUserSAViewer::get_stat, Steam handle is invalid"},
        {ann + ":has_achievement('win')", "false",
         "ERR|qrn::SteamUserSAViewer::has_achievement, Steam handle is invalid"},
        {ann + ":state()", "invalid",
         "ERR|qrn::SteamUserSAViewer::refresh, Steam handle is invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // Taken before the call, so lines logged while a viewer is being created count as well.
        // That is why the check below asks for at least one more line and not exactly one.
        const size_t before = c.line ? lines(c.line) : 0;
        EXPECT_EQ(run("return tostring(" + c.call + ")"), c.result);
        if (c.line) {
            EXPECT_GE(lines(c.line), before + 1);
        }
    }
    // The attempts to set a value above failed, so none of them may have marked a change, and
    // asking for a store must not mark one either.
    handler.store_data();
    EXPECT_FALSE(handler.stats_changed()) << "nothing was set";
}

TEST_F(StatsHandler, AViewerReadsAfterItsAnswer)
{
    struct Case {
        const char *records;
        const char *state, *kills, *win;
    } cases[] = {
        {"", "updated", "12", "true"},
        {"<call name='RequestUserStats' io_failure='true'/>", "refresh_failed", "-1", "false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        use_world("app_id='480'", stats_world(c.records));
        // Creating the viewer already sends its request: the state is "refreshing" at once, and
        // until the answer the reads give the same values as a failed lookup, -1 and false.
        run("v = Steam:usa_viewer('" + user_id(2) + "')");
        EXPECT_EQ(run("return v:state() .. ' ' .. v:get_stat('kills') .. ' ' .. tostring(v:has_achievement('win'))"),
                  "refreshing -1 false");
        pump();
        EXPECT_EQ(run("return v:state() .. ' ' .. v:get_stat('kills') .. ' ' .. tostring(v:has_achievement('win'))"),
                  std::string(c.state) + " " + c.kills + " " + c.win);
        EXPECT_EQ(run("return v:get_stat('nothing')"), "-1");
        run("v = nil collectgarbage()");
    }
    // One line over both rows: the I/O failure does not log this one.
    EXPECT_EQ(lines("INF|[SteamUserSAViewer::on_user_stats_refresh_callback( 1 )]"), 1u);
    // The viewer is held by no variable, so the collection drops it before `pump()` delivers its
    // answer. The count staying at 1 shows that its callback did not run.
    run("Steam:usa_viewer('" + user_id(2) + "') collectgarbage()");
    pump();   // the answer to a viewer the script dropped goes nowhere
    EXPECT_EQ(lines("INF|[SteamUserSAViewer::on_user_stats_refresh_callback( 1 )]"), 1u);
    EXPECT_EQ(run("return tostring(Steam:usa_viewer('abc'))"), "nil");
}

} // namespace
