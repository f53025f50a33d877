// A quit request during a frame that runs long, through the executable: a
// cloth of ten thousand vertices at the most solver passes the files may
// ask for, stepped a hundred times a frame (the most the step tweaks may
// ask for), makes every frame take seconds; SIGTERM ends the frame's
// physics at its next step, as it ends a script that does not return, and
// the run tears down and ends with 0 at once instead of after the frame.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace {

using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 102 by 102 vertices a centimetre apart, never frozen, 128 passes a step.
const char *const HEAVY_FLAG = R"(<dynamic_object>
    <vesko file="models\crate.vesko" orientation_object="root"/>
    <body name="pole" template="static">
        <object name="box" collision_type="box"/>
    </body>
    <cloth name="banner" object="g_a" width="100" height="100" distance="1" offset="0 0 100" solver_iterations="128"
           cannot_freeze="true" scale_bounds="100"/>
</dynamic_object>)";

const char *const STEPS = R"(<physics_settings>
    <body_templates><template name="static" fixed="true"/></body_templates>
    <tweak parameter="step_length" value="0.0001"/>
    <tweak parameter="max_substeps" value="100"/>
</physics_settings>)";

const char *const PROGRAM = R"(
local frame = 0
function init()
    World:load('data/levels/none.xml')
    World:spawn_unit('heavy_flag', Vector3(), Rotation())
end
function update()
    frame = frame + 1
    print('frame ' .. frame)
end
function render() end
function destroy() print('destroy ran') end
)";

TEST(LongFrames, SigtermEndsAFrameOfLongPhysicsWithinASecond)
{
    StartupTree tree("<context><physics settings=\"data\\settings\\physics.xml\"/></context>");
    tree.add_application_data();
    std::filesystem::copy(vko_e2e::test_data("cloth"), tree.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    tree.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    tree.tree.write("data/objects/units/props/heavy_flag.xml", HEAVY_FLAG);
    tree.tree.write("data/units/heavy_flag.xml", "<unit model=\"units\\props\\heavy_flag.xml\"/>");
    tree.tree.write("data/settings/physics.xml", STEPS);
    tree.tree.write(vko_e2e::BOOT_PROGRAM, PROGRAM);
    RunningServer server(tree.launch(VKO_SERVER_BINARY, {}, {}, 300));
    ASSERT_TRUE(server.wait_for_output("frame 2\n", 120)) << server.out() << server.err();
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.wait_for_output("frame 3\n", 120)) << server.out() << server.err();
    const double frame = seconds_since(second);
    // Without a frame far longer than the second the quit may take, the rest shows nothing.
    ASSERT_GT(frame, 2.0) << "the second frame took only " << frame << " s";
    ASSERT_TRUE(server.signal(SIGTERM)); // the third frame's steps have begun
    const auto request = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.wait_for_output("destroy ran", 60)) << server.out() << server.err();
    const double ended = seconds_since(request);
    const ServerRun run = server.finish();
    EXPECT_LT(ended, 1.0) << "a frame takes " << frame << " s; " << both(run);
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_EQ(run.out.find("frame 4\n"), std::string::npos) << both(run);
}

} // namespace
