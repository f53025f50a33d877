// Culling through the executable: scripts reach it through units, levels
// and the World's octree. Crates spawned, hidden, deleted and a level loaded
// again keep the scene's entries in step, and a crate's box moved to a
// position that is not a number is left out of culling with one line per
// object, not a stop. The octree takes 2,000 crates, builds twice and goes
// with the level.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

size_t count(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

const char *const PROGRAM = R"(
frame = 0

function init()
    World:load('data/levels/sample.xml')
    crates = {}
    for i = 1, 200 do
        crates[i] = World:spawn_unit('crate', Vector3((i % 20) * 300, math.floor(i / 20) * 300, 200), Rotation())
    end
    for i = 1, 50 do crates[i]:set_visible(false) end
    for i = 51, 100 do World:delete_unit(crates[i]) end
    show('spawned', #crates, crates[1].type_name, crates[1].type_id)
end

function update()
    frame = frame + 1
    if frame == 2 then
        World:load('data/levels/sample.xml')
        crate = World:spawn_unit('crate', Vector3(0, 0, 200), Rotation())
        show('reloaded', crate.type_name)
    elseif frame == 3 then
        -- The crate's body places the unit; its look's box is placed by script.
        local nan = 0 / 0
        crate:get_object('g_box'):set_local_position(Vector3(nan, 0, 0))
    elseif frame == 8 then
        show('finished', frame)
        Application:quit()
    end
end
function render() end
)";

TEST(Culling, CratesHiddenDeletedReloadedAndMovedToNaNKeepTheFrameGoing)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << both(run);
    vko_e2e::expect_in_order(run.out, {
                                          "spawned = 200, Unit, userdata: 0x1b630b6f\n",
                                          "reloaded = Unit\n",
                                          "finished = 8\n",
                                      });
    const std::string log = run.out + run.err;
    // Each drawn object of the crate says it once, though every frame
    // after brings it a transform that is still not finite.
    const std::string line = "; entry left out until it is finite\n";
    EXPECT_EQ(count(log, "[CullingManager] Non-finite transform of g_box" + line), 1u) << both(run);
    EXPECT_EQ(count(log, "[CullingManager] Non-finite transform of "), count(log, line)) << both(run);
    // The sample tree has no sound configuration, and says so.
    const size_t sound = count(log, "ERR\t[DeviceInfo] No sound configuration found in database.");
    EXPECT_EQ(count(log, "ERR\t"), count(log, line) + sound) << "no other error line\n" << both(run);
}

const char *const OCTREE_PROGRAM = R"(
frame = 0

function init()
    World:load('data/levels/sample.xml')
    octree = World:culling_octree()
    show('class', class_of(octree))
    crates = {}
    for i = 1, 2000 do -- 20,000 units across
        local x = (i % 50) * 400 - 10000
        local y = math.floor(i / 50) * 500 - 10000
        crates[i] = World:spawn_unit('crate', Vector3(x, y, 200), Rotation())
        octree:add_unit(crates[i])
    end
    octree:build_tree()
    for i = 1, 2000, 2 do octree:add_unit(crates[i]) end
    octree:build_tree()
    -- Scripts have no pcall here: a coroutine catches the error.
    local ok, err = coroutine.resume(coroutine.create(function() octree:add_unit(42) end))
    show('add_unit(42)', ok, err)
    show('built', #crates)
end

function update()
    frame = frame + 1
    if frame == 2 then
        World:load('data/levels/sample.xml')
        show('reloaded', World:culling_octree() == octree)
        octree:build_tree()
    elseif frame == 4 then
        show('finished', frame)
        Application:quit()
    end
end
function render() end
)";

TEST(Culling, TheWorldsOctreeTakesCratesBuildsTwiceAndGoesWithTheLevel)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + OCTREE_PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 240);
    ASSERT_EQ(run.exit_code, 0) << both(run);
    vko_e2e::expect_in_order(run.out, {
                                          "class = CullingOctree, userdata: 0xb6a9d6fb, ",
                                          ", add_unit build_tree\n",
                                          "add_unit(42) = false, ",
                                          "CullingOctree:add_unit: argument 1 (number) is not a live Unit\n",
                                          "built = 2000\n",
                                          "reloaded = true\n",
                                          "finished = 4\n",
                                      });
    const std::string log = run.out + run.err;
    EXPECT_EQ(count(log, "Subscriber already in list!"), 0u) << both(run);
    EXPECT_EQ(count(log, "[CullingOctree]"), 0u) << both(run);
}

} // namespace
