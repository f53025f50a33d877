// Movers through the server: a unit type's "mover" elements become the
// unit's movers at spawn (an unknown type is logged at load), scripts reach
// the classes "Mover", "MeshCrawlerMover" and "DefaultPhysXMover" and the
// unit's mover methods,
// and a crawler given a plate's model keeps its unit on the plate while the
// script moves the unit about above it. On the walking tree (tests/data/
// walking over the sample) a capsule mover lands, climbs a ramp, pushes a
// crate once and stops at a wall.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Each update prints the position before asking for a new one, so the line for frame N shows the
// outcome of the request made in frame N - 1. Frame 1 therefore still shows the spawn height of
// 500. Frames 1 and 2 ask for the point high above the plate, frame 3 for the one beside the edge,
// and frame 4 prints that result and quits without another move.
const char *const PROGRAM = R"(
local walker, plate, frame = nil, nil, 0
function init()
    World:load('data/levels/none.xml')
    walker = World:spawn_unit('walker', Vector3(0, 0, 500), Rotation())
    plate = World:spawn_unit('plate', Vector3(1000, 0, 50), Rotation())
    local m = walker:mover()
    show('mover', m:radius(), m:height(), m.type_name, m.type_id == MeshCrawlerMover.type_id)
    show('classes', Mover.type_name, Mover.type_id, MeshCrawlerMover.type_name, MeshCrawlerMover.type_id)
    show('inherited', type(MeshCrawlerMover.radius), type(MeshCrawlerMover.set_gravity), type(Mover.set_mesh))
    missing(Unit, 'mover mover_by_name activate_mover can_activate_mover kill_mover get_active_mover_offset ' ..
                  'set_active_mover_offset set_mover_collision_callback timer')
    missing(Mover, 'body_penetration set_gravity gravity height radius')
    show('capsule', DefaultPhysXMover.type_name, DefaultPhysXMover.type_id, type(DefaultPhysXMover.radius))
    show('by name', walker:mover_by_name('m1') == m, walker:mover_by_name('p').type_name, walker:mover_by_name('q'),
         walker:get_active_mover_offset())
    show('timer', walker:timer().type_name)
    m:set_mesh(plate:get_object('g_plate'))
end
function update(dt)
    frame = frame + 1
    local p = walker:local_position()
    show('frame ' .. frame, string.format('%.1f %.1f %.1f', p.x, p.y, p.z))
    if frame == 4 then
        Application:quit()
        return
    end
    -- wanted: high above a point of the plate, then beside its long edge
    walker:set_local_position(frame < 3 and Vector3(1025, 25, 400) or Vector3(1100, 100, 60))
end
)";

TEST(Movers, AUnitsCrawlerKeepsItOnThePlate)
{
    StartupTree server;
    server.add_application_data();
    // An empty level gives World:load something to load without adding any units to the scene.
    server.tree.write("data/levels/none.xml", "<level/>");
    // The size "60 0 180" comes back as radius 30 and height 120: half of 60, and 180 less the two
    // radii. The "physics" mover is the one the script looks up as p, and "jet" is there to
    // provoke the log line. The script's lookup of q matches none of these names.
    server.tree.write("data/units/walker.xml", R"(<unit>
        <mover name="m1" type="mesh" size="60 0 180"/>
        <mover name="p" type="physics"/>
        <mover name="j" type="jet"/>
    </unit>)");
    server.tree.write("data/units/plate.xml", R"(<unit model="plate.xml"/>)");
    // The unit's model names this file, which in turn names the mesh file. The backslash path has
    // to resolve to models/plate.vesko as written below, and "root" and "g_plate" must match the
    // node and mesh names given there.
    server.tree.write("data/objects/plate.xml",
                      R"(<dynamic_object><vesko file="models\plate.vesko" orientation_object="root"/>
                         <object name="g_plate"/></dynamic_object>)");
    vko::testing::ModelFile plate;
    // A single right triangle with corners (0, 0), (100, 0) and (0, 100), so its long edge runs
    // along x + y = 100. The bounds cover the full 100 by 100 square, of which the triangle fills
    // half; a point such as (100, 100) is inside the bounds but off the surface.
    plate.mesh({.name = "g_plate",
                .parent = plate.node("root"),
                .positions = {0, 0, 0, 100, 0, 0, 0, 100, 0},
                .indices = {0, 1, 2},
                .bounds_min = {0, 0, 0},
                .bounds_max = {100, 100, 0},
                .bounds_radius = 100});
    server.tree.write("models/plate.vesko", plate.bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Log lines are looked for in both streams, so the checks do not depend on which one the
    // server writes them to.
    const std::string both = run.out + run.err;
    EXPECT_NE(both.find("[Mover] Unknown mover type jet"), std::string::npos) << both;
    // The plate stands at (1000, 0, 50). The request (1025, 25, 400) is local (25, 25), inside the
    // triangle, so x and y are kept and z drops to 50. The request (1100, 100, 60) is local (100,
    // 100), beyond the long edge; the nearest point on that edge is (50, 50), which gives 1050 50
    // 50.
    vko_e2e::expect_in_order(run.out, {"mover = 30, 120, MeshCrawlerMover, true\n",
                                       "classes = Mover, userdata: 0x350519cb, MeshCrawlerMover, userdata: 0x83e35ae1\n",
                                       "inherited = function, function, nil\n",
                                       "Unit lacks = 0, \n",
                                       "Mover lacks = 0, \n",
                                       "capsule = DefaultPhysXMover, userdata: 0x6e70d952, function\n",
                                       "by name = true, DefaultPhysXMover, nil, 0\n",
                                       "timer = ChildTimer\n",
                                       "frame 1 = 0.0 0.0 500.0\n",
                                       "frame 2 = 1025.0 25.0 50.0\n",
                                       "frame 3 = 1025.0 25.0 50.0\n",
                                       "frame 4 = 1050.0 50.0 50.0\n"});
    // Checked apart from the ordered list because that list reads standard output alone. The
    // message comes from the lookup of q, which answers nil.
    EXPECT_NE(both.find("[Unit:unit_mover_by_name] No mover named q"), std::string::npos) << both;
}

struct Step {
    float x = 0, y = 0, z = 0;
    bool standing = false;
};

// The walker's "walker N = x y z, standing" lines by frame.
std::map<int, Step> walker_steps(const std::string &out)
{
    // Keyed by the printed frame number, since the walker is not printed in every frame. A frame
    // printed twice would keep its last line.
    std::map<int, Step> steps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        int frame = 0;
        Step s;
        // Seven characters plus the terminator, which matches the %7s below; "false" needs five.
        char standing[8] = {};
        // The search starts anywhere in the line, so text in front of "walker " does no harm.
        const size_t at = line.find("walker ");
        // All five fields must convert. Other lines that happen to contain "walker " are skipped
        // instead of leaving a half-filled step.
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "walker %d = %f %f %f, %7s", &frame, &s.x, &s.y, &s.z, standing) == 5) {
            s.standing = std::string(standing) == "true";
            steps[frame] = s;
        }
    }
    return steps;
}

// The crate's printed speeds along x, frame by frame.
std::vector<float> crate_speeds(const std::string &out)
{
    // The values are kept in printed order and the frame number is read just to match the format,
    // so an index here is a position in the output and not a frame.
    std::vector<float> speeds;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        int frame = 0;
        float v = 0;
        const size_t at = line.find("crate ");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "crate %d = %f", &frame, &v) == 2)
            speeds.push_back(v);
    }
    return speeds;
}

TEST(Movers, ACapsuleWalkerLandsClimbsPushesACrateOnceAndStopsAtAWall)
{
    StartupTree server(nullptr);
    server.add_sample();
    // Has to follow add_sample, since the walking files replace sample files of the same name.
    // Without overwrite_existing the copy would throw at the first such file, and without
    // recursive it would not descend into the folders.
    std::filesystem::copy(vko_e2e::test_data("walking"), server.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"mover = DefaultPhysXMover, true, 30, 120, false\n",
                                       "class = DefaultPhysXMover, userdata: 0x6e70d952, function\n"});
    EXPECT_EQ(run.err.find("[DefaultPhysXMover]"), std::string::npos) << run.err;

    const std::map<int, Step> steps = walker_steps(run.out);
    // Stops the test before the lookups below, where at() throws for a frame that was not printed.
    // Twenty lines are expected against 200 for the crate.
    ASSERT_EQ(steps.size(), 20u) << run.out;
    EXPECT_TRUE(steps.at(30).standing) << "landed";
    const float skin = steps.at(30).z; // the static boxes' skin: their faces stand out by it
    EXPECT_GT(skin, 0.0f);
    EXPECT_LT(skin, 5.0f);
    // Only samples with x between -90 and 15 count, so a height from the walker's fall elsewhere
    // cannot pass for a climb. With no sample in that stretch climbed stays 0, which cannot exceed
    // a positive skin plus 10.
    float climbed = 0.0f;
    for (const auto &[frame, s] : steps)
        if (s.x > -90.0f && s.x < 15.0f)
            climbed = std::max(climbed, s.z);
    EXPECT_GT(climbed, skin + 10.0f) << "up the ramp";
    // Three samples spread over 40 frames tell a walker that has stopped from one passing by. The
    // wall's face is at 850, less the radius of 30 and the skin: with a skin of 2, for example, x
    // must be within 1 of 818.
    for (int frame : {160, 180, 200}) {
        SCOPED_TRACE(frame);
        EXPECT_NEAR(steps.at(frame).x, 820.0f - skin, 1.0f) << "stopped 30 cm before the wall's face";
        EXPECT_NEAR(steps.at(frame).z, skin, 0.5f);
        EXPECT_TRUE(steps.at(frame).standing);
    }

    const std::vector<float> speeds = crate_speeds(run.out);
    ASSERT_EQ(speeds.size(), 200u);
    // A push shows as a rise of more than 20 from one printed speed to the next. Slowing down or
    // creeping up does not count: 0, 0, 150, 140 holds one jump. A push whose rise was spread over
    // two such steps would count twice.
    int jumps = 0;
    for (size_t i = 1; i < speeds.size(); ++i)
        jumps += speeds[i] > speeds[i - 1] + 20.0f;
    EXPECT_EQ(jumps, 1) << run.out;
}

} // namespace
