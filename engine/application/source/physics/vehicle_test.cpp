/*
 * Runs vko::Vehicle in a small physics world with one hull and checks what it logs, raises, writes
 * to its actor and wheel shapes, and does to the hull's motion. A test builds a vehicle from XML
 * with make() and activates it so that the wheel shapes exist. It then either calls drive_update()
 * and update_wheels() and reads the shapes back, or runs whole frames. The client reader, the
 * debug switch and the physics queue's direct mode outlast a vehicle, so a test that changes one
 * has to put it back.
 */
#include "physics/vehicle.h"

#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "platform/physx/actor.h"
#include "veskox/config/node.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"
#include "tests/support/channelcapture.h"
#include "tests/support/vehicleworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ps3_name_collision::Body;
using vko::idstring;
using vko::Vector3;
using vko::Vehicle;
namespace px = vko::px;

constexpr float STEP = vko::testing::VehicleWorld::STEP;
// Suspension length plus radius over suspension length, about 2.142857: the default spring of 2100
// reaches the shape as 4500.
constexpr float SCALE = (35.0f + 40.0f) / 35.0f; // the default suspension's
const char *const CAR = vko::testing::FOUR_WHEELS;

// A hull standing 55 cm above the floor, its wheel objects named as in CAR.
class VehicleTest : public ::testing::Test {
protected:
    // The member order matters: add_hull() runs while parts is initialised, and the three members
    // after it point into world.hulls.back(), the hull just added.
    VehicleTest()
        : parts(world.add_hull({0.0f, 0.0f, 55.0f})), hull(world.hulls.back().body.get()),
          hull_object(world.hulls.back().object), wheel_objects(world.hulls.back().wheels), scene(world.scene)
    {
    }
    ~VehicleTest() override
    {
        // The vehicle goes while its world and the reader it ran with are still there. The reader
        // is static, so one left set would reach the next test.
        vehicle.reset();
        Vehicle::set_client_reader(nullptr);
    }

    // The new vehicle is built before the assignment destroys the old one, and a create() that
    // raises leaves the old one in place. A reference returned earlier dangles after the next
    // successful make() or a vehicle.reset().
    Vehicle &make(const std::string &xml)
    {
        vehicle = Vehicle::create(*vko::testing::vehicle_info(xml), parts);
        return *vehicle;
    }
    Vehicle &active_car()
    {
        make(CAR).activate();
        return *vehicle;
    }
    // Only for an active vehicle: at() catches a wheel number out of range, but the shape pointer
    // is null before activation and after deactivation.
    px::Shape &shape(size_t i) const { return *vehicle->wheels().at(i).shape.get(); }
    // The vehicle updates before the world steps, so each update works on the state the previous
    // step left.
    void frame()
    {
        vehicle->update(STEP);
        world.step();
    }
    // Takes 60 frames to the second and cuts off fractions, so 0.25 runs 15 frames.
    void seconds(float s)
    {
        for (int i = 0; i < int(s * 60.0f); ++i)
            frame();
    }

    vko::testing::VehicleWorld world;
    vko::testing::VehicleParts &parts;
    Body *hull;
    vko::Object3D &hull_object;
    std::deque<vko::Object3D> &wheel_objects;
    vko::PhysicsScene &scene;
    std::unique_ptr<Vehicle> vehicle;
};

// Its id differs from VehicleInfo::TYPE_ID, which is what makes create() raise on it below.
struct OtherInfo : vko::VehicleInfoInterface {
    uint32_t type_id() const override { return 0x12345678; }
};

TEST_F(VehicleTest, CreationFindsItsPartsOrRaises)
{
    vko::testing::ChannelCapture err(vko::ERR);
    Vehicle &car = make("<vehicle><chassis body='hull'/><wheels><wheel object='fl'/><wheel object='hub'/>"
                        "<wheel/></wheels></vehicle>");
    // The match is exact: the unknown name "hub" logs one line and the wheel that names no object
    // logs nothing. Both end with a null object, and neither stops the creation.
    EXPECT_EQ(err.text(), "[Vehicle] Could not find wheel object hub\n");
    ASSERT_EQ(car.wheels().size(), 3u);
    EXPECT_EQ(car.wheels()[0].object, &wheel_objects[0]);
    EXPECT_EQ(car.wheels()[1].object, nullptr);
    EXPECT_EQ(car.wheels()[2].object, nullptr);
    EXPECT_EQ(car.name(), idstring("Vehicle"));
    EXPECT_FALSE(car.active());
    // The ground time starts high and the flight time at 0, so a new vehicle reads as having stood
    // on the ground for long.
    EXPECT_FLOAT_EQ(car.ground_time(), 100000.0f);
    EXPECT_FLOAT_EQ(car.flight_time(), 0.0f);
    EXPECT_TRUE(car.is_kind_of(Vehicle::TYPE_ID));
    EXPECT_TRUE(car.is_kind_of(vko::VehicleInterface::TYPE_ID));
    EXPECT_TRUE(car.is_a(vko::VehicleInterface::TYPE_ID));

    std::vector<vko::Animatable *> before, after;
    // The order of the list counts here, the dummy before the hull object. Of the wheels, only the
    // one that found its object is a dependent; null objects add no entry.
    car.add_dependencies(before);
    EXPECT_EQ(before, (std::vector<vko::Animatable *>{vko::PhysicsDummyAnimatable::instance(), &hull_object}));
    car.add_dependents(after);
    EXPECT_EQ(after, (std::vector<vko::Animatable *>{&wheel_objects[0]}));

    // Each error has to carry the text of the check that failed and a path containing
    // "physics/vehicle".
    const struct {
        const char *name;
        std::function<void()> create;
        const char *text;
    } failures[] = {
        {"not a vehicle description", [&] { Vehicle::create(OtherInfo(), parts); },
         "(unsigned int)info.type_id() == VehicleInfo::TYPE_ID"},
        {"no chassis body", [&] { make("<vehicle><chassis body='keel'/></vehicle>"); },
         "[Vehicle] Could not find chassis body."},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        try {
            f.create();
            ADD_FAILURE() << "no error";
        } catch (const vko::ErrorWithCStack &error) {
            EXPECT_NE(std::string(error.what()).find("physics/vehicle"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(f.text), std::string::npos) << error.what();
        }
    }
}

// One wheel's shape as the description makes it.
TEST_F(VehicleTest, WheelShapesFollowTheDescription)
{
    // Ten wheels fill MAX_WHEELS, so shape(9) takes the last entry of the name table. The first
    // wheel is the only one with attributes and the one whose numbers are checked.
    make("<vehicle><chassis body='hull'/><wheels><wheel hardpoint='10 20 30' suspension_target='10' "
         "mass='10'/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/></wheels></vehicle>")
        .activate();
    const px::WheelShapeDesc &w = static_cast<const px::WheelShapeDesc &>(shape(0).desc());
    EXPECT_STREQ(shape(0).name(), "wheel 1");
    EXPECT_STREQ(shape(9).name(), "wheel 10");
    // The default suspension points straight down, which puts the shape's y along the chassis's z
    // and its z along the chassis's y. The hardpoint is written in cm and arrives in metres.
    EXPECT_EQ(w.local_pose.M.row[0], (px::Vec3{-1, 0, 0}));
    EXPECT_EQ(w.local_pose.M.row[1], (px::Vec3{0, 0, 1}));
    EXPECT_EQ(w.local_pose.M.row[2], (px::Vec3{0, 1, 0}));
    EXPECT_NEAR(w.local_pose.t.x, 0.1f, 1e-6f);
    EXPECT_NEAR(w.local_pose.t.y, 0.2f, 1e-6f);
    EXPECT_NEAR(w.local_pose.t.z, 0.3f, 1e-6f);
    EXPECT_EQ(w.group, 0);
    EXPECT_EQ(w.groups_mask, (px::GroupsMask{16, 0, 0, 0}));
    const px::Material &material = *scene.scene().material_from_index(w.material_index);
    EXPECT_EQ(material.dynamic_friction(), 0.0f);
    EXPECT_EQ(material.static_friction(), 0.0f);
    EXPECT_EQ(material.restitution(), 0.0f);
    EXPECT_EQ(material.desc().flags, uint32_t(px::MATERIAL_DISABLE_FRICTION));
    EXPECT_FLOAT_EQ(w.radius, 0.4f);
    EXPECT_FLOAT_EQ(w.suspension_travel, 0.35f);
    EXPECT_FLOAT_EQ(w.suspension_spring, 2100.0f * SCALE);
    EXPECT_FLOAT_EQ(w.suspension_damper, 500.0f * SCALE);
    // 10 cm times 75/35 is about 21.4 cm, or 0.214 m. The travel is not scaled and stays at 0.35.
    EXPECT_FLOAT_EQ(w.suspension_target_value, 10.0f * SCALE * 0.01f);
    // Whole functions are compared, so apart from the stiffness each value has to be the one a
    // default TireFunctionDesc has.
    px::TireFunctionDesc tire;
    tire.stiffness_factor = 1000000.0f;
    EXPECT_EQ(w.longitudal_tire_force_function, tire);
    EXPECT_EQ(w.lateral_tire_force_function, tire);
    EXPECT_FLOAT_EQ(w.inverse_wheel_mass, 0.1f);
    EXPECT_EQ(w.wheel_flags, 5u);
    EXPECT_EQ(w.motor_torque, 0.0f);
    EXPECT_EQ(w.brake_torque, 0.0f);
    EXPECT_EQ(w.steer_angle, 0.0f);
    // No update has run yet, so this is the starting value: suspension length plus radius, 35 + 40
    // = 75 cm.
    EXPECT_FLOAT_EQ(vehicle->wheels()[0].contact_distance, 75.0f);
}

TEST_F(VehicleTest, ActivationChangesTheChassisAndDeactivationUndoesIt)
{
    px::Actor &actor = *hull->actor();
    const px::Vec3 center = actor.c_mass_local_pose().t;
    const px::Vec3 inertia = actor.mass_space_inertia_tensor();
    // The offset is in cm and the actor's pose in metres, so 10 and -20 become 0.1 and -0.2. With
    // two wheels the actor has 3 shapes, one of them its own.
    Vehicle &car = make("<vehicle><chassis body='hull' mass='900' center_of_mass_offset='0 10 -20' "
                        "inertia_multiplier='2 3 0.5'/><wheels><wheel/><wheel/></wheels></vehicle>");
    EXPECT_FLOAT_EQ(car.rpm(), 0.0f);
    car.activate();
    EXPECT_TRUE(car.active());
    EXPECT_FLOAT_EQ(actor.mass(), 900.0f);
    EXPECT_NEAR(actor.c_mass_local_pose().t.y, center.y + 0.1f, 1e-5f);
    EXPECT_NEAR(actor.c_mass_local_pose().t.z, center.z - 0.2f, 1e-5f);
    const px::Vec3 raised = actor.mass_space_inertia_tensor();
    EXPECT_NEAR(raised.y / inertia.y, 3.0f, 1e-4f);
    EXPECT_EQ(actor.shape_count(), 3u);
    car.set_active(true);
    EXPECT_EQ(actor.shape_count(), 3u) << "the state it has changes nothing";

    car.set_active(false);
    EXPECT_FALSE(car.active());
    EXPECT_EQ(actor.shape_count(), 1u);
    EXPECT_EQ(car.wheels()[0].shape.get(), nullptr);
    EXPECT_FLOAT_EQ(actor.mass(), 900.0f) << "the mass set stays";
    const px::Vec3 back = actor.c_mass_local_pose().t;
    const px::Vec3 undone = actor.mass_space_inertia_tensor();
    EXPECT_NEAR(back.x, center.x, 1e-5f);
    EXPECT_NEAR(back.y, center.y, 1e-5f);
    EXPECT_NEAR(back.z, center.z, 1e-5f);
    // Deactivation divides by the multipliers 2, 3 and 0.5, so against the raised tensor the
    // ratios are 1/2, 1/3 and 2.
    EXPECT_NEAR(undone.x / raised.x, 0.5f, 1e-5f);
    EXPECT_NEAR(undone.y / raised.y, 1.0f / 3.0f, 1e-5f);
    EXPECT_NEAR(undone.z / raised.z, 2.0f, 1e-5f);
    // Switching off twice must not take the hull's own shape away.
    car.set_active(false);
    EXPECT_EQ(actor.shape_count(), 1u);
    EXPECT_FLOAT_EQ(car.rpm(), 0.0f);
    EXPECT_FALSE(car.reversing());
}

TEST_F(VehicleTest, ActivationWithoutAnActorRaisesAndStaysOff)
{
    Vehicle &car = make(CAR);
    // This leaves the hull without an actor, the state in which both speeds read 0 and activation
    // is refused.
    hull->update_enabled(Body::OWN_BIT, false, false);
    ASSERT_EQ(hull->actor(), nullptr);
    EXPECT_FLOAT_EQ(car.kmph(), 0.0f);
    EXPECT_FLOAT_EQ(car.mph(), 0.0f);
    try {
        car.activate();
        ADD_FAILURE() << "no error";
    } catch (const vko::ErrorWithCStack &error) {
        EXPECT_NE(std::string(error.what()).find("_body->enabled()"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(car.active());
    // activate() raises, but set_active() writes the same failure to the error channel and
    // returns, so the capture starts here.
    vko::testing::ChannelCapture err(vko::ERR);
    car.set_active(true);
    EXPECT_NE(err.text().find("_body->enabled()"), std::string::npos) << "switched with its model: logged";
    EXPECT_FALSE(car.active());
    // Ground time runs on while the vehicle is off. Floats near 100000 are 1/128 apart, so the
    // added half second is not lost in rounding.
    car.update(0.5f);
    EXPECT_FLOAT_EQ(car.flight_time(), 0.0f);
    EXPECT_FLOAT_EQ(car.ground_time(), 100000.5f);
}

TEST_F(VehicleTest, WheelRadiusChangesTheDescriptionAndAnActiveShape)
{
    Vehicle &car = make(CAR);
    car.set_wheel_radius(1, 30.0f);
    EXPECT_FLOAT_EQ(car.info().wheels[1].radius, 30.0f);
    EXPECT_EQ(car.wheels()[1].shape.get(), nullptr);
    car.activate();
    EXPECT_FLOAT_EQ(shape(1).radius(), 0.3f) << "taken at the activation";
    car.set_wheel_radius(1, 45.0f);
    EXPECT_FLOAT_EQ(shape(1).radius(), 0.45f) << "at once";
    // Four wheels make 0 to 3 the valid indices, and a radius has to be above 0, which NaN is not.
    // A refused call leaves the description alone, so wheel 0 still has its 40 cm afterwards.
    const struct {
        int index;
        float radius;
    } refused[] = {{-1, 30.0f}, {4, 30.0f}, {0, 0.0f}, {0, -5.0f}, {0, std::nanf("")}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.index);
        EXPECT_THROW(car.set_wheel_radius(r.index, r.radius), vko::ArgumentError);
    }
    EXPECT_FLOAT_EQ(car.info().wheels[0].radius, 40.0f);
}

// The commands of one drive step, read back from the wheel shapes.
TEST_F(VehicleTest, DriveTurnsInputsIntoWheelCommands)
{
    struct Case {
        const char *name;
        const char *xml;
        float gas, gear, brake, handbrake, turn, engine_rpm;
        float motor[2], brake_torque[2], steer[2];
    };
    // Wheel 0 has the defaults, while wheel 1 neither steers nor takes the handbrake, so one step
    // shows both kinds side by side. The %s takes a further element such as the steering.
    const char *two = "<vehicle><chassis body='hull'/><wheels><wheel/><wheel is_steering='false' handbrake='0'/>"
                      "</wheels>%s</vehicle>";
    // Case holds bare pointers, so the static vector keeps the built texts alive for the loop.
    auto with = [two](const char *extra) {
        static std::vector<std::string> kept;
        kept.push_back(std::string(two).replace(std::string(two).find("%s"), 2, extra));
        return kept.back().c_str();
    };
    const float angle = 0.6108653f;
    // Motor torque is gas * engine torque * torque factor * gear ratio * transmission ratio: 1 *
    // 500 * 0.8 * 9 * 0.25 = 900 when standing, and 500 * 0.9 * 0.25 = 112.5 at 3250 rpm in gear
    // 1. A brake of 0.5 gives wheel 1 0.5 * 2000 = 1000; with the full handbrake as well, wheel 0
    // gets 2000 and not 3000.
    const Case cases[] = {
        {"standing, gas 1", with(""), 1, 9, 0, 0, 0, 0, {900, 900}, {0, 0}, {0, 0.3f}},
        {"at the minimum rpm", with(""), 1, 1, 0, 0, 0, 1000, {100, 100}, {0, 0}, {0, 0.3f}},
        {"between minimum and optimum", with(""), 1, 1, 0, 0, 0, 3250, {112.5f, 112.5f}, {0, 0}, {0, 0.3f}},
        {"at the optimum", with(""), 1, 1, 0, 0, 0, 5500, {125, 125}, {0, 0}, {0, 0.3f}},
        {"past the maximum", with(""), 1, 1, 0, 0, 0, 8300, {90, 90}, {0, 0}, {0, 0.3f}},
        {"far past it", with(""), 1, 1, 0, 0, 0, 15500, {0, 0}, {0, 0}, {0, 0.3f}},
        {"gas 2 doubles", with(""), 2, 9, 0, 0, 0, 0, {1800, 1800}, {0, 0}, {0, 0.3f}},
        {"brake and handbrake", with(""), 0, 9, 0.5f, 1, 0, 0, {0, 0}, {2000, 1000}, {0, 0.3f}},
        {"normal steering leaves the others", with(""), 0, 9, 0, 0, 1, 0, {0, 0}, {0, 0}, {angle, 0.3f}},
        {"tank steering turns the others back", with("<steering type='tank'/>"), 0, 9, 0, 0, -0.5f, 0, {0, 0},
         {0, 0}, {-0.5f * angle, 0.5f * angle}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Vehicle &car = make(c.xml);
        car.activate();
        for (size_t i = 0; i < 2; ++i) {
            // Works back from the wanted engine rpm to an axle speed in radians per second,
            // 9.549296 being 60 / (2 * pi): 1000 rpm in gear 1 is about 104.72. The wheel's
            // transmission ratio has no part in rpm().
            shape(i).set_axle_speed(c.engine_rpm / c.gear / 9.549296f);
            // A mark that shows whether a steering command arrived, as no case commands 0.3. Half
            // the full angle, about 0.3054, comes close but is well outside the 1e-6 tolerance.
            shape(i).wheel()->steer_angle = 0.3f;
        }
        car.gas(c.gas);
        car.gear_ratio(c.gear);
        car.brake(c.brake);
        car.handbrake(c.handbrake);
        car.turn(c.turn);
        EXPECT_NEAR(car.rpm(), c.engine_rpm, c.engine_rpm * 1e-5f);
        car.drive_update();
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(shape(i).wheel()->motor_torque, c.motor[i], 1e-2f);
            EXPECT_NEAR(shape(i).wheel()->brake_torque, c.brake_torque[i], 1e-3f);
            EXPECT_NEAR(shape(i).wheel()->steer_angle, c.steer[i], 1e-6f);
        }
        vehicle.reset();
    }
}

TEST_F(VehicleTest, TorqueCurveOfTheDefaults)
{
    Vehicle &car = make(CAR);
    // The factor is flat at 0.8 up to 1000 rpm, climbs in a line to 1.0 at 5500 and falls to 0.8
    // at 7500. The falling line goes on past the maximum at 0.0001 per rpm, so 8300 gives 0.8 -
    // 0.08 = 0.72 and 15500 gives 0, below which it does not go.
    const struct {
        float rpm, factor;
    } cases[] = {{0, 0.8f},    {1000, 0.8f}, {3250, 0.9f}, {5500, 1.0f},
                 {7500, 0.8f}, {8300, 0.72f}, {15500, 0.0f}, {40000, 0.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rpm);
        EXPECT_NEAR(car.torque_factor(c.rpm), c.factor, 1e-5f);
    }
}

// Queued while the scene simulates: motor, brake and steering items per wheel.
TEST_F(VehicleTest, DriveQueuesAllItsCommands)
{
    vko::PhysicsQueue &queue = *vko::PhysicsQueue::instance();
    Vehicle &car = active_car();
    // With direct mode off the commands stay in the queue, where they can be counted. Sizes are
    // taken against the one before, in case the queue already holds items.
    queue.set_direct(false);
    const size_t before = queue.size();
    car.drive_update();
    EXPECT_EQ(queue.size() - before, 4u + 4u + 2u) << "normal steering: the rear wheels get none";
    std::vector<int32_t> kinds;
    for (size_t i = before; i < queue.size(); ++i)
        kinds.push_back(queue.items()[i].kind);
    using Q = vko::PhysicsQueue;
    // Items are grouped by command and not by wheel: all motors, then all brakes, then the two
    // steering wheels.
    const std::vector<int32_t> motor_brake_steer = {
        Q::SET_MOTOR_TORQUE, Q::SET_MOTOR_TORQUE, Q::SET_MOTOR_TORQUE, Q::SET_MOTOR_TORQUE,
        Q::SET_BRAKE_TORQUE, Q::SET_BRAKE_TORQUE, Q::SET_BRAKE_TORQUE, Q::SET_BRAKE_TORQUE,
        Q::SET_STEER_ANGLE,  Q::SET_STEER_ANGLE};
    EXPECT_EQ(kinds, motor_brake_steer);
    car.update_wheels(STEP);
    EXPECT_EQ(queue.size() - before, 10u + 8u) << "and two tire functions per wheel";
    // The items run while the shapes they are meant for still exist. Direct mode has to come back
    // because the queue is one shared instance and other tests read a shape right after the call.
    queue.run();
    queue.set_direct(true);
}

TEST_F(VehicleTest, StandstillBlendStiffensTheTires)
{
    // Standing without gas, the tires get a huge stiffness and the smallest normal float as
    // extremum slip. At 0.1 m/s both are halfway to the normal 1e6 and 1.0, and at 0.3 m/s nothing
    // of the blend is left. The least gas switches it off, and vertical speed does not count.
    const struct {
        const char *name;
        float speed, gas;
        float stiffness, slip;
    } cases[] = {
        {"standing", 0.0f, 0.0f, 1e20f, 1.1754944e-38f},
        {"at 0.1 m/s", 0.1f, 0.0f, 0.5f * 1e6f + 0.5f * 1e20f, 0.5f},
        {"at 0.1 m/s with tiny gas", 0.1f, 1e-6f, 1e6f, 1.0f},
        {"at 0.3 m/s", 0.3f, 0.0f, 1e6f, 1.0f},
        {"falling straight down", 0.0f, 0.0f, 1e20f, 1.1754944e-38f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vehicle &car = active_car();
        // The first letter of the case's name picks the falling one, so no other name in the table
        // may begin with "f".
        hull->actor()->set_linear_velocity({0.0f, c.speed, c.name[0] == 'f' ? -3.0f : 0.0f});
        car.gas(c.gas);
        car.update_wheels(STEP);
        const px::WheelShapeDesc &w = *shape(2).wheel();
        EXPECT_FLOAT_EQ(w.lateral_tire_force_function.stiffness_factor, c.stiffness);
        EXPECT_FLOAT_EQ(w.longitudal_tire_force_function.stiffness_factor, c.stiffness);
        EXPECT_FLOAT_EQ(w.lateral_tire_force_function.extremum_slip, c.slip);
        EXPECT_FLOAT_EQ(w.longitudal_tire_force_function.extremum_slip, c.slip);
        EXPECT_FLOAT_EQ(w.lateral_tire_force_function.asymptote_slip, 2.0f) << "the rest is kept";
        vehicle.reset();
    }
}

TEST_F(VehicleTest, RollingAngleWrapsKeepingItsSign)
{
    // 10 rad/s for 1 s passes a full turn and leaves 10 - 6.2831855, about 3.7168; the same
    // backwards leaves -3.7168. -6 is short of a full turn and stays as it is.
    const struct {
        float speed, seconds, angle;
    } cases[] = {{1.0f, 1.0f, 1.0f}, {10.0f, 1.0f, std::fmod(10.0f, 6.2831855f)},
                 {-10.0f, 1.0f, -std::fmod(10.0f, 6.2831855f)}, {-3.0f, 2.0f, -6.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed);
        Vehicle &car = active_car();
        shape(0).set_axle_speed(c.speed);
        car.update_wheels(c.seconds);
        EXPECT_NEAR(car.wheels()[0].rolling_angle, c.angle, 1e-4f);
        EXPECT_GT(car.wheels()[0].rolling_angle, -6.2831855f);
        vehicle.reset();
    }
}

// Wheel objects stand on the suspension at their radius above the ground,
// the left ones' y axis along the chassis's -x, the right ones' along +x.
TEST_F(VehicleTest, WheelObjectsStandOnTheGroundAndCountContact)
{
    Vehicle &car = active_car();
    seconds(2.0f);
    EXPECT_FLOAT_EQ(car.flight_time(), 0.0f);
    // The count began at 100000, so a value near 2 shows that it was reset about when the run
    // began.
    EXPECT_NEAR(car.ground_time(), 2.0f, 0.05f);
    const vko::Object3D &left = wheel_objects[0], &right = wheel_objects[1];
    EXPECT_NEAR(left.world_matrix().translation().z, 40.0f, 1.0f);
    EXPECT_NEAR(left.world_matrix().translation().x, -80.0f, 0.5f);
    EXPECT_NEAR(left.world_matrix().row(1).x, -1.0f, 1e-3f);
    EXPECT_NEAR(right.world_matrix().row(1).x, 1.0f, 1e-3f);
    EXPECT_NEAR(left.world_matrix().row(2).z, 1.0f, 1e-3f) << "not rolling";

    // In client mode the wheels follow the chassis object, not its actor.
    Vehicle::set_client_reader([] { return true; });
    const Vector3 before = left.world_matrix().translation();
    hull_object.set_local_position(hull_object.position() + Vector3(0.0f, 0.0f, 30.0f));
    hull_object.update_animation();
    car.update_wheels(0.0f);
    wheel_objects[0].update_animation();
    EXPECT_NEAR(left.world_matrix().translation().z - before.z, 30.0f, 0.5f);
}

// Under "show_vehicles" each wheel is a red wire cylinder of 4 circles of
// 20 segments and 10 lines along it, and wheels without objects are placed,
// so they count ground contact.
TEST_F(VehicleTest, ShowVehiclesDrawsTheWheels)
{
    vko::Vesko root;
    vko::LineObject3D &lines = root.debug_line_object(0);
    make("<vehicle><chassis body='hull' mass='400'/><wheels><wheel hardpoint='-80 150 0'/>"
         "<wheel hardpoint='80 150 0'/><wheel hardpoint='-80 -150 0'/><wheel hardpoint='80 -150 0'/>"
         "</wheels></vehicle>")
        .activate();
    world.step();
    for (bool show : {false, true}) {
        SCOPED_TRACE(show);
        // The switch is handed over by address, so it has to be cleared once the loop and its
        // variable are gone.
        Vehicle::use_debug_switch_for_tests(&show);
        lines.clear();
        vehicle->update_wheels(STEP);
        std::map<uint32_t, size_t> drawn;
        const std::vector<vko::LineVertex> vertices = lines.thread_lines();
        // Two vertices make a line, and the first one's colour stands for both.
        for (size_t i = 0; i + 1 < vertices.size(); i += 2)
            ++drawn[vertices[i].color];
        using Counts = std::map<uint32_t, size_t>;
        // Each wheel takes 4 * 20 + 10 = 90 lines, 360 in all, and a line of another colour would
        // fail the comparison.
        const Counts red_cylinders{{0xFFFF0000u, 4 * (4 * 20 + 10)}};
        EXPECT_EQ(drawn, show ? red_cylinders : Counts());
        EXPECT_FLOAT_EQ(vehicle->flight_time(), show ? 0.0f : STEP);
    }
    Vehicle::use_debug_switch_for_tests(nullptr);
}

TEST_F(VehicleTest, FlightTimeGrowsInTheAir)
{
    // Far above the floor, with whatever the move queued applied before the car is activated.
    hull->set_position({0.0f, 0.0f, 1000.0f});
    vko::PhysicsQueue::instance()->run();
    Vehicle &car = active_car();
    seconds(0.5f);
    EXPECT_NEAR(car.flight_time(), 0.5f, 0.02f);
    EXPECT_FLOAT_EQ(car.ground_time(), 0.0f);
}

TEST_F(VehicleTest, WheelsWithoutObjectsNeverTouch)
{
    make("<vehicle><chassis body='hull' mass='400'/><wheels><wheel hardpoint='-80 150 0'/>"
         "<wheel hardpoint='80 150 0'/><wheel hardpoint='-80 -150 0'/><wheel hardpoint='80 -150 0'/>"
         "</wheels></vehicle>")
        .activate();
    seconds(0.25f); // while it lands, before it may sleep
    EXPECT_NEAR(vehicle->flight_time(), 0.25f, 0.02f);
    seconds(2.0f);
    EXPECT_NEAR(hull->world_position().z, 53.0f, 3.0f) << "the wheels carry it all the same";
}

TEST_F(VehicleTest, DrivesBrakesHoldsReversesAndTurns)
{
    Vehicle &car = active_car();
    // The hull settles on its suspension first, so that its landing is not taken for creeping. The
    // limit is then 1 cm over 10 seconds.
    seconds(1.0f);
    const Vector3 start = hull->world_position();
    seconds(10.0f);
    const Vector3 crept = hull->world_position() - start;
    EXPECT_LT(std::hypot(crept.x, crept.y), 1.0f) << "without gas it stands";

    car.gas(1.0f);
    seconds(2.0f);
    const float fast = car.kmph();
    EXPECT_GT(fast, 5.0f);
    EXPECT_NEAR(car.mph(), fast * 0.6213882f, 1e-3f);
    EXPECT_GT(hull->velocity().y, 0.0f) << "forward is the chassis's y";
    EXPECT_FALSE(car.reversing());
    EXPECT_GT(car.rpm(), 0.0f);

    car.gas(0.0f);
    car.brake(1.0f);
    seconds(4.0f);
    EXPECT_LT(car.kmph(), 0.1f);

    car.brake(0.0f);
    // Reverse comes from the sign of the gear ratio; the gas stays positive.
    car.gear_ratio(-9.0f);
    car.gas(1.0f);
    seconds(2.0f);
    EXPECT_TRUE(car.reversing());
    EXPECT_LT(hull->velocity().y, 0.0f);

    // The gas is still 1 from the reverse run, so the car now pulls forward while it steers.
    car.gear_ratio(9.0f);
    car.turn(1.0f);
    seconds(3.0f);
    // Row 1 is the chassis's forward axis; 0.2 of it sideways is a turn of about 12 degrees.
    const Vector3 heading = hull->world_matrix().row(1);
    EXPECT_GT(std::fabs(heading.x), 0.2f) << "the heading turned";
}

} // namespace
