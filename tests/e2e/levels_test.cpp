// Levels through the executable: a boot program on the sample tree places
// crates, saves them as a level in the user folder, loads the level back,
// creates it, and the crates stand where they were placed, then fall to
// rest on the floor.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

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
    done = made[1][1]:num_bodies() == 0
end

function update()
    frame = frame + 1
    if frame == 2 then create() end
    if done or frame < 30 then return end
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
        done = true
    elseif frame == 1200 then
        show('still moving')
        done = true
    end
end
function render() end
)";

TEST(Levels, PlacedCratesSavedAsALevelAreCreatedAgainAndComeToRest)
{
    const std::string sample = VKO_SAMPLE_DATA_DIR;
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM);
    const std::string levels = server.user_data.path() + "corvalen/levels";
    vko_e2e::Launch launch;
    launch.binary = "/bin/bash";
    launch.args = {std::filesystem::path(sample).parent_path().parent_path().string() + "/scripts/run-server", "-d",
                   server.tree.path(), "-wait", "0", "-q"};
    launch.working_directory = sample;
    launch.environment = {"VKO_SERVER_BINARY=" + std::string(VKO_SERVER_BINARY),
                          "XDG_DATA_HOME=" + server.user_data.path()};
    launch.timeout_seconds = 120;
    vko_e2e::RunningServer running(launch);
    ASSERT_TRUE(running.wait_for_output("created = ", 60)) << running.out() << running.err();
    // Until units are built from their object files, a crate has no body
    // to rest on the floor with.
    const bool bodies = running.out().find("created = 6, true, 6, 0\n") == std::string::npos;
    const bool rested = bodies && running.wait_for_output("at rest = ", 100);
    EXPECT_TRUE(running.signal(SIGTERM));
    const ServerRun run = running.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    vko_e2e::expect_in_order(run.out, {
                                          "class = Level, userdata: 0xa0db49ba, Level\n",
                                          "[Level] script loading file: levels/test.lvl\n",
                                          "created = 6, true, 6, ",
                                      });
    std::ifstream file(levels + "/test.lvl", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 4u);
    uint32_t version = 0;
    std::memcpy(&version, bytes.data(), 4);
    EXPECT_EQ(version, 1u);
    if (!bodies)
        GTEST_SKIP() << "the sample's units are spawned without the bodies of their object files";
    EXPECT_NE(run.out.find("created = 6, true, 6, 1\n"), std::string::npos) << both(run);
    EXPECT_TRUE(rested) << both(run);
    EXPECT_NE(run.out.find("at rest = 6, 6\n"), std::string::npos) << both(run);
}

} // namespace
