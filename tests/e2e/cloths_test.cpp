// Units whose object files hold a cloth: scripts reach the cloth through
// its unit; a cloth the reader refuses fails its unit's spawn with a line
// naming the cloth, and the server runs on. The flag hangs from its pole
// and flies downwind; the cloth manager finds it and casts rays at it.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The application data with the flag types of the cloth test tree.
void add_cloth_tree(const StartupTree &server)
{
    server.add_application_data();
    std::filesystem::copy(vko_e2e::test_data("cloth"), server.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
}

const char *const PROGRAM = R"(
function init()
    World:load('data/levels/none.xml')
    local flag = World:spawn_unit('flag', Vector3(), Rotation())
    local c = flag:cloth(0)
    show('cloth', c.type_name, c.type_id, Cloth.type_id)
    missing(Cloth, 'name unit min max center group_num_vertices group_vertex')
    show('cloths', flag:num_cloths(), flag:get_cloth_index('banner'), flag:get_cloth_index('none'), flag:cloth(1))
    show('banner', c:name(), c:unit() == flag)
    show('bounds', c:min().x < c:max().x and c:min().z < c:max().z) -- simulated from the spawn on
    show('top', c:group_num_vertices('top'))
    local ok, message = coroutine.resume(coroutine.create(function() return c:group_vertex('top', 0) end))
    show('outside the group', ok, message)
    show('bad flag', World:spawn_unit('bad_flag', Vector3(), Rotation()))
end
)";

TEST(Cloths, ScriptsReachAUnitsClothAndABadClothFailsOnlyItsSpawn)
{
    StartupTree server;
    add_cloth_tree(server);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS +
                                                 PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "cloth = Cloth, userdata: 0x6eb83882, userdata: 0x6eb83882\n",
                                          "Cloth lacks = 0, \n",
                                          "cloths = 1, 0, -1, nil\n",
                                          "banner = banner, true\n",
                                          "bounds = true\n",
                                          "top = 0\n",
                                          "outside the group = false, ",
                                          "bad flag = nil\n",
                                      });
    EXPECT_NE(run.err.find("[SceneModelLoader] Bad cloth banner in file units\\props\\bad_flag.xml: "
                           "[ClothDesc] Cloth banner needs a grid distance above 0"),
              std::string::npos)
        << run.err;
}

// The bad flag's grid at a solver's two billion passes a step: its spawn
// fails with the one line that names the file, the value and the bound, and
// the flag beside it flies as ever.
TEST(Cloths, SolverIterationsBeyondTheirBoundFailOnlyTheirSpawn)
{
    StartupTree server;
    server.add_application_data();
    std::filesystem::copy(vko_e2e::test_data("cloth"), server.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    std::string stiff = server.tree.read("data/objects/units/props/flag.xml");
    const std::string grid = "distance=\"10\"";
    stiff.replace(stiff.find(grid), grid.size(), grid + " solver_iterations=\"2000000000\"");
    server.tree.write("data/objects/units/props/stiff_flag.xml", stiff);
    server.tree.write("data/units/stiff_flag.xml", "<unit model=\"units\\props\\stiff_flag.xml\"/>");
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + R"(
function init()
    World:load('data/levels/none.xml')
    show('stiff flag', World:spawn_unit('stiff_flag', Vector3(), Rotation()))
    show('flag', World:spawn_unit('flag', Vector3(), Rotation()):num_cloths())
end
)" + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"stiff flag = nil\n", "flag = 1\n"});
    // The spawn's preload and its load each say it.
    EXPECT_NE(run.err.find("[SceneModelLoader] Bad cloth banner in file units\\props\\stiff_flag.xml: "
                           "[ClothDesc] Cloth banner has 2000000000 solver iterations, above its bound 128\n"),
              std::string::npos)
        << run.err;
}

const char *const FLYING = R"(
local frame, flag, c, start = 0, nil, nil, nil
function init()
    World:load('data/levels/none.xml')
    flag = World:spawn_unit('flag', Vector3(), Rotation())
    c = flag:cloth(0)
    missing(Cloth, 'raycast set_external_acceleration attach_vertex_to_position attach_to_body ' ..
        'attach_to_colliding_bodies attach_vertex attach_vertex_to_body detach_vertex detach_from_body ' ..
        'add_velocity_change_at_vertex add_velocity_change_at_pos add_radial_velocity_change tear_vertex ' ..
        'debug_draw attach_group detach_group add_velocity_change_to_group tear_group')
    missing(ClothManager, 'find_cloths raycast')
    show('manager', ClothManager.type_name, ClothManager.type_id)
    Wind:set_enabled(true)
    Wind:set_direction(0, 0, 1)
    Wind:set_speed_m_s(10, 0, 1)
    start = c:center()
end
function update()
    frame = frame + 1
    if frame % 30 == 0 then
        local at = c:center()
        local found = ClothManager:find_cloths(at - Vector3(1, 1, 1), at + Vector3(1, 1, 1))
        local hits = ClothManager:raycast(at - Vector3(0, 300, 0), at + Vector3(0, 300, 0))
        local first = hits[1]
        print(string.format('frame %d: centre %.1f %.1f %.1f, found %d, hit %s at %s', frame, at.x, at.y, at.z,
            #found, first and first.vertex or 'none', first and string.format('%.0f', first.distance) or 'none'))
        if frame == 120 then
            show('downwind', at.x - start.x > 5, #found, first ~= nil and first.cloth == c, first ~= nil and math.abs(first.distance - 300) < 1)
            Application:quit()
        end
    end
end
function render() end
)";

// Hung from the pole by its top row, the flag flies downwind along +x; the
// cloth manager finds it around its centre and a ray through the centre
// hits it.
TEST(Cloths, TheFlagFliesDownwindAndTheManagerFindsAndHitsIt)
{
    StartupTree server;
    add_cloth_tree(server);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + FLYING);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "Cloth lacks = 0, \n",
                                          "ClothManagerQuellan lacks = 0, \n",
                                          "manager = ClothManagerQuellan, userdata: 0xf8d4734d\n",
                                          "frame 30: centre ",
                                          "frame 120: centre ",
                                          "downwind = true, 1, true, true\n",
                                      });
}

// The level loaded again and again within one frame from a coroutine, the
// flag spawned anew each time: every old flag's cloth leaves its scene
// before the scene goes, so the manager finds only the last one, and the
// frames that delete the old models run clean. A flag deleted by a script
// takes its cloth out of the manager's finds at once.
const char *const RELOADING = R"(
local RELOADS = 20
local frame, flag, loads = 0, nil, 0
local function cloths_near(c)
    local at = c:center()
    return #ClothManager:find_cloths(at - Vector3(1000, 1000, 1000), at + Vector3(1000, 1000, 1000))
end
local function reload()
    for _ = 1, RELOADS do
        World:load('data/levels/sample.xml')
        flag = World:spawn_unit('flag', Vector3(), Rotation())
        loads = loads + 1
    end
end
function init() reload() end
function update()
    frame = frame + 1
    if frame == 1 then
        local first = flag
        show('reloaded', coroutine.resume(coroutine.create(reload)), loads, first:alive())
        show('cloth', flag:cloth(0):unit() == flag, cloths_near(flag:cloth(0)))
    elseif frame == 2 then
        local at = flag:cloth(0):center()
        World:delete_unit(flag)
        local found = ClothManager:find_cloths(at - Vector3(1000, 1000, 1000), at + Vector3(1000, 1000, 1000))
        show('deleted', #found, found[1] and found[1]:unit())
        flag = World:spawn_unit('flag', Vector3(), Rotation())
    elseif frame == 4 then
        show('frames', flag:alive(), cloths_near(flag:cloth(0)), flag:cloth(0):min().x < flag:cloth(0):max().x)
        Application:quit()
    end
end
function render() end
)";

// A banner of a unit that is awake when it spawns, hung from a bar by its
// top row through `attach group="top"`: it is found under its name and it
// thaws without being told to, so it swings on its bar; the top row stays
// at the bar, and the rest does not fall away.
const char *const BANNER = R"(
local frame, banner, c, start = 0, nil, nil, nil
function init()
    Application:set_fixed_timestep(1 / 60) -- 120 frames are two seconds however fast they run
    World:load('data/levels/none.xml')
    banner = World:spawn_unit('banner', Vector3(), Rotation())
    c = banner:cloth(0)
    show('by name', banner:get_object('banner') == c, banner:get_object('g_a') ~= c)
    start = c:center()
end
function update()
    frame = frame + 1
    if frame == 120 then
        local moved, top, bottom = (c:center() - start):length(), c:max().z, c:min().z
        show('thawed', moved > 5, string.format('%.1f', moved))
        show('held', math.abs(top - 210) < 5 and bottom > 50, string.format('%.1f %.1f', top, bottom))
        Application:quit()
    end
end
function render() end
)";

TEST(Cloths, ALevelLoadedAgainAndAgainInOneFrameLetsEveryOldClothGo)
{
    StartupTree server;
    add_cloth_tree(server);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + RELOADING);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "reloaded = true, 40, false\n",
                                          "cloth = true, 1\n",
                                          "deleted = 0, nil\n",
                                          "frames = true, 1, true\n",
                                      });
}

vko::testing::ModelFile banner_model()
{
    vko::testing::ModelFile file;
    const uint32_t root = file.node("root");
    file.mesh({.name = "g_a", .parent = root});
    file.mesh(vko::testing::box_mesh("bar", {-2, -2, 208}, {112, 2, 212}, root));
    return file;
}

TEST(Cloths, ABannerOfAnAwakeUnitThawsAndHangsByItsTopRow)
{
    StartupTree server;
    add_cloth_tree(server);
    server.tree.write("models/banner.vesko", banner_model().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + BANNER);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "by name = true, true\n",
                                          "thawed = true, ",
                                          "held = true, ",
                                      });
}

} // namespace
