// Debug drawing and occluders through the executable: pens from Draw, the
// World's occlusion manager and the line objects' script class.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

// Besides serving failure messages, this text is what the test searches. It puts stdout before
// stderr, so an ordered search sees the streams one after the other and not as they were
// interleaved.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// Each show() prints one labelled line for the test to match. The thresholds are read before and
// after the setters, so both the defaults and the stored values are seen; the merge threshold
// takes -3 and gives it back unchanged. Most drawing calls return nothing that is checked:
// reaching the closing "drawn" line shows that none of them raised a script error.
const char *const PROGRAM = R"(
function init()
    local pen = Draw:pen()
    show('pen', pen.type_name, pen.type_id, getmetatable(pen) == Pen)
    pen:set(Color(1, 1, 0, 0))
    pen:line(Vector3(0, 0, 0), Vector3(1, 0, 0))
    pen:sphere(Vector3(0, 0, 0), 2)
    pen:half_sphere(Vector3(0, 0, 0), 2, Vector3(0, 0, 1))
    pen:cylinder(Vector3(0, 0, 0), Vector3(0, 0, 3), 1)
    pen:circle(Vector3(0, 0, 0), 1)
    pen:arc(Vector3(0, 0, 0), Vector3(1, 0, 0), 90)
    pen:plane(Vector3(0, 0, 0), Vector3(0, 0, 1), 5, 0)
    pen:tesselated_sphere(Vector3(0, 0, 0), 1, 5)
    pen:cross(Vector3(0, 0, 0))
    pen:cone(Vector3(0, 0, 1), Vector3(0, 0, 0), 1)
    pen:torus(Vector3(0, 0, 0), 3, 1)
    pen:clear()
    show('white pen', Draw:pen(Color(1, 0, 1, 0)) ~= pen)

    local occlusion = World:occlusion_manager()
    show('occlusion', occlusion.type_name, occlusion.type_id, occlusion == World:occlusion_manager())
    occlusion:merge_occluders(0)
    occlusion:merge_occluders(-2)
    show('defaults', occlusion:merge_threshold(), occlusion:max_occluder_tests(), occlusion:min_occluder_size())
    occlusion:set_merge_threshold(-3)
    occlusion:set_max_occluder_tests(2)
    occlusion:set_min_occluder_size(0.5)
    show('set', occlusion:merge_threshold(), occlusion:max_occluder_tests(), occlusion:min_occluder_size())

    show('renderable', RenderableObject3D.type_name, RenderableObject3D.type_id)
    Application:draw_circle(Vector3(0, 0, 0), 1, 1, 0, 0)
    Application:draw_circle(Vector3(0, 0, 0), 1, 1, 0, 0, Vector3(1, 0, 0))
    Application:draw_sphere_unpaused(Vector3(0, 0, 0), 1, 1, 0, 0)
    Application:draw_cylinder(Vector3(0, 0, 0), Vector3(0, 0, 1), 1, 0, 1, 0)
    Application:draw_cone(Vector3(0, 0, 1), Vector3(0, 0, 0), 1, 0, 0, 1)
    show('drawn', 'yes')
end
)";

TEST(DebugDrawing, PensOccludersAndLineObjectsAnswerScripts)
{
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string out = both(run);
    // The line about occluders is expected twice, once for each merge_occluders call, with 0 and
    // with -2. Both must come before the defaults, as the script makes these calls first.
    vko_e2e::expect_in_order(out, {
        "pen = Pen, userdata: 0xef829858, true\n",
        "white pen = true\n",
        "occlusion = OcclusionManager, userdata: 0xfbd4ca49, true\n",
        "Number of occluders before merge: 0\n",
        "Number of occluders before merge: 0\n",
        "defaults = 50, 5, 100\n",
        "set = -3, 2, 0.5\n",
        "renderable = RenderableObject3D, userdata: 0x3a6e0f0d\n",
        "drawn = yes\n",
    });
    // With no occluders there is nothing to merge, so a merge must end after reporting the count
    // before it.
    EXPECT_EQ(out.find("after merge"), std::string::npos) << out;
}

} // namespace
