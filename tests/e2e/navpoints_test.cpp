// Grouping by bearing and navpoint vectors through the server, on the
// sample tree with its level: three crates spawned around a point form one
// cluster; the vector and point classes as scripts meet them; a point's
// crate gone once deleted; a vector freed with its last handle, its points
// ending with it.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The vector v is local to init, while kept is a global and outlives it, so from frame 2 on a
// point handle is all that remains. The collections run in a later frame, when init has returned
// and v can be collected; the second one can take what finalizers released in the first. A point
// is fetched again with get(0) after the adds because the handle from the first add has ended by
// then.
const char *const PROGRAM = R"(
local function f(x) return string.format('%.4f', x) end
local function v3(v) return f(v.x) .. ' ' .. f(v.y) .. ' ' .. f(v.z) end
-- The engine's math takes degrees.
local function around(c, degrees, distance)
    return Vector3(c.x + math.cos(degrees) * distance, c.y + math.sin(degrees) * distance, c.z)
end

function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    local c = Vector3(100, 100, 50)
    local u1 = World:spawn_unit('crate', around(c, 10, 400), Rotation())
    local u2 = World:spawn_unit('crate', around(c, 20, 300), Rotation())
    local u3 = World:spawn_unit('crate', around(c, 30, 500), Rotation())
    local r = Search:cluster({u1, u2, u3}, c, 3, 25)
    show('cluster', r.n, v3(r.dir), f(r.distance), v3(r.pos), r.items[1] == u2, r.items[3] == u3)

    local v = ScriptOpt:navpoint_vector()
    show('vector', class_of(v))
    local first = v:add(u1, Vector3(1, 2, 3), 'door')
    v:add(nil, Vector3(11, 2, 3))
    v:close_loop()
    -- The second add moved the list: the first handle has ended.
    local p = v:get(0)
    show('point', first:alive(), class_of(p))
    show('points', v:size(), p:group(), p:next():next() == p, p:unit() == u1,
        v:closest_segment(Vector3(5, 9, 3)) == p)
    World:delete_unit(u1)
    show('deleted unit', p:unit(), v:contains(p))
    kept = v:get(1)
    show('kept', kept:alive())
end

frame = 0
function update()
    frame = frame + 1
    if frame == 2 then
        collectgarbage('collect')
        collectgarbage('collect')
        show('vector freed', kept:alive())
        Application:quit()
    end
end
function render() end
)";

TEST(NavpointsThroughTheServer, CratesClusterAndAVectorKeepsPointsUntilItsLastHandle)
{
    StartupTree server(nullptr);
    server.add_sample();
    // The program calls show and class_of, so these two helper texts are enough here and must come
    // before it.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The cluster takes its direction and distance from u2, the nearest crate: cos 20 = 0.9397,
    // sin 20 = 0.3420 and 300. Its position is the centre plus that: 100 + 281.9078 and 100 +
    // 102.6060. The items run from near to far, u2 at 300 first and u3 at 500 last. In a closed
    // loop of two points next twice leads back to the start. Deleting the crate clears the point's
    // unit but leaves the point in the vector, and the last line shows that holding a point does
    // not keep its vector.
    vko_e2e::expect_in_order(
        run.out, {
                     "cluster = 3, 0.9397 0.3420 0.0000, 300.0000, 381.9078 202.6060 50.0000, true, true\n",
                     "vector = NavpointVector, userdata: 0x7402ab5a, true, add back clear close_loop "
                     "closest_segment contains copy get size\n",
                     "point = false, Navpoint, userdata: 0x3bfd0510, true, group is_enter is_goal is_normal next "
                     "pos prev set_enter set_goal set_normal unit\n",
                     "points = 2, door, true, true, true\n",
                     "deleted unit = nil, true\n",
                     "kept = true\n",
                     "vector freed = false\n",
                 });
}

} // namespace
