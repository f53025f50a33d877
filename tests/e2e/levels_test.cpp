// Levels through the executable: a boot program on the sample tree places
// crates, saves them as a level in the user folder, loads the level back,
// creates it, and the crates stand where they were placed, then fall to
// rest on the floor.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Checks that a level survives saving and loading, with a Lua program that does the work and a C++
// test that reads its answers. The program's init places and saves the crates and deletes them,
// its second frame creates them again from the file, and from frame 30 on it waits for them to
// rest. The globals places and made carry the first positions and the new crates between these
// steps. The test then checks the printed lines and the saved file's first bytes.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The crates stand at x from -500 to 500 in steps of 200, and at heights of 30, 40 and 20 in turn,
// so each has a fall ahead of it. Editor ids 501 to 506 and the index in the unit's data show that
// the order is kept too. The program gives up in frame 1200, which is 20 simulated seconds.
const char *const PROGRAM = R"(
local COUNT = 6
frame = 0

function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    floor = World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    show('class', Level.type_name, Level.type_id, Level.new().type_name)
    local level = Level.new()
    level:set_layer('crates')
    places = {}
    local placed = {}
    for i = 1, COUNT do
        local at = Vector3(i * 200 - 700, 0, 20 + (i % 3) * 10)
        local crate = World:spawn_unit('crate', at, Rotation(Vector3(0, 0, 1), i * 20))
        crate:set_editor_id(500 + i)
        level:add_unit(crate, {index = i})
        places[i] = crate:local_position()
        placed[i] = crate
    end
    level:add_data('count', COUNT)
    level:save('levels/test.lvl')
    level:destroy()
    for _, crate in ipairs(placed) do World:delete_unit(crate) end
end

-- A frame after the placed crates went, the level makes them again.
local function create()
    loaded = Level.load('levels/test.lvl')
    made = loaded:create()
    local same = #made == COUNT
    for i, m in ipairs(made) do
        same = same and (m[1]:local_position() - places[i]):length() < 0.001 and m[2].index == i
            and m[1]:editor_id() == 500 + i
    end
    show('created', #made, same, loaded:data('count'), made[1][1]:num_bodies())
end

function update()
    frame = frame + 1
    if frame == 2 then create() end
    if frame < 30 then return end
    local resting, found = true, 0
    for _, m in ipairs(made) do
        local body, z = m[1]:body(0), m[1]:body(0):position().z
        resting = resting and not m[1]:moving() and not body:active() and z > 0 and z < 6 -- the skin
    end
    if resting then
        -- The World holds them below where they were placed: a ray down
        -- from above each place hits its crate.
        for i, m in ipairs(made) do
            local p = places[i]
            local hit = World:raycast('ray', p + Vector3(0, 0, 500), p - Vector3(0, 0, 500))
            if hit ~= nil and hit.unit == m[1] then found = found + 1 end
        end
        show('at rest', #made, found)
        Application:quit()
    elseif frame == 1200 then
        show('still moving')
        Application:quit()
    end
end
function render() end
)";

TEST(Levels, PlacedCratesSavedAsALevelAreCreatedAgainAndComeToRest)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM);
    // A script error ends the run instead of waiting for a fix.
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    // The program also quits normally when the crates are still moving, so the exit code alone
    // does not prove rest; the 'at rest' line does.
    EXPECT_EQ(run.exit_code, 0) << both(run);
    vko_e2e::expect_in_order(run.out, {
                                          "class = Level, userdata: 0xa0db49ba, Level\n",
                                          "[Level] script loading file: levels/test.lvl\n",
                                          "created = 6, true, 6, 1\n",
                                          "at rest = 6, 6\n",
                                      });
    std::ifstream file(server.user_data.path() + "corvalen/levels/test.lvl", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that could not be opened also gives an empty string, so this stop covers both cases
    // before four bytes are copied.
    ASSERT_GE(bytes.size(), 4u);
    uint32_t version = 0;
    std::memcpy(&version, bytes.data(), 4);
    EXPECT_EQ(version, 1u);
}

} // namespace
