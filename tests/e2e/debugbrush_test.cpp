// Solid debug drawing through the executable: brushes from Draw, the
// warning panel while paused, and the "-qa" box of a long run.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vko_e2e::Launch;
using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;
using vko_e2e::expect_in_order;

// Joins both streams under headings, so that a failed check shows the whole run at once.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The engine font "vesko" with one texture page, so that text is drawn.
void add_engine_font(StartupTree &tree)
{
    // Binary mode and stream buffer iterators copy the font byte for byte. Formatted extraction
    // would drop bytes that look like white space.
    std::ifstream in(std::string(VKO_TEST_DATA_DIR) + "/fonts/ascii.abc", std::ios::binary);
    tree.tree.write("data/fonts/vesko.abc",
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Builds the launch the tests here share, with the extra arguments after the fixed ones. User data
// and temporary files both go to the scratch folder, which keeps a run off the real home
// directory. The launch is returned by value, so a test may still change its timeout or
// environment.
Launch launch_of(const StartupTree &tree, const std::vector<std::string> &args)
{
    Launch launch;
    launch.working_directory = tree.tree.path();
    launch.args = {"-d", tree.tree.path(), "-wait", "0"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
    launch.timeout_seconds = 60;
    return launch;
}

// Calls every shape once from init, which ends by issuing a warning and pausing the run. From then
// on paused_update has to be the function called: it counts frames and quits on the fifth. If a
// paused run stopped calling it, the script would never quit and the launch would run into its
// timeout. The script uses show() without defining it, so the text that defines it must be put in
// front.
const char *const BRUSHES = R"(
function init()
    local brush = Draw:brush()
    show('brush', brush.type_name, brush.type_id, getmetatable(brush) == Brush)
    brush:set_color(2, -1, 0.5, 1)
    brush:set(Color(1, 0, 1, 0), 'OverlayVertexColor', 2)
    brush:set_blend_mode('add')
    brush:line(Vector3(0, 0, 0), Vector3(1, 0, 0))
    brush:disc(Vector3(0, 0, 0), 1)
    brush:circle(Vector3(0, 0, 0), 1, 0.1)
    brush:triangle(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0))
    brush:quad(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(1, 1, 0), Vector3(0, 1, 0))
    brush:convex({Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0)})
    brush:sphere(Vector3(0, 0, 0), 1, 4)
    brush:half_sphere(Vector3(0, 0, 0), 1, Vector3(0, 0, 1))
    brush:box(Vector3(0, 0, 0), Vector3(1, 1, 1))
    brush:pyramid(Vector3(0, 0, 1), Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0))
    brush:cylinder(Vector3(0, 0, 0), Vector3(0, 0, 1), 1)
    brush:cone(Vector3(0, 0, 1), Vector3(0, 0, 0), 1)
    brush:torus(Vector3(0, 0, 0), 2, 1)
    brush:set_font('vesko', 0.5)
    brush:set_font_height(0.25)
    brush:text(Vector3(0, 0, 0), 'drawn')
    brush:center_text(Vector3(0, 0, 0), 'drawn')
    show('width', brush:string_width('AA') > 0)
    Application:warn('first line\nsecond line', 1)
    Application:set_pause(true)
end
local paused_frames = 0
function update() print('updated while running') end
function paused_update()
    paused_frames = paused_frames + 1
    if paused_frames == 5 then print('still paused ' .. tostring(Application:paused())) Application:quit() end
end
function render() end
)";

TEST(DebugBrushes, BrushesFromDrawDrawEveryShapeAndAWarningKeepsAPausedRunGoing)
{
    StartupTree tree;
    tree.add_application_data();
    add_engine_font(tree);
    // The helper text comes first, because BRUSHES calls show() as soon as init runs.
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + BRUSHES);
    const ServerRun run = vko_e2e::run(launch_of(tree, {}));
    ASSERT_EQ(run.exit_code, 0) << both(run);
    expect_in_order(run.out, {"brush = Brush, userdata: 0xa2574442, true\n", "width = true\n", "still paused true\n"});
    // The script's update prints on each call, so a single unpaused frame after init would leave
    // this text in the output.
    EXPECT_EQ(run.out.find("updated while running"), std::string::npos) << "paused from the first frame on";
}

// The two calls differ in the level alone, 4 and then 5, and the prints after them mark how far
// the script got. The first mark must appear and the second must not, which puts the error at the
// fifth level and not at spheres as such.
TEST(DebugBrushes, ASphereOfFiveSubdivisionsIsAScriptError)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME) +
                                               "Draw:brush():sphere(Vector3(0, 0, 0), 1, 4)\n"
                                               "print('level 4 drawn')\n"
                                               "Draw:brush():sphere(Vector3(0, 0, 0), 1, 5)\n"
                                               "print('level 5 drawn')\n");
    const ServerRun run = vko_e2e::run(launch_of(tree, {"-q"}));
    EXPECT_NE(run.exit_code, 0) << both(run);
    // The streams are joined with stdout first, so the printed mark comes before the message
    // whichever stream carries the message.
    expect_in_order(run.out + run.err, {"level 4 drawn", "Not more than 4 subdivisions."});
    EXPECT_EQ(run.out.find("level 5 drawn"), std::string::npos) << both(run);
}

// Drawing with a lifetime of 0 every frame under the statistics box: the
// drawer recycles its batches, so the process keeps its memory.
TEST(DebugBrushes, AQaRunDrawingEveryFrameKeepsItsMemory)
{
    StartupTree tree;
    tree.add_application_data();
    add_engine_font(tree);
    // Each frame draws 20 boxes and a text that changes with the frame number. The prints at 300
    // and 2900 tell the test when to measure. The script quits at 3000, which leaves 100 frames in
    // which the process is still there for the second measurement.
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME) + R"(
local frames = 0
local brush = Draw:brush(0)
brush:set_font('vesko', 0.1)
function update()
    frames = frames + 1
    for i = 1, 20 do brush:box(Vector3(i, 0, 0), Vector3(i + 1, 1, 1)) end
    brush:text(Vector3(0, 0, 0), 'frame ' .. frames)
    if frames == 300 or frames == 2900 then print('drawn ' .. frames) end
    if frames == 3000 then Application:quit() end
end
)");
    Launch launch = launch_of(tree, {"-qa"});
    launch.timeout_seconds = 180;
    // Blocks the sanitizer holds back after their release would read as growth.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and joined with a colon: "a=1" becomes
    // "a=1:quarantine_size_mb=0". With the variable unset, the new option stands alone.
    launch.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                 "quarantine_size_mb=0");
    RunningServer server(launch);
    // The first measurement waits for 300 frames, so that what is allocated at start-up and by the
    // first draws is not taken for growth.
    ASSERT_TRUE(server.wait_for_output("drawn 300\n", 60)) << server.out();
    const uint64_t start = server.resident_bytes();
    ASSERT_TRUE(server.wait_for_output("drawn 2900\n", 150)) << server.out();
    const uint64_t end = server.resident_bytes();
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    // A start of 0 would mean that nothing was measured, and the comparison below would say
    // nothing.
    ASSERT_GT(start, 0u);
    // 10 MiB over the 2600 frames between the measurements is about 4 KB a frame, or some 200
    // bytes for each box drawn. A steady loss above that fails the test, while small swings of the
    // allocator pass.
    EXPECT_LT(end, start + 10 * 1024 * 1024) << "resident " << start << " bytes after 300 frames, " << end
                                             << " after 2900";
}

} // namespace
