// The search service through the server, on the sample tree whose crate
// files its placement object in the map "props": the classes of the
// service, its maps and their items; three spawned crates found nearest
// first, each item knowing its crate; a falling crate's item following it
// and re-filed where it lands; a deleted crate left out of the next find.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const CRATE_IN_A_MAP = R"(<dynamic_object>
    <vesko file="data\models\cube.vesko" orientation_object="root" materials="data\materials\crate.xml"/>
    <body name="crate" template="crate">
        <object name="root" collision_type="none"/>
        <object name="box" collision_type="box" hidden="true"/>
    </body>
    <map name="props">
        <object name="root"/>
    </map>
</dynamic_object>
)";

// Frames of 1/60 s; the second crate falls from 4 m and has landed by frame 120.
const char *const PROGRAM = R"(
crates = {}
local function crate_of(item)
    for k, crate in ipairs(crates) do
        if item:unit() == crate then return k end
    end
    return 'none'
end
local function found(at, radius)
    local out = {}
    for i, item in ipairs(Search:find('props', 'sphere', at, radius)) do out[i] = crate_of(item) end
    return table.concat(out, ' ')
end

function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    show('search', class_of(Search))
    show('map', class_of(Search:map('props')))
    crates[1] = World:spawn_unit('crate', Vector3(300, 0, 50), Rotation())
    crates[2] = World:spawn_unit('crate', Vector3(100, 0, 400), Rotation())
    crates[3] = World:spawn_unit('crate', Vector3(-200, 0, 50), Rotation())
    local items = Search:find('props', 'sphere', Vector3(0, 0, 0), 1000)
    show('item', class_of(items[1]))
    show('found', #items, found(Vector3(0, 0, 0), 1000))
    falling = items[3]
    show('falling from', falling:position().z, falling:get_object() ~= nil, falling:script_data())
end

frame = 0
function update()
    frame = frame + 1
    if frame == 15 then
        local z = falling:position().z
        show('falling', z < 399 and z > 100, math.abs(z - crates[2]:position().z) < 0.01)
    end
    if frame == 120 then
        local landed = crates[2]:position()
        show('landed', landed.z < 50, found(landed, 5), found(Vector3(100, 0, 400), 5))
        World:delete_unit(crates[1])
    end
    if frame == 122 then
        show('after the deletion', found(Vector3(0, 0, 0), 1000))
        Application:quit()
    end
end
function render() end
)";

TEST(SearchThroughTheServer, CratesAreFoundNearestFirstFollowedAndForgotten)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write("data/objects/units/sample/crate.xml", CRATE_IN_A_MAP);
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "search = ScriptSearch, userdata: 0xf2fd4145, true, cluster find graph "
                                          "map nav\n",
                                          "map = SearchMap, userdata: 0xb3566a1b, true, add add_object "
                                          "add_position find remove\n",
                                          "item = SearchMapObject, userdata: 0x708ecd0e, true, get_object "
                                          "position script_data unit\n",
                                          "found = 3, 3 1 2\n",
                                          "falling from = 400, true, nil\n",
                                          "falling = true, true\n",
                                          "landed = true, 2, \n",
                                          "after the deletion = 2 3\n",
                                      });
    EXPECT_EQ(run.err.find("[SearchMap]"), std::string::npos) << run.err;
}

} // namespace
