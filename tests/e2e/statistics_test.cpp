// Statistics, leaderboards and the LightFX control as the server's scripts
// use them, with the fake platform backend of a test build.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The local user's statistic and a leaderboard "kills" of three rows; the
// client warns at the first pump.
const std::string WORLD = "<world app_id='480'>"
                          "<user id='76561197960265729' name='me'/>"
                          "<stat name='KILLS' value='4'/>"
                          "<stat name='KILLS' value='30' user='76561197960265730'/>"
                          "<leaderboard name='kills'>"
                          "<entry user='76561197960265730' name='ann' score='30'/>"
                          "<entry user='76561197960265731' name='bob' score='20'/>"
                          "<entry user='76561197960265732' name='cy' score='10'/></leaderboard>"
                          "<warning text='stats server slow'/>"
                          "</world>";

// Frame by frame: the statistics arrive at the first pump, the store goes
// out from the second frame's update, the leaderboard is looked up and its
// rows downloaded.
const std::string PROGRAM = R"(
local updates = 0
local viewer
local function rows_text(t)
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    table.sort(keys)
    local out = {}
    for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. t[k] end
    return table.concat(out, ' ')
end
function init()
    local stats = Steam:sa_handler()
    show('stats init', stats:init())
    stats:stats_store_callback(function(text) show('stats stored', text) end)
    show('set', stats:set_stat('KILLS', 7))
    stats:store_data()
    local boards = Steam:lb_handler()
    boards:register_entries_callback(function(rows) show('rows', rows_text(rows)) end)
    boards:register_mappings_done_callback(function()
        show('mappings done')
        show('requested', boards:request_lb_score('kills', 0, 1, 10))
    end)
    boards:register_mappings({kills = 'KILLS'})
    viewer = Steam:usa_viewer('76561197960265730')
    show('viewer', viewer:state(), viewer:get_stat('KILLS'))
    show('class', class_of(stats))
    show('class', class_of(boards))
    show('class', class_of(viewer))
    show('class', class_of(LightFX))
    show('lightfx', LightFX:init())
    show('lightfx set', LightFX:set_color_all_devices('LEFT', 'PINK', 'HALF'))
end
function update()
    updates = updates + 1
    Steam:update()
    if updates == 4 then show('viewer', viewer:state(), viewer:get_stat('KILLS')) end
    if updates == 8 then Application:quit() end
end
function render() end
)";

// What one server run left behind. The record is kept as text rather than as a path, so a test can
// still compare it once run_with has returned and its tree is gone.
struct StatsRun {
    vko_e2e::ServerRun server;
    std::string record;   // what the LightFX stand-in was asked
};

// Runs PROGRAM against WORLD in one server. The settings text is appended straight after the
// steam_fake_world line, so it has to be made of whole lines with their own line ends; an empty
// text leaves lightfx_library unset.
StatsRun run_with(const std::string &settings)
{
    vko_e2e::StartupTree tree("<context/>", "steam_fake_world = world.xml\n" + settings);
    tree.add_application_data();
    tree.add_unit_types({"crate"});
    tree.tree.write("world.xml", WORLD);
    // PROGRAM calls show and class_of without defining them, so the helper texts go in front of it
    // in the same script.
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM);
    const std::string record = tree.tree / "lightfx.txt";
    // The server inherits this process's environment, so the variable has to be set before the run
    // starts.
    setenv("LIGHTFX_STUB_RECORD", record.c_str(), 1);
    StatsRun run{tree.run(VKO_SERVER_BINARY, {}), ""};
    // Cleared again so that servers started later by this process do not inherit the path of this
    // run's record.
    unsetenv("LIGHTFX_STUB_RECORD");
    // Read after the run has ended, when the record is complete. If the file was not created, the
    // stream does not open, nothing is copied and the record stays an empty string instead of
    // failing here.
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    run.record = text.str();
    return run;
}

std::string both(const vko_e2e::ServerRun &run) { return run.out + "\n--- stderr ---\n" + run.err; }

TEST(Statistics, StoreAndLeaderboardRowsReachTheScripts)
{
    const StatsRun run = run_with("");
    ASSERT_EQ(run.server.exit_code, 0) << both(run.server);
    // All of stderr follows all of stdout in this text, so the place of a log line relative to a
    // script line tells the time order only when both came through the same stream.
    const std::string out = run.server.out + run.server.err;
    // With no library named, init answers -1 but setting a colour still answers 0, so scripts can
    // go on calling the control.
    vko_e2e::expect_in_order(out, {"stats init = true\n", "set = true\n", "INF\t[LightFX] Init LightFX \n",
                                   "INF\t[LightFX] Error: Failed to load LightFX.dll.\n", "lightfx = -1\n",
                                   "lightfx set = 0\n", "INF\t[STEAM] : stats server slow\n",
                                   "INF\tENGINE:SteamSAHandler::on_user_stats_received_callback\n"});
    vko_e2e::expect_in_order(out, {"stats stored = success:stats\n"});
    // The rows come as a table from name to text: ann leads with 30 and gives 1:30, cy is third
    // with 10 and gives 3:10. The program sorts the names before printing, because pairs visits a
    // Lua table in no fixed order.
    vko_e2e::expect_in_order(out,
                             {"mappings done = \n", "requested = true\n", "rows = ann=1:30 bob=2:20 cy=3:10\n"});
    // The program calls store_data once, so a second answer would mean that the callback was
    // repeated in a later frame.
    EXPECT_EQ(vko_e2e::count_of(out, "stats stored ="), 1u) << both(run.server);
    // Checked apart from the lists above because the first line is printed in init, before the
    // first pump. Until the viewed user's statistics arrive, get_stat gives -1; by the fourth
    // update it gives that user's 30, not the local user's 4 or the 7 just set.
    vko_e2e::expect_in_order(out, {"viewer = refreshing, -1\n", "viewer = updated, 30\n"});
    // The method names are sorted and the list runs to the end of the line, so adding, removing or
    // renaming a script method of these classes changes the text expected here.
    vko_e2e::expect_in_order(
        out, {"class = SteamSAHandler, userdata: 0x3bfd0512, true, achievement_attribute achievement_store_callback "
              "clear_achievement clear_all_stats concurrent_users_callback get_concurrent_users get_stat "
              "has_achievement init initialized set_achievement set_stat set_stats stats_store_callback store_data\n",
              "class = SteamLBHandler, userdata: 0x3bfd0513, true, register_entries_callback register_mappings "
              "register_mappings_done_callback register_storage_done_callback request_lb_score request_storage\n",
              "class = SteamUserSAViewer, userdata: 0x3bfd0522, true, get_stat has_achievement refresh state\n",
              "class = LightFX, userdata: 0x3bfd0711, true, init morph_color_all_devices reset "
              "set_color_all_devices set_rgb_all_devices\n"});
    EXPECT_EQ(run.record, "") << "nothing is called without a library";
}

TEST(Statistics, LightFXDrivesTheNamedLibrary)
{
    const StatsRun run = run_with(std::string("lightfx_library = ") + VKO_LIGHTFX_STUB + "\n");
    ASSERT_EQ(run.server.exit_code, 0) << both(run.server);
    const std::string out = run.server.out + run.server.err;
    // The same script calls as in the test above, but init now answers 0 instead of -1.
    vko_e2e::expect_in_order(out, {"INF\t[LightFX] Init LightFX success\n", "lightfx = 0\n",
                                   "INF\t[LightFX] Setting all lights, Location: LEFT Color: PINK Brightness: HALF\n",
                                   "lightfx set = 0\n"});
    // The whole record is compared, so order matters and an extra call, even one made while the
    // server shuts down, fails the test.
    EXPECT_EQ(run.record, "Initialize()\nReset()\nLight(0x01249249, 0x80FF80FF)\nUpdate()\n");
}

} // namespace
