/*
 * Checks the overlay functions through the script interface and, in the last test, on a handler of
 * its own. Script calls are compared with what the fake platform recorded and with the log, where
 * lines are often counted before and after so that earlier ones do not matter. Events are posted
 * to the platform and take effect only when callbacks are run, so each check of an event follows a
 * pump or a callback run.
 */
#include "qrn/steamoverlayhandler.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::testing::FakeSteamScript;

const std::string DIALOGS = qrn::SteamOverlayHandler::DIALOGS;

// Without the client side the overlay says so and does nothing else.
TEST_F(FakeSteamScript, OverlayWithoutTheClientSideLogsTheInvalidHandle)
{
    const size_t before = vko::testing::ScriptTestEnvironment::lines().size();
    run("Steam:overlay_activate('Stats')");
    run("Steam:overlay_show_webpage('http://example.invalid/')");
    run("Steam:overlay_set_position('top_left')");
    const std::vector<std::string> all = vko::testing::ScriptTestEnvironment::lines();
    // Only the lines added since the start are compared, so the two errors must be the whole
    // output: setting the position without the platform is silent.
    const std::vector<std::string> logged(all.begin() + long(before), all.end());
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "ERR|qrn::SteamOverlayHandler::activate_overlay, Steam handle is invalid",
                          "ERR|qrn::SteamOverlayHandler::open_web_page, Steam handle is invalid",
                      }));
    EXPECT_EQ(run("return show(Steam:overlay_open())"), "F");
}

TEST_F(FakeSteamScript, OverlayCallsReachThePlatform)
{
    // The rows run in order in one world. A position stays until the next one is set, so the 3
    // from the last overlay_set_position holds through the dialog rows. 'middle' and a missing
    // argument both end bottom right, which is 3.
    struct Case {
        const char *call;
        int position;           // the notification position afterwards
        const char *dialog;     // the dialog that reached the platform, if any
        const char *error;      // the line logged instead
    } cases[] = {
        {"Steam:overlay_set_position('TOP_RIGHT')", 1, nullptr, nullptr},
        {"Steam:overlay_set_position('top_left')", 0, nullptr, nullptr},
        {"Steam:overlay_set_position('Bottom_Left')", 2, nullptr, nullptr},
        {"Steam:overlay_set_position('middle')", 3, nullptr, nullptr},
        {"Steam:overlay_set_position()", 3, nullptr, nullptr},
        {"Steam:overlay_activate('Stats')", 3, "Stats", nullptr},
        {"Steam:overlay_activate('Stat')", 3, "Stat", nullptr},
        {"Steam:overlay_activate('Friends,Community')", 3, "Friends,Community", nullptr},
        {"Steam:overlay_activate('friends')", 3, nullptr,
         "ERR|Invalid overlay name, valid input ( Friends,Community,Players,Settings,LobbyInvite,OfficialGameGroup,"
         "Stats,Achievements ), provided ( friends ) "},
    };
    vko::platform::steam::FakePlatform &fake = use_world("", "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        const size_t dialogs = fake.record().overlays.size();
        // Without an expected error the count is taken for 'ERR|' and must not change, so an
        // unexpected error fails the case.
        const size_t errors = lines(c.error ? c.error : "ERR|");
        run(c.call);
        EXPECT_EQ(fake.record().notification_position, c.position);
        if (c.dialog) {
            // An assert, because back() below needs an entry.
            ASSERT_EQ(fake.record().overlays.size(), dialogs + 1);
            EXPECT_EQ(fake.record().overlays.back(), c.dialog);
        } else
            EXPECT_EQ(fake.record().overlays.size(), dialogs);
        EXPECT_EQ(lines(c.error ? c.error : "ERR|"), errors + (c.error ? 1 : 0));
    }
    run("Steam:overlay_show_webpage('http://example.invalid/')");
    EXPECT_EQ(fake.record().web_pages, std::vector<std::string>{"http://example.invalid/"});
}

// The "enabled" line follows the platform, also after a refused name.
TEST_F(FakeSteamScript, OverlayEnabledLineFollowsThePlatform)
{
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        use_world(enabled ? "overlay_enabled='true'" : "overlay_enabled='false'", "");
        // The space after TRUE or FALSE is part of the logged line.
        const std::string line = std::string("INF|[SteamOverlayHandler] enabled ") + (enabled ? "TRUE " : "FALSE ");
        const size_t before = lines(line);
        run("Steam:overlay_activate('Achievements') Steam:overlay_activate('nothing')");
        // One accepted and one refused name, each followed by the line, make 2 more.
        EXPECT_EQ(lines(line), before + 2);
    }
}

TEST_F(FakeSteamScript, OverlayEventsTellWhetherItShows)
{
    use_world("", "");
    // The 2 checks that the flag follows m_bActive == 1 and not just any nonzero value; the second
    // 1 shows that the overlay can open again after closing.
    for (const uint8_t active : {1, 0, 1, 2}) {
        SCOPED_TRACE(int(active));
        const GameOverlayActivated_t event{active};
        vko::platform::steam::post_client_event(event.k_iCallback, &event, sizeof event);
        pump();
        EXPECT_EQ(run("return show(Steam:overlay_open())"), active == 1 ? "T" : "F");
    }
    // One line for each posted event, whatever its value.
    EXPECT_EQ(lines("INF|[SteamOverlayHandler] qrn::SteamOverlayHandler::on_on_overlay_activated_callback"), 4u);
}

// The wrapper's init places the notifications bottom right.
TEST(SteamOverlayHandler, RegisteringAnswersTrueAndRequestsAreLogged)
{
    vko::testing::ScriptTestEnvironment environment;
    qrn::Steam::instance()->init();   // the wrapper's handler hears the requests too
    vko::platform::steam::install_fake_platform(
        std::make_unique<vko::platform::steam::FakePlatform>(vko::platform::steam::FakeWorld()));
    qrn::SteamOverlayHandler handler;
    EXPECT_TRUE(handler.register_callbacks());
    // Registering again replaces the callbacks; were they added to the old ones, the counts below
    // would be 3 instead of 2.
    EXPECT_TRUE(handler.register_callbacks()) << "again: registered once";
    // This name is not in the handler's table of corners and reaches 3 through the fallback.
    handler.set_notification_position("bottom_right");
    EXPECT_EQ(vko::platform::steam::fake_platform()->record().notification_position, 3);
    const GameServerChangeRequested_t change{};
    const GameLobbyJoinRequested_t join{1, 2};
    vko::platform::steam::post_client_event(change.k_iCallback, &change, sizeof change);
    vko::platform::steam::post_client_event(join.k_iCallback, &join, sizeof join);
    // Delivers the two posted events to both handlers; the counts below depend on it.
    SteamGameServer_RunCallbacks();
    using vko::testing::ScriptTestEnvironment;
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "INF|[SteamOverlayHandler] qrn::SteamOverlayHandler::on_server_change_requested_callback"),
              2u) << "the handler's and the wrapper's";
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "INF|[SteamOverlayHandler] qrn::SteamOverlayHandler::on_lobby_join_requested_callback"),
              2u);
    // This test installed the platform itself, so it also takes it out, and the platform does not
    // stay for later tests.
    vko::platform::steam::install_fake_platform(nullptr);
}

} // namespace
