// Vehicles through the server: a unit whose object file has a "vehicle"
// element spawns with its vehicle active; scripts reach the classes
// "Vehicle" and "VehicleInterface" through Unit:vehicle. On the sample
// floor the car drives off under gas, stops under its brakes and stands its
// wheel objects on the floor. A description that cannot make a vehicle
// fails the unit's build: the spawn answers nil and the log says why.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Drives a car on the sample floor and reads its behaviour from the server's output. The test
// writes the model, the object files and the physics settings. PROGRAM prints answers in init and
// then a line every 15 frames, which reports() turns into Report rows whose trend is checked. The
// forced timestep of 1/60 s fixes what the frame numbers mean: 90 frames are 1.5 s of gas, and the
// 150 up to the quit are 2.5 s of braking.
const char *const PROGRAM = R"(
local car, frame, last_ground = nil, 0, -1
function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    local floor = World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    car = World:spawn_unit('car', Vector3(0, 0, 60), Rotation())
    local v = car:vehicle()
    show('vehicle', v.type_name, v.type_id, Vehicle.type_name, Vehicle.type_id)
    show('interface', VehicleInterface.type_name, VehicleInterface.type_id, floor:vehicle())
    missing(Vehicle, 'turn gas brake handbrake gear_ratio rpm kmph mph reversing flight_time ground_time ' ..
                     'set_wheel_radius drive')
    show('standing', v:kmph(), v:mph(), v:rpm(), v:reversing(), v:flight_time())
    local ok, err = coroutine.resume(coroutine.create(function() v:set_wheel_radius(4, 40) end))
    show('wheel 4', ok, string.find(tostring(err), 'no wheel 4', 1, true) ~= nil)
    v:drive(1, 0, false, false)
    show('wreck', World:spawn_unit('wreck', Vector3(1000, 0, 100), Rotation()))
    v:gas(1)
end
function update()
    frame = frame + 1
    local v = car:vehicle()
    if frame == 90 then
        v:gas(0)
        v:brake(1)
    end
    if frame % 15 == 0 then
        local z = car:get_object('wheel_fl'):position().z
        print(string.format('frame %d kmph %.2f reversing %s ground %s wheel %.0f', frame, v:kmph(),
                            tostring(v:reversing()), tostring(v:ground_time() > last_ground), z))
        last_ground = v:ground_time()
    end
    if frame == 240 then Application:quit() end
end
function render() end
)";

// Both object files name the body template "car", so it has to exist here. The hull of CAR
// measures 2 by 4 by 0.5 m, or 4 cubic metres; at density 100 that comes to 400, the same number
// as the mass given for its chassis.
const char *const PHYSICS = R"(<physics_settings>
    <material name="wood" density="600"/>
    <material name="shell" density="100"/>
    <body_templates>
        <template name="static" fixed="true"/>
        <template name="car" material="shell"/>
    </body_templates>
</physics_settings>)";

// A hull of 2 m by 4 m by 0.5 m about its placement, wheels at its corners.
const char *const CAR = R"(<dynamic_object>
    <vesko file="data\models\car.vesko" orientation_object="root"/>
    <body name="hull" template="car">
        <object name="root" collision_type="none"/>
        <object name="hull" collision_type="box"/>
    </body>
    <object name="wheel_fl"/><object name="wheel_fr"/><object name="wheel_rl"/><object name="wheel_rr"/>
    <vehicle name="car">
        <chassis body="hull" mass="400"/>
        <engine torque="100"/>
        <wheels>
            <wheel object="wheel_fl" hardpoint="-80 150 0" braking_torque="400"/>
            <wheel object="wheel_fr" hardpoint="80 150 0" braking_torque="400"/>
            <wheel object="wheel_rl" hardpoint="-80 -150 0" braking_torque="400" is_steering="false"/>
            <wheel object="wheel_rr" hardpoint="80 -150 0" braking_torque="400" is_steering="false"/>
        </wheels>
    </vehicle>
</dynamic_object>)";

// The body is there, but the chassis does not name it, and this is what the log is expected to
// complain about. Adding a body attribute to the chassis would take that failure away.
const char *const WRECK = R"(<dynamic_object>
    <vesko file="data\models\car.vesko" orientation_object="root"/>
    <object name="root"/>
    <body name="hull" template="car"><object name="hull" collision_type="box"/></body>
    <vehicle><chassis mass="5"/></vehicle>
</dynamic_object>)";

// Builds the model both object files use, in centimetres: the box from -100 to 100, -200 to 200
// and -25 to 25 is the 2 by 4 by 0.5 m hull. The wheel nodes sit at the same points as the
// hardpoints in CAR, and their names must match its object elements and the 'wheel_fl' the script
// asks for. The root comes first because the other nodes take its index as their parent.
std::string car_model()
{
    vko::testing::ModelFile file("m");
    const uint32_t root = file.node("root");
    file.mesh(vko::testing::box_mesh("hull", {-100, -200, -25}, {100, 200, 25}, root));
    file.node("wheel_fl", root, {-80, 150, 0});
    file.node("wheel_fr", root, {80, 150, 0});
    file.node("wheel_rl", root, {-80, -150, 0});
    file.node("wheel_rr", root, {80, -150, 0});
    return file.bytes();
}

// One printed report line. The two flags stay as the text "true" or "false" that the script
// writes, and wheel is an int because the script rounds the height to a whole number.
struct Report {
    int frame;
    float kmph;
    std::string reversing, ground;
    int wheel;
};

std::vector<Report> reports(const std::string &out)
{
    std::vector<Report> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("frame "); // after the channel's name
        if (at == std::string::npos)
            continue;
        Report r{};
        // Seven characters and the terminating zero fill these buffers exactly, so the widths in
        // the sscanf format must change along with the sizes.
        char reversing[8] = {}, ground[8] = {};
        if (std::sscanf(line.c_str() + at, "frame %d kmph %f reversing %7s ground %7s wheel %d", &r.frame, &r.kmph,
                        reversing, ground, &r.wheel) == 5) {
            r.reversing = reversing;
            r.ground = ground;
            found.push_back(r);
        }
    }
    return found;
}

TEST(Vehicles, ACarDrivesOffBrakesToAStopAndStandsOnItsWheels)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write("data/settings/physics.xml", PHYSICS);
    server.tree.write("data/models/car.vesko", car_model());
    server.tree.write("data/units/car.xml", R"(<unit model="units\test\car.xml"/>)");
    server.tree.write("data/objects/units/test/car.xml", CAR);
    server.tree.write("data/units/wreck.xml", R"(<unit model="units\test\wreck.xml"/>)");
    server.tree.write("data/objects/units/test/wreck.xml", WRECK);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    const std::string all = "stdout:\n" + run.out + "\nstderr:\n" + run.err;
    ASSERT_EQ(run.exit_code, 0) << all;
    // The four wheels count from 0, so wheel 4 does not exist and set_wheel_radius raises an
    // error. The script calls it inside a coroutine, which turns the error into false and a
    // message instead of ending init.
    vko_e2e::expect_in_order(run.out, {
                                          "vehicle = Vehicle, userdata: 0xd6af9c1e, Vehicle, userdata: 0xd6af9c1e\n",
                                          "interface = VehicleInterface, userdata: 0x7654ea0, nil\n",
                                          "Vehicle lacks = 0, \n",
                                          "standing = 0, 0, 0, false, 0\n",
                                          "wheel 4 = false, true\n",
                                          "wreck = nil\n",
                                      });
    for (const char *logged : {"Vehicle::drive is deprecated", "[XML] Required parameter body is missing from node chassis",
                               "[Vehicle] Could not find chassis body.", "units/test/wreck.xml"})
        EXPECT_NE(all.find(logged), std::string::npos) << logged << "\n" << all;

    const std::vector<Report> seen = reports(run.out);
    // 240 frames with a report every 15 give 16 rows, row i being frame 15 * (i + 1). The
    // assertion also guards the fixed index and the back() further down.
    ASSERT_EQ(seen.size(), 16u) << all;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].frame);
        EXPECT_EQ(seen[i].reversing, "false");
        // The script prints true when ground_time has grown since the report before. Its starting
        // value of -1 lets the first report pass even at a ground time of 0.
        EXPECT_EQ(seen[i].ground, "true") << "on the ground all along";
        // Its radius above the floor, as closely as the ray finds the floor's slab.
        EXPECT_NEAR(seen[i].wheel, 40, 4);
        // Compares frame 30 with 15 and so on up to 90 with 75. The first row has no predecessor.
        if (seen[i].frame <= 90 && i > 0) {
            EXPECT_GT(seen[i].kmph, seen[i - 1].kmph) << "gas";
        }
        // The brakes go on in frame 90, and the first pair compared is 120 with 105. Once the car
        // is down to 0.5 km/h or less it counts as nearly standing, and its speed need not fall
        // further.
        if (seen[i].frame > 105 && seen[i - 1].kmph > 0.5f) {
            EXPECT_LT(seen[i].kmph, seen[i - 1].kmph) << "brakes";
        }
    }
    // Row 5 is frame 90, the end of the stretch under gas.
    EXPECT_GT(seen[5].kmph, 10.0f) << all;
    EXPECT_LT(seen.back().kmph, 0.05f) << all;
}

} // namespace
