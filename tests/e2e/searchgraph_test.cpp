// A search graph through the server, on the sample tree with its level: the
// class as scripts meet it, roads laid around two crates and built, a path
// between them, the neighbours, the nearest node and the nodes of a sphere,
// and a second build refused while the server runs on.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Boots the server on a Lua program that lays a road graph, builds it and prints what the queries
// answer, then compares the printed lines with the answers the layout gives. Links are added
// first, then the graph is built, then it is queried, all in init. A second build is tried inside
// a coroutine so that its error comes back as a value instead of ending the script. At frame 5
// update fetches the graph again by name, searches it and quits.
const char *const PROGRAM = R"(
local function texts(list)
    local out = {}
    for i, v in ipairs(list) do out[i] = string.format('%g,%g', v.x, v.y) end
    return table.concat(out, ' ')
end
-- A road round the crate, both ways.
local function ring(g, crate)
    local c = crate:position()
    local corners = {Vector3(c.x - 100, c.y - 100, 0), Vector3(c.x + 100, c.y - 100, 0),
                     Vector3(c.x + 100, c.y + 100, 0), Vector3(c.x - 100, c.y + 100, 0)}
    for i = 1, 4 do g:add_link(corners[i], corners[i % 4 + 1], true) end
end

function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    local east = World:spawn_unit('crate', Vector3(300, 0, 50), Rotation())
    local west = World:spawn_unit('crate', Vector3(-200, 0, 50), Rotation())
    local g = Search:graph('roads')
    show('graph', class_of(g))
    ring(g, east)
    ring(g, west)
    g:add_link(Vector3(-100, -100, 0), Vector3(200, -100, 0), true)
    g:build()
    show('search', texts(g:search(Vector3(410, -110, 0), Vector3(-310, -110, 0))))
    show('neighbors', texts(g:neighbors(Vector3(390, 90, 0))))
    show('find_close', texts({g:find_close(Vector3(-90, 95, 0))}))
    show('find_sphere', texts(g:find_sphere(Vector3(300, 0, 0), 150)))
    show('second build', coroutine.resume(coroutine.create(function() g:build() end)))
end

frame = 0
function update()
    frame = frame + 1
    if frame == 5 then
        show('still running', #Search:graph('roads'):search(Vector3(200, 100, 0), Vector3(-300, 100, 0)))
        Application:quit()
    end
end
function render() end
)";

TEST(SearchGraphThroughTheServer, RoadsAroundCratesAreBuiltSearchedAndNotBuiltTwice)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // A path holds both end points besides the nodes: the last search counts 7, its start and end
    // plus five ring corners, although both ends lie on corners. The sphere of radius 150 takes
    // the whole east ring, whose corners are about 141 from its centre.
    vko_e2e::expect_in_order(
        run.out, {
                     "graph = SearchGraph, userdata: 0x9cdd5d38, true, add_link build find_close find_sphere "
                     "neighbors search\n",
                     "search = 410,-110 400,-100 200,-100 -100,-100 -300,-100 -310,-110\n",
                     "neighbors = 400,-100 200,100\n",
                     "find_close = -100,100\n",
                     "find_sphere = 200,-100 400,-100 400,100 200,100\n",
                     "second build = false, [string \"compiled/win32/data/main.luc\"]:50: "
                     "engine/application/source/unitsearch:514 !_built Cannot build search graph twice.\n",
                     "still running = 7\n",
                 });
    // The refused build is expected on the output stream only, printed from the result of
    // coroutine.resume.
    EXPECT_EQ(run.err.find("[SearchGraph]"), std::string::npos) << run.err;
}

} // namespace
