// A navigation graph through the server, on the sample tree with its level
// and a crate resting on the floor: the class as scripts meet it, links made
// by position, the clearance box across the crate and beside it, a walk onto
// its top and along the floor, the ray type, and a refused walk setting the
// script catches while the server runs on.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Both init and update ask for Search:nav('n') by name and work on the same graph. The link
// removed in init ends at x = 500 while the one added ends at 100, so the removal finds nothing
// and logs. Heights come from raycasts on the settled crate instead of fixed numbers, so the casts
// start at the real floor. The bad step length is set inside a coroutine, so the error comes back
// as false and a message instead of ending the program; find is called in plain mode because the
// brackets would otherwise be a pattern.
const char *const PROGRAM = R"(
local crate
function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    crate = World:spawn_unit('crate', Vector3(300, 0, 50), Rotation())
    local g = Search:nav('n')
    show('graph', class_of(g))
    missing(getmetatable(g), 'set_reference_object local_to_world world_to_local set_local_mode add_link ' ..
        'remove_link remove_node set_one_way clear_manual clear_static disable_temporary set_slot_mask ' ..
        'set_slam_slot_mask ray_type set_ray_type set_ray_height set_sphere_cast_radius set_slam set_autolink ' ..
        'set_walk_test_parameters set_max_search_nodes shape_cast step_test')
    show('ray type', g:ray_type())
    g:add_link(Vector3(0, 0, 0), Vector3(100, 0, 0))
    g:remove_link(Vector3(0, 0, 0), Vector3(500, 0, 0))
end

-- The height of the first surface under x, y.
local function top(x, y)
    local hit = World:raycast(Vector3(x, y, 1000), Vector3(x, y, -1000))
    return hit and hit.position.z
end

frame = 0
function update()
    frame = frame + 1
    if frame == 30 then -- the crate has come to rest
        local g = Search:nav('n')
        local c = crate:position()
        local floor, lid = top(c.x - 300, c.y), top(c.x, c.y)
        show('crate stands on the floor', lid > floor + 50, math.abs(top(c.x + 200, c.y + 150) - floor) < 1)
        show('across the crate', g:shape_cast(Vector3(c.x - 200, c.y, floor), Vector3(c.x + 200, c.y, floor)))
        show('beside the crate', g:shape_cast(Vector3(c.x - 200, c.y + 150, floor), Vector3(c.x + 200, c.y + 150, floor)))
        show('onto the crate', g:step_test(Vector3(c.x - 200, c.y, floor), Vector3(c.x, c.y, lid)))
        show('along the floor', g:step_test(Vector3(c.x - 200, c.y + 150, floor), Vector3(c.x + 200, c.y + 150, floor)))
        local ok, message = coroutine.resume(coroutine.create(function() g:set_walk_test_parameters(0, 30, 100) end))
        show('step length 0', ok, message:find('[NavGraph] Walk step length must be at least 1', 1, true) ~= nil)
    elseif frame == 32 then
        show('still running', Search:nav('n'):ray_type())
        Application:quit()
    end
end
function render() end
)";

TEST(NavGraphThroughTheServer, ClearanceAndWalksMeetACrateOnTheFloor)
{
    // Built with nullptr and filled by add_sample, so the level, floor and crate units the program
    // names come from the sample.
    StartupTree server(nullptr);
    server.add_sample();
    // PROGRAM calls show, class_of and missing as globals, so the text that defines them is placed
    // ahead of it in the one boot file.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF +
                                                 vko_e2e::MISSING_METHODS + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The clearance and walk pairs use the same span of 400, once through the crate's centre and
    // once 150 to its side, so the crate alone accounts for false against true. In "step length 0
    // = false, true" the first value is the failed resume and the second says that the message
    // matched. The last line is printed two frames after that error and shows that updates still
    // run.
    vko_e2e::expect_in_order(
        run.out + run.err,
        {
            "graph = NavGraph, userdata: 0x582ab0ac, true, add_link add_static build_static clear_manual "
            "clear_static connected debug_draw_path disable_temporary enabled find_close find_cylinder find_sphere "
            "island load local_to_world manual_nodes neighbors ray_type remove_link remove_node save search set_autolink "
            "set_local_mode set_max_search_nodes set_one_way set_ray_height set_ray_type set_reference_object "
            "set_slam set_slam_slot_mask set_slot_mask set_sphere_cast_radius set_walk_test_parameters shape_cast "
            "step_test validate_path world_to_local\n",
            "NavGraph lacks = 0, \n",
            "ray type = body\n",
            "crate stands on the floor = true, true\n",
            "across the crate = false\n",
            "beside the crate = true\n",
            "onto the crate = false\n",
            "along the floor = true\n",
            "step length 0 = false, true\n",
            "still running = body\n",
        });
    // Looked for apart from the ordered list, since joining the streams loses the order between a
    // log line and the script's prints. The odd spacing around the commas is part of the text
    // compared.
    EXPECT_NE((run.out + run.err).find("[NavGraph] Cannot remove link (0 ,0 ,0)->(500 ,0 ,0) -- link not found."), std::string::npos)
        << run.err;
}

} // namespace
