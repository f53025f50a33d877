// Forces a script or the water gives once a frame act for the whole frame,
// however many physics steps it holds: at frames of one, two and three
// steps of 1/60 s a crate whose every frame cancels gravity hovers where it
// was let go, and a buoy (a crate the water takes for density 500) floats
// at one height in the pool, half under water.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The frame's length comes first. The first frame's force finds no game
// step yet (it is not applied), so the second frame stills the crate and
// takes its height; after 12 s of game time the crate's height, its
// furthest drift from that height, and the buoy's mean height over the
// last 4 s with its fraction under water.
const char *const PROGRAM = R"(
local crate, buoy, frame, start, still = nil, nil, 0, nil, nil
local drift, sum, count = 0, 0, 0
function init()
    World:load('data/levels/sample.xml')
    World:set_physics_timing(1 / 60, 4)
    Application:set_forced_timestep(FRAME)
    local pool = World:spawn_unit('pool', Vector3(0, 0, 0), Rotation())
    buoy = World:spawn_unit('buoy', Vector3(0, 0, 300), Rotation()):body('buoy')
    World:play_physic_effect('pool', pool)
    crate = World:spawn_unit('crate', Vector3(5000, 0, 300), Rotation()):body('crate')
end
function update(t, dt)
    frame = frame + 1
    crate:accelerate(Vector3(0, 0, 982))
    local z = crate:center_of_mass().z
    if frame == 2 then
        crate:set_velocity(Vector3(0, 0, 0))
        start, still = t, z
    end
    if start == nil then return end
    drift = math.max(drift, math.abs(z - still))
    if t - start > 8 then
        sum = sum + buoy:center_of_mass().z
        count = count + 1
    end
    if t - start > 12 then
        print(string.format('heights %.2f %.2f %.2f %.2f', z, drift, sum / count, buoy:in_water()))
        Application:quit()
    end
end
)";

struct Heights {
    float crate = 0, drift = 0, buoy = 0, in_water = 0;
};

bool read_heights(const std::string &out, Heights &h)
{
    const size_t at = out.find("heights ");
    return at != std::string::npos &&
           std::sscanf(out.c_str() + at, "heights %f %f %f %f", &h.crate, &h.drift, &h.buoy, &h.in_water) == 4;
}

TEST(FrameForces, ACrateHoversAndABuoyFloatsAtOneHeightWhateverStepsAFrameHolds)
{
    struct Case {
        const char *name;
        const char *frame;
    };
    const Case cases[] = {
        {"one step a frame", "1 / 60"},
        {"two steps a frame", "1 / 30"},
        {"three steps a frame", "1 / 20"},
    };
    Heights first;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartupTree server(nullptr);
        server.add_sample();
        std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/physiceffects_pool", server.tree.path(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        server.tree.write(vko_e2e::BOOT_PROGRAM, std::string("local FRAME = ") + c.frame + "\n" + PROGRAM +
                                                     vko_e2e::QUIT_AFTER_FIRST_FRAME);
        const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 180);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        Heights h;
        ASSERT_TRUE(read_heights(run.out, h)) << run.out << run.err;
        EXPECT_LT(h.drift, 1.0f) << "gravity cancelled on every step";
        EXPECT_NEAR(h.buoy, 200.0f, 10.0f) << "about the pool's level";
        EXPECT_GT(h.in_water, 0.3f);
        EXPECT_LT(h.in_water, 0.7f);
        if (&c == &cases[0]) {
            first = h;
            continue;
        }
        EXPECT_NEAR(h.crate, first.crate, 2.0f);
        EXPECT_NEAR(h.buoy, first.buoy, 2.0f) << "the frame's water force acts over the whole frame";
    }
}

} // namespace
