// A navigation graph built and searched through the server, on the sample
// tree with its level and a crate resting on the floor: static nodes on a
// grid slammed onto the floor around the crate and built, a search across
// the crate that goes round it, the nearest node beside the crate, the
// proximity and node queries once each, and a link of the path switched off
// for a second of game time that stays off while the game is paused.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Counts matches that do not overlap, as each search resumes after the whole needle: "aa" is found
// twice in "aaaa". The needle must not be empty, since at + 0 would find the same place for ever.
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The crate's half-widths are measured by stepping outwards one unit at a time until the surface
// drops more than 1 below the lid, and inside() uses them to test path points. Nodes lie on a grid
// of 13 by 9 = 117 centred on the crate, so some start above it and the straight line from a to b
// runs through it. Adding Vector3(1, 0, 0) to a path point gives a position with no node. update
// and paused_update both call step, so frame goes on counting during the pause and the later
// checks are reached.
const char *const PROGRAM = R"(
local crate
function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    crate = World:spawn_unit('crate', Vector3(300, 0, 50), Rotation())
    local g = Search:nav('n')
    show('graph', class_of(g))
    missing(getmetatable(g), 'add_static build_static search find_close find_sphere find_cylinder neighbors ' ..
        'manual_nodes island enabled connected validate_path debug_draw_path')
end

-- The height of the first surface under x, y.
local function top(x, y)
    local hit = World:raycast(Vector3(x, y, 1000), Vector3(x, y, -1000))
    return hit and hit.position.z
end

local c, floor, lid, hx, hy, path, disabled_at
local function inside(p)
    return math.abs(p.x - c.x) < hx and math.abs(p.y - c.y) < hy and p.z < lid - 1
end
-- How far the crate's top reaches from its centre along (dx, dy).
local function reach(dx, dy)
    for d = 1, 400 do
        if top(c.x + dx * d, c.y + dy * d) < lid - 1 then return d end
    end
end

-- Frames count on while the game is paused, when paused_update runs instead.
frame = 0
local function step()
    frame = frame + 1
    local g = Search:nav('n')
    if frame == 30 then -- the crate has come to rest
        c = crate:position()
        floor, lid = top(c.x - 400, c.y), top(c.x, c.y)
        hx, hy = reach(1, 0), reach(0, 1)
        show('crate', lid > floor + 50, hx > 10, hy > 10)
        g:set_slam(200, 400)
        for x = -600, 600, 100 do
            for y = -400, 400, 100 do
                g:add_static(Vector3(c.x + x, c.y + y, floor + 10))
            end
        end
        g:build_static()
        local a, b = Vector3(c.x - 600, c.y, floor), Vector3(c.x + 600, c.y, floor)
        path = g:search(a, b)
        local outside, islands = true, true
        for i, p in ipairs(path) do
            if inside(p) then outside = false end
            if i > 1 and i < #path and g:island(p) < 1 then islands = false end
        end
        show('search', #path > 3, path[1] == a, path[#path] == b, g:validate_path(path), outside, islands)
        local near = g:find_close(Vector3(c.x - hx - 30, c.y, floor), true)
        show('find_close', near ~= nil and not inside(near))
        local p = path[3]
        show('find_sphere', #g:find_sphere(p, 150) > 1, g:find_sphere(p, 150)[1] == p)
        show('find_cylinder', #g:find_cylinder(p, 150, 50) > 1)
        show('neighbors', #g:neighbors(p) > 1)
        show('manual_nodes', #g:manual_nodes())
        show('enabled', g:enabled(p), g:enabled(p + Vector3(1, 0, 0)))
        show('connected', g:connected(p))
        show('island of nothing', g:island(p + Vector3(1, 0, 0)))
        g:debug_draw_path(path)
        g:disable_temporary(path[3], path[4], 1)
        show('disabled', g:validate_path(path))
        Application:set_pause(true)
        disabled_at = frame
    elseif disabled_at and frame == disabled_at + 120 then
        show('after two paused seconds', g:validate_path(path))
        Application:set_pause(false)
    elseif disabled_at and frame == disabled_at + 150 then
        show('half a second of game time', g:validate_path(path))
    elseif disabled_at and frame == disabled_at + 200 then
        show('a second of game time', g:validate_path(path))
        Application:quit()
    end
end
function update() step() end
function paused_update() step() end
function render() end
)";

TEST(NavGraphThroughTheServer, StaticNodesAreBuiltAndSearchedRoundACrate)
{
    StartupTree server(nullptr);
    server.add_sample();
    // show, class_of and missing are called from init and step, so their definitions must come
    // earlier in the boot file.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF +
                                                 vko_e2e::MISSING_METHODS + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Joined so that the build's progress lines and the script's answers can be checked together,
    // whichever stream carries them.
    const std::string all = run.out + run.err;
    // The link goes off at frame 30 for 1 second, and the game is paused at once. Frame 150 is 120
    // frames or two seconds on, all of them paused, and the path is still invalid. The game then
    // resumes: frame 180 is 30 frames or half a second of game time, still invalid, and frame 230
    // is 80 frames or about 1.3 seconds, when the link is back. The progress total of 117 is the
    // size of the grid, reported at 0 and 100. The path has more than 3 points, which path[3] and
    // path[4] need.
    vko_e2e::expect_in_order(all, {
                                      "NavGraph lacks = 0, \n",
                                      "crate = true, true, true\n",
                                      "Building static -- creating lookup graph\n",
                                      "Building static 0/117\n",
                                      "Building static 100/117\n",
                                      "Building static -- marking islands\n",
                                      "search = true, true, true, true, true, true\n",
                                      "find_close = true\n",
                                      "find_sphere = true, true\n",
                                      "find_cylinder = true\n",
                                      "neighbors = true\n",
                                      "manual_nodes = 0\n",
                                      "enabled = true, false\n",
                                      "connected = true\n",
                                      "island of nothing = -1\n",
                                      "disabled = false\n",
                                      "after two paused seconds = false\n",
                                      "half a second of game time = false\n",
                                      "a second of game time = true\n",
                                  });
    // Compares just the start of the line and leaves out the list of method names, so a new method
    // does not break this test. The methods used here are covered by the "lacks = 0" line.
    EXPECT_NE(all.find("graph = NavGraph, userdata: 0x582ab0ac, true"), std::string::npos) << all;
    // The sample tree has no sound configuration; nothing else may complain.
    EXPECT_EQ(count_of(all, "ERR\t"), count_of(all, "ERR\t[DeviceInfo] No sound configuration found in database."))
        << all;
}

} // namespace
