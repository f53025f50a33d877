// The wind as a game's boot program meets it in the real server: the Wind
// and Deflection services with their classes, a gale set in init that
// answers its full speed a second later and carries a falling crate
// downwind, and disturbances that come and go by id.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Checks the wind services through two boot scripts, one that sets a gale and one that pauses the
// game. Each script reads the wind with wind_at, prints what it finds and quits by itself, and its
// test matches the lines in order. Both cap the frame rate at 60, so that a count of frames stands
// for a stretch of time: 60 frames last at least a second.
const char *const PROGRAM = R"(
local frame, kite, start = 0, nil, nil
function init()
    Application:cap_framerate(60) -- a second of gale, however fast the machine
    show('wind class', class_of(Wind))
    show('deflection class', class_of(Deflection))
    show('calm', Wind:enabled(), Wind:wind_at(Vector3()):length())
    World:load('data/levels/sample.xml')
    kite = World:spawn_unit('kite', Vector3(0, 0, 1000), Rotation())
    start = kite:position()
    Wind:set_enabled(true)
    Wind:set_speed_beaufort(12, 0, 1)
    local blast = Wind:add_explosion(Vector3(5000, 0, 0), Vector3(0, 500, 0), 200, 0, 0)
    local ray = Wind:add_ray(Vector3(0, 5000, 0), Vector3(0, 6000, 0), Vector3(0, 300, 0), 100, 0, 0)
    show('ids', blast, ray)
    show('blast at 100 cm', string.format('%.0f', Wind:wind_at(Vector3(5100, 0, 0)):length()))
    Wind:stop(blast)
    Wind:stop(ray)
    show('deflection answers', select('#', Deflection:add(kite, 1, 'x')) .. select('#', Deflection:set_position()))
end
function update()
    frame = frame + 1
    if frame == 60 then
        show('gale after 60 frames', string.format('%.0f', Wind:wind_at(Vector3()):length()))
        local moved = kite:position() - start
        show('kite downwind', moved.x > 10, math.abs(moved.y) < 1)
        Application:quit()
    end
end
function render() end
)";

TEST(Wind, AGaleSetInInitBlowsThroughTheServerAndCarriesABody)
{
    StartupTree server(nullptr);
    server.add_sample();
    // The copy comes after add_sample and overwrites, so the wind data wins wherever the sample
    // has a file of the same name. The boot program is written last for the same reason.
    std::filesystem::copy(vko_e2e::test_data("wind"), server.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The probe at x 5100 is 100 cm from the blast at x 5000 and reads 500, the length of the
    // vector (0, 500, 0) the blast was given. Each "#" select counts returned values, so two calls
    // that return nothing print 00. For the gale, the Beaufort formula gives 0.836 * 12^1.5 =
    // 34.75 m/s, or 3475 cm/s. The kite must drift along x while staying within 1 cm across.
    vko_e2e::expect_in_order(
        run.out, {
                     "wind class = Wind, userdata: 0x52258b9e, true, add_explosion add_ray enabled set_direction "
                     "set_enabled set_fluctuation set_propagation_speed_cm_s set_speed_beaufort set_speed_cm_s "
                     "set_speed_m_s set_tilt set_turbulence set_wind stop wind_at\n",
                     "deflection class = DeflectionManager, userdata: 0x2a46f84d, ",
                     "add remove set_g_distance set_max_g set_position\n",
                     "calm = false, 0\n",
                     "ids = 1, 2\n",
                     "blast at 100 cm = 500\n",
                     "deflection answers = 00\n",
                     "gale after 60 frames = 3475\n",
                     "kite downwind = true, true\n",
                 });
}

// A wind whose direction wanders every tenth of a second stands still
// through thirty paused frames and moves on in the first frame after.
const char *const PAUSED = R"(
local frames, paused, held, at_pause = 0, 0, true, nil
local function now()
    local w = Wind:wind_at(Vector3())
    return string.format('%.3f %.3f %.3f', w.x, w.y, w.z)
end
function init()
    Application:cap_framerate(60)
    Wind:set_enabled(true)
    Wind:set_speed_m_s(10, 0, 1)
    Wind:set_direction(0, 180, 0.1)
end
function update()
    frames = frames + 1
    if frames == 30 then
        at_pause = now()
        Application:set_pause(true)
    elseif frames == 31 then
        show('moves again', now() ~= at_pause)
        Application:quit()
    end
end
function paused_update()
    paused = paused + 1
    held = held and now() == at_pause
    if paused == 30 then
        show('held while paused', held)
        Application:set_pause(false)
    end
end
function render() end
)";

// The script takes at_pause in update just before it pauses, and paused_update compares the wind
// with it 30 times. One difference is enough to turn held false for good. The frames counter
// stands at 30 meanwhile, so frame 31 is the first update after the pause, and there the wind must
// already differ in the third decimal or above.
TEST(Wind, StandsStillWhileTheGameIsPaused)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PAUSED);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {}, {}, 120);
    // The script quits only in frame 31, so a pause that never ended would keep the run from
    // finishing normally.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"held while paused = true\n", "moves again = true\n"});
}

} // namespace
