// Physics effects through the server: the World loads the "p_" files of its
// effects directory as it is made (their faults logged at start), and a
// boot program reaches the World's physic_effect methods, plays an effect
// on a crate of the sample level and stops it; a blast played on a bomb
// throws the crates in its sphere away from it and no other; a pool's water
// floats a buoy at its level and tells the effect's function when it enters;
// a force field lives out its duration.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const PROGRAM = R"(
function init()
    show('world', World.type_name, World.type_id)
    missing(World, 'play_physic_effect stop_physic_effect is_playing_physic_effect in_physic_effect ' ..
                   'set_physic_effect_parameter physic_effect_command set_physic_effect_point_of_culling ' ..
                   'unset_physic_effect_point_of_culling physic_effect_point_of_culling')
    World:load('data/levels/sample.xml')
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    local crate = World:spawn_unit('crate', Vector3(0, 0, 300), Rotation())
    local id = World:play_physic_effect('blast', crate, function() end, 7)
    show('blast', id)
    show('nothing', World:play_physic_effect('nothing', crate))
    show('playing', World:is_playing_physic_effect(id), World:is_playing_physic_effect('blast'),
         World:is_playing_physic_effect(crate), World:is_playing_physic_effect(crate, 'fall'))
    World:set_physic_effect_parameter(id, 0, 1)
    local p = World:physic_effect_point_of_culling()
    show('culling', p.x, p.y, p.z)
    World:stop_physic_effect(id)
    show('stopped', World:is_playing_physic_effect(id), World:is_playing_physic_effect(crate))
    local refused = coroutine.create(function() World:stop_physic_effect(crate) end)
    local ran, message = coroutine.resume(refused)
    show('refused', ran, string.find(message, 'The effect is named by an id or a name', 1, true) ~= nil)
end
)";

TEST(PhysicEffects, TheWorldLoadsTheEffectFilesAndScriptsPlayAndStopThem)
{
    StartupTree server(nullptr);
    server.add_sample();
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/physiceffects", server.tree.path(),
                          std::filesystem::copy_options::recursive);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS +
                                                 PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.err, {
                                          "[PhysicEffect] Duplicate action name in data/effects/p_test.xml: shove",
                                          "[PhysicEffect] Duplicate shape name in data/effects/p_test.xml: ball",
                                          "[PhysicEffect] Unknown shape: water_shape",
                                          "[PhysicEffectManager] Unknown tag gust",
                                          "[PhysicEffectManager] Unknown tag breeze",
                                          "[PhysicEffectManager] Cannot find shape hole",
                                          "[PhysicEffect] Duplicate effect name fall",
                                          "[PhysicEffectManager] Cannot find effect nothing",
                                          "[PhysicEffectManager] Parameter number 0 is outside 1 to 5",
                                      });
    vko_e2e::expect_in_order(run.out, {
                                          "world = World, userdata: 0xf5a7924e\n",
                                          "World lacks = 0, \n",
                                          "blast = 1\n",
                                          "nothing = -1\n",
                                          "playing = true, true, true, false\n",
                                          "culling = 0, 0, 0\n",
                                          "stopped = false, false\n",
                                          "refused = false, true\n",
                                      });
}

// Crates settle on the floor and sleep, then a one-shot push over a 3 m sphere goes
// off at the bomb: once it has landed the crates at 1.5 m fly outward along x,
// the one at 10 m and the bomb itself are still.
const char *const BLAST = R"(
local crates, bomb = {}, nil
local frame, blast_frame = 0, nil
function init()
    World:load('data/levels/sample.xml')
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    for i, x in ipairs({150, -150, 1000}) do
        crates[i] = World:spawn_unit('crate', Vector3(x, 0, 20), Rotation())
    end
    bomb = World:spawn_unit('bomb', Vector3(0, 0, 20), Rotation())
end
function update()
    frame = frame + 1
    local resting = not bomb:moving()
    for _, crate in ipairs(crates) do resting = resting and not crate:moving() end
    if blast_frame == nil and resting then
        show('played', World:play_physic_effect('blast', bomb))
        blast_frame = frame
    elseif blast_frame ~= nil then
        local left, right, far = crates[1]:velocity(), crates[2]:velocity(), crates[3]:velocity()
        if left:length() < 20 and frame < blast_frame + 60 then return end -- the push lands with a physics step
        show('inside', left.x > 20, right.x < -20)
        show('still', far:length() < 1, bomb:velocity():length() < 1)
        Application:quit()
    end
end
)";

// The sample tree with the data tree over it, running the boot program.
ServerRun run_over_sample(const char *data, const char *program)
{
    StartupTree server(nullptr);
    server.add_sample();
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/" + data, server.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + program + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    return server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
}

TEST(PhysicEffects, ABlastOnABombThrowsTheCratesInItsSphereAway)
{
    const ServerRun run = run_over_sample("physiceffects_blast", BLAST);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"played = 1\n", "inside = true, true\n", "still = true, true\n"});
}

// A buoy (a crate the water takes for density 500) dropped into a pool of
// level 200 enters once, with its body, and bobs ever less about the level
// with about half of it under water.
const char *const POOL = R"(
local buoy, body, frame, start = nil, nil, 0, nil
function init()
    World:load('data/levels/sample.xml')
    local pool = World:spawn_unit('pool', Vector3(0, 0, 0), Rotation())
    buoy = World:spawn_unit('buoy', Vector3(0, 0, 300), Rotation())
    body = buoy:body('buoy')
    missing(buoy, 'water_depth')
    show('pool', World:play_physic_effect('pool', pool, function(event, object, fraction, position, normal, level)
        show('event', event, object.type_name, object == body, level)
    end))
end
function update(t, dt)
    frame = frame + 1
    start = start or t
    local centre = body:center_of_mass()
    if frame % 30 == 0 then show('buoy', string.format('%.0f', centre.z)) end
    if t - start > 12 then -- seconds of game time: it falls 1 m and settles within 10
        show('settled', math.abs(centre.z - 200) < 10, body:in_water() > 0.3 and body:in_water() < 0.7,
             buoy:water_depth())
        Application:quit()
    end
end
)";

// A force field through the server with the fluids on: it is made, lasts
// its half second and is released. The field's groups mask meets what
// belongs to mask group 8 or collides with group 9; the data's collision
// classes take groups from 10 on, so the crate resting inside is left alone.
const char *const FIELD = R"(
local crate, id, seen = nil, nil, false
function init()
    World:load('data/levels/sample.xml')
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    crate = World:spawn_unit('crate', Vector3(100, 0, 20), Rotation())
end
function update()
    if id == nil then
        if crate:moving() then return end
        id = World:play_physic_effect('gust', Vector3(0, 0, 0))
        show('played', id)
    elseif World:is_playing_physic_effect(id) then
        seen = true
    else
        show('ended', seen, not World:is_playing_physic_effect(id), crate:velocity():length() < 1)
        Application:quit()
    end
end
)";

TEST(PhysicEffects, APoolFloatsABuoyAtItsLevel)
{
    StartupTree server(nullptr);
    server.add_sample();
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/physiceffects_pool", server.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + POOL + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"Unit lacks = 0, \n", "pool = 1\n", "event = enter, Body, true, 200\n",
                                       "buoy = ", "settled = true, true, 0\n"});
    EXPECT_EQ(run.out.find("event = exit"), std::string::npos) << run.out;
}

TEST(PhysicEffects, AForceFieldLastsItsDurationAndLeavesTheCratesItsMaskDoesNotMeet)
{
    const ServerRun run = run_over_sample("physiceffects_field", FIELD);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"played = 1\n", "ended = true, true, true\n"});
    EXPECT_EQ(run.err.find("forcefield"), std::string::npos) << run.err;
}

} // namespace
