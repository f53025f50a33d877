/*
 * Checks the stick controllers at three levels: against points from a reference tool, against
 * figures that can be worked out by hand, and through the script parameters. Controllers are made
 * from attribute lists as a camera definition would give them, fed stick input, and stepped by
 * run, which passes each resulting point to the next update. The later tests cover limits across
 * the ±180 degree seam, the effect of activate on a kept angle, and the units and conversions that
 * scripts see.
 */
#include "camera/stickcontrollers.h"

#include "camera/controllerfactory.h"
#include "tests/support/cameracontrollers.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"
#include "veskox/math/nice.h"
#include "veskox/math/polar.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/var.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using target_camera::Controller;
using vko::Matrix4;
using vko::Vector3;
using vko::testing::Attributes;
using vko::testing::controller_element;
using vko::testing::made;
using vko::testing::placed;
using vko::testing::text_of;

constexpr float DEGREES = 0.017453292f;

// The point steps times from s, each update from the last one's point.
Vector3 run(Controller &controller, const Matrix4 &reference, Vector3 s, float dt, int steps)
{
    // Left empty: these controllers use only the main reference.
    const std::vector<Matrix4> refs;
    for (int i = 0; i < steps; ++i) {
        // The context is set again before each step because the running point has moved since the
        // last one.
        controller.set_context(reference, reference, refs, &s);
        s = controller.update_position(s, dt);
    }
    return s;
}

Vector3 at_spin(const Vector3 &origin, float degrees, float pitch_degrees = 0.0f, float radius = 300.0f)
{
    // Defaults to a level point 300 units from origin; both angles are given in degrees.
    return vko::polar_to_rect(vko::Polar(radius, pitch_degrees * DEGREES, degrees * DEGREES), origin);
}

// Degrees in [0, 360).
float heading(const Vector3 &point, const Vector3 &origin)
{
    // Negative spins get a whole turn added, so -90 reads as 270. This lets the seam tests compare
    // 125 and 215 as plain numbers, without a jump at 180.
    const float degrees = vko::rect_to_polar(point, origin).spin / DEGREES;
    return degrees < 0 ? degrees + 360.0f : degrees;
}

class StickControllers : public vko::testing::ScriptTest {};

// Stick input turns and tilts the point, against references turned so
// that their forward spins are 90 (level), 120 (turned 30) and 170 degrees
// (turned 80), with the points the reference tool gives.
TEST_F(StickControllers, InputTurnsAndTiltsThePoint)
{
    const Matrix4 level = placed(Vector3(0, 0, 1), 0, Vector3(0, 0, 0));
    const Matrix4 turned = placed(Vector3(0, 0, 1), 30, Vector3(40, -20, 10));
    const Matrix4 seam = placed(Vector3(0, 0, 1), 80, Vector3(-60, 30, 5));
    const Matrix4 rolled = placed(Vector3(0, 0, 1), 0, Vector3(10, 20, 30));
    // One run of a controller and the same run described for the reference tool. The tool text
    // repeats the attributes, input, dt and steps by hand, so a change to one side has to be made
    // on the other.
    struct Case {
        const char *name;
        Attributes attributes;
        const Matrix4 *reference;
        Vector3 s;
        float input_x, input_y, dt;
        int steps;
        const char *tool;
        bool rolled_frame = false; // the combined kind's frame: a 90 degree roll about x
    };
    // Starts 100 units along x from a reference that is not at the origin, so the case also shows
    // that the frame is centred on R and not on the world origin.
    const Vector3 rolled_start = rolled.translation() + Vector3(100, 0, 0);
    // The seam cases have forward at 170 degrees, so limits of ±45 allow 125 to 215. A spin of 0
    // is clamped up to 125, -160 is the same as 200 and stays, and 200 plus a 90 degree turn is
    // 290 and comes back to 215. In "start absolute turning" the start is 120 - 30 = 90 and four
    // steps of 9 degrees end at 54. "start relative" has no absolute, so its start angle must not
    // move the point.
    const Case cases[] = {
        {"quarter turn", {{"type", "stick_rotation"}}, &level, {100, 0, 0}, 1, 0, 0.5f, 1,
         "stick_rotation input=1 dt=0.5"},
        {"slow back", {{"type", "stick_rotation"}, {"speed", "30"}}, &turned, {100, 50, 80}, -0.5f, 0, 0.25f, 3,
         "stick_rotation speed=30 input=-0.5 dt=0.25 steps=3"},
        {"start relative", {{"type", "stick_rotation"}, {"start_angle", "30"}}, &turned, {300, 50, 80}, 0, 0,
         0.1f, 2, "stick_rotation start=30"},
        {"start absolute", {{"type", "stick_rotation"}, {"start_angle", "30"}, {"absolute", "true"}}, &turned,
         {300, 50, 80}, 0, 0, 0.1f, 2, "stick_rotation start=30 absolute=1"},
        {"start absolute turning",
         {{"type", "stick_rotation"}, {"start_angle", "-30"}, {"absolute", "true"}},
         &turned, {300, 50, 80}, 0.5f, 0, 0.1f, 4, "stick_rotation start=-30 absolute=1 input=0.5 dt=0.1 steps=4"},
        {"limits clamp low", {{"type", "stick_rotation"}, {"min_angle", "-45"}, {"max_angle", "45"}}, &seam,
         at_spin(seam.translation(), 0), 0, 0, 0.1f, 1, "stick_rotation min=-45 max=45"},
        {"limits across seam", {{"type", "stick_rotation"}, {"min_angle", "-45"}, {"max_angle", "45"}}, &seam,
         at_spin(seam.translation(), -160), 0, 0, 0.1f, 1, "stick_rotation min=-45 max=45"},
        {"limits clamp high", {{"type", "stick_rotation"}, {"min_angle", "-45"}, {"max_angle", "45"}}, &seam,
         at_spin(seam.translation(), 200), -1, 0, 0.5f, 1, "stick_rotation min=-45 max=45 input=-1 dt=0.5"},
        {"tilt down", {{"type", "stick_tilt"}}, &level, {100, 0, 0}, 0, 1, 0.5f, 20,
         "stick_tilt input=1 dt=0.5 steps=20"},
        {"tilt up", {{"type", "stick_tilt"}, {"speed", "45"}}, &turned, {100, 50, 80}, 0, -1, 0.5f, 3,
         "stick_tilt speed=45 input=-1 dt=0.5 steps=3"},
        {"tilt limits", {{"type", "stick_tilt"}, {"min_tilt", "-10"}, {"max_tilt", "5"}}, &turned, {100, 50, 80}, 0,
         1, 0.5f, 4, "stick_tilt min=-10 max=5 input=1 dt=0.5 steps=4"},
        {"both level", {{"type", "stick_rotation_tilt"}}, &turned, {100, 50, 80}, 1, 0.5f, 0.1f, 1,
         "stick_rotation_tilt input_x=1 input_y=0.5 dt=0.1"},
        {"both rolled", {{"type", "stick_rotation_tilt"}}, &rolled, rolled_start, 1, 0, 0.5f, 1,
         "stick_rotation_tilt input_x=1 dt=0.5 frame=0.70710677,0,0,0.70710677", true},
    };
    std::vector<std::string> specs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        // The index makes the name unique and finds the answer again below; the start point and
        // reference are written from the same values the controller gets.
        specs.push_back("c" + std::to_string(i) + " " + c.tool + " s=" + text_of(c.s) + " ref=" + text_of(*c.reference));
    }
    // The specs are gathered first so that the tool is asked once for the whole table instead of
    // once per case.
    const auto expected = vko::testing::reference_points(specs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Controller> controller = made(c.attributes);
        // The frame is not among the attributes load reads, so it is written straight into the
        // field. The cast holds because only a stick_rotation_tilt case sets rolled_frame.
        if (c.rolled_frame) {
            auto &both = static_cast<target_camera::StickRotationTiltController &>(*controller);
            vko::GQuat roll;
            roll.set_axis_angle(Vector3(1, 0, 0), 90 * DEGREES);
            roll.to_matrix(both.reference_frame);
        }
        // Fed once for all steps, since an update does not use the input up.
        controller->feed_input(c.input_x, c.input_y, 1);
        vko::testing::expect_near(run(*controller, *c.reference, c.s, c.dt, c.steps),
                                  expected.at("c" + std::to_string(i)));
    }
}

// The exact figures: a full stick at 180 degrees a second for half a
// second is a quarter turn clockwise; ten seconds of tilt end at the -70
// degree limit; the rolled frame turns the point in its own ground plane.
TEST_F(StickControllers, Figures)
{
    const Matrix4 level = Matrix4::identity();
    const auto rotation = made({{"type", "stick_rotation"}});
    // The 0.7 on the other axis must have no effect: this kind reads x only, and the tilt kind
    // below reads y only.
    rotation->feed_input(1, 0.7f, 0);
    // The point starts at spin 0, and a quarter turn clockwise gives -90, which heading reports as
    // 270.
    EXPECT_NEAR(heading(run(*rotation, level, Vector3(100, 0, 0), 0.5f, 1), Vector3()), 270.0f, 1e-3f);
    const auto tilt = made({{"type", "stick_tilt"}});
    tilt->feed_input(0.7f, 1, 0);
    // Each step takes 18 degrees off, so the limit is reached on the fourth of the 100 steps and
    // the rest check that the point stays there.
    const Vector3 low = run(*tilt, level, Vector3(100, 0, 0), 0.1f, 100);
    EXPECT_NEAR(vko::rect_to_polar(low, Vector3()).pitch / DEGREES, -70.0f, 1e-3f);
    // Repeated conversion to polar form and back must not let the distance creep.
    EXPECT_NEAR(low.length(), 100.0f, 1e-3f);
    auto both = made({{"type", "stick_rotation_tilt"}});
    vko::GQuat roll;
    roll.set_axis_angle(Vector3(1, 0, 0), 90 * DEGREES);
    roll.to_matrix(static_cast<target_camera::StickRotationTiltController &>(*both).reference_frame);
    both->feed_input(1, 0, 0);
    // In the frame the point goes from (100, 0, 0) to (0, -100, 0). The roll carries the frame's y
    // axis to the world's z axis, so that is (0, 0, -100) outside.
    vko::testing::expect_near(run(*both, level, Vector3(100, 0, 0), 0.5f, 1), Vector3(0, 0, -100), 1e-4f);
}

// Limits of ±45 degrees around a forward spin of 170 hold the point between
// 125 and 215 degrees, across the ±180 seam, whatever the stick does.
TEST_F(StickControllers, LimitsHoldAcrossTheSeam)
{
    const Matrix4 seam = placed(Vector3(0, 0, 1), 80, Vector3(-60, 30, 5));
    for (const char *kind : {"stick_rotation", "stick_rotation_tilt"}) {
        SCOPED_TRACE(kind);
        // The two kinds name their spin limits differently, but the values mean the same.
        const bool both = std::string(kind) == "stick_rotation_tilt";
        const auto controller = made({{"type", kind},
                                      {both ? "min_rotation" : "min_angle", "-45"},
                                      {both ? "max_rotation" : "max_angle", "45"}});
        // Starts outside the allowed arc: 10 is 160 degrees below forward, so the first update
        // already brings the point to 125.
        Vector3 s = at_spin(seam.translation(), 10);
        // Starting values beyond either end of the arc, so the first heading measured replaces
        // both.
        float lowest = 360, highest = 0;
        for (int frame = 0; frame < 200; ++frame) {
            // The input swings to 1.5, more than a full stick, or up to 9 degrees per frame. Half
            // a swing adds up to about 180 degrees, twice the width of the arc, so the point is
            // driven into both limits.
            controller->feed_input(std::sin(static_cast<float>(frame) * 0.1f) * 1.5f, 0, 0);
            s = run(*controller, seam, s, 1.0f / 30.0f, 1);
            lowest = std::min(lowest, heading(s, seam.translation()));
            highest = std::max(highest, heading(s, seam.translation()));
        }
        // Near and not merely within: the point must reach both ends as well as stay between them.
        EXPECT_NEAR(lowest, 125.0f, 0.01f);
        EXPECT_NEAR(highest, 215.0f, 0.01f);
    }
    // One remainder step: a spin of any size takes no longer.
    EXPECT_NEAR(target_camera::wrap_and_clamp_spin(1e20f, -0.5f, 0.5f, 1.0f), 1.0f, 0.5f + 1e-6f);
    // An infinite spin has no remainder, so the answer is NaN and not one of the limits.
    EXPECT_TRUE(std::isnan(target_camera::wrap_and_clamp_spin(INFINITY, -0.5f, 0.5f, 1.0f)));
    // At 1e20 degrees a float is far too coarse to hold the forward offset, so no exact heading
    // can be expected; the point only has to land inside the limits.
    const auto huge = made({{"type", "stick_rotation"}, {"start_angle", "1e20"}, {"absolute", "true"},
                            {"min_angle", "-45"}, {"max_angle", "45"}});
    const Vector3 placed_huge = run(*huge, seam, at_spin(seam.translation(), 10), 0.1f, 3);
    const float h = heading(placed_huge, seam.translation());
    EXPECT_GE(h, 125.0f - 0.01f);
    EXPECT_LE(h, 215.0f + 0.01f);
    const auto huge_both = made({{"type", "stick_rotation_tilt"}, {"rotation_angle", "1e20"}, {"absolute", "true"},
                                 {"min_rotation", "-45"}, {"max_rotation", "45"}});
    // For the combined kind it is enough that the huge angle still gives a usable point.
    EXPECT_TRUE(vko::nice(run(*huge_both, seam, at_spin(seam.translation(), 10), 0.1f, 3)));
}

// A camera with get_last_angle made current again starts from the view it
// is handed; without, from the angle it kept. activate also drops the input.
TEST_F(StickControllers, ActivateTakesTheIncomingView)
{
    const Matrix4 level = Matrix4::identity();
    struct Case {
        const char *name;
        Attributes attributes;
        bool last_angle;
        float expected_heading; // of the update after activate, from a view at 330 degrees
    };
    // The kept cases expect 110 again although the view handed in is at 330, because absolute puts
    // the stored angle in its place. The last cases expect that view unchanged.
    const Case cases[] = {
        {"rotation kept", {{"type", "stick_rotation"}, {"absolute", "true"}, {"start_angle", "0"}}, false, 110},
        {"rotation last",
         {{"type", "stick_rotation"}, {"absolute", "true"}, {"start_angle", "0"}, {"get_last_angle", "true"}},
         true, 330},
        {"both kept", {{"type", "stick_rotation_tilt"}, {"absolute", "true"}, {"rotation_angle", "0"}}, false, 110},
        {"both last",
         {{"type", "stick_rotation_tilt"}, {"absolute", "true"}, {"rotation_angle", "0"}, {"get_last_angle", "true"}},
         true, 330},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto controller = made(c.attributes);
        EXPECT_EQ(controller->uses_last_angle(), c.last_angle);
        // The start angle counts from forward (90); the stick turns the
        // point 20 degrees anticlockwise, and is let go at activate.
        controller->feed_input(-1, 0, 0);
        // The view at 45 degrees is overruled by the start angle: 0 plus forward 90, then 20
        // degrees of turn, gives 110. At 180 degrees per second, 20/180 of a second is those 20
        // degrees.
        const Vector3 first = run(*controller, level, at_spin(Vector3(), 45), 20.0f / 180.0f, 1);
        EXPECT_NEAR(heading(first, Vector3()), 110.0f, 1e-3f);
        controller->deactivate();
        controller->activate();
        // The same time step as before, so input that survived activate would show up as another
        // 20 degrees: 130 or 350.
        const Vector3 after = run(*controller, level, at_spin(Vector3(), 330), 20.0f / 180.0f, 1);
        EXPECT_NEAR(heading(after, Vector3()), c.expected_heading, 1e-3f);
    }
}

class StickParameters : public vko::testing::CameraScriptTest {};

// What scripts set and read, key by key: numbers (strings that read as
// numbers too), degrees, the three "absolute" conversions, and nil for
// unset angles of the single kinds and for unknown keys.
TEST_F(StickParameters, SetAndGet)
{
    struct Case {
        const char *name;
        const char *type;
        const char *key;
        const char *code;      // null: only read
        const char *get;       // the key read back, or null
        std::optional<float> expected; // nullopt: nil
    };
    // The single kinds take "start_angle" but answer "angle", which is why the key set and the key
    // read are separate. Rows without code check the defaults. The unset angles show the
    // difference between the kinds: nil for the single ones, 0 for the combined one.
    const Case cases[] = {
        {"rotation speed", "stick_rotation", "speed", "return '90'", "speed", 90},
        {"rotation angle unset", "stick_rotation", "start_angle", nullptr, "angle", std::nullopt},
        {"rotation angle", "stick_rotation", "start_angle", "return 45", "angle", 45},
        {"rotation unknown", "stick_rotation", "bogus", "return 1", "bogus", std::nullopt},
        {"rotation no min read", "stick_rotation", "min_angle", "return 1", "min_angle", std::nullopt},
        {"tilt speed", "stick_tilt", "speed", "return 12", "speed", 12},
        {"tilt angle unset", "stick_tilt", "start_angle", nullptr, "angle", std::nullopt},
        {"tilt angle", "stick_tilt", "start_angle", "return -20", "angle", -20},
        {"tilt min", "stick_tilt", "min_tilt", "return -30", "min_tilt", -30},
        {"tilt max", "stick_tilt", "max_tilt", "return 20", "max_tilt", 20},
        {"tilt default max", "stick_tilt", "max_tilt", nullptr, "max_tilt", 70},
        {"both speeds", "stick_rotation_tilt", "tilt_speed", "return 33", "tilt_speed", 33},
        {"both rotation speed", "stick_rotation_tilt", "rotation_speed", "return 34", "rotation_speed", 34},
        {"both rotation unset", "stick_rotation_tilt", "rotation_angle", nullptr, "rotation_angle", 0},
        {"both tilt unset", "stick_rotation_tilt", "tilt_angle", nullptr, "tilt_angle", 0},
        {"both rotation", "stick_rotation_tilt", "rotation_angle", "return 90", "rotation_angle", 90},
        {"both tilt", "stick_rotation_tilt", "tilt_angle", "return -15", "tilt_angle", -15},
        {"both min rotation", "stick_rotation_tilt", "min_rotation", "return -45", "min_rotation", -45},
        {"both max rotation", "stick_rotation_tilt", "max_rotation", "return 45", "max_rotation", 45},
        {"both min tilt default", "stick_rotation_tilt", "min_tilt", nullptr, "min_tilt", -70},
        {"both max tilt", "stick_rotation_tilt", "max_tilt", "return 10", "max_tilt", 10},
        {"both unknown", "stick_rotation_tilt", "speed", "return 10", "speed", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto controller = made({{"type", c.type}});
        // The code is run as a script and its result is handed to set_parameter, so the conversion
        // from Lua values is covered as well.
        if (c.code)
            set(*controller, c.key, c.code);
        const vko::Variant value = controller->get_parameter(vko::idstring(c.get));
        // Nil is tested by kind, so a number 0 returned for an unset angle would fail here.
        if (!c.expected) {
            EXPECT_EQ(value.kind(), vko::Variant::NIL);
            continue;
        }
        // Stops this test on a wrong kind, as reading a number from another kind would tell
        // nothing.
        ASSERT_EQ(value.kind(), vko::Variant::NUMBER);
        EXPECT_NEAR(value.as_number(), *c.expected, 1e-4f);
    }
}

// "absolute": a number for the rotation kinds (true reads as 0), a truth
// value for tilt (0 is true).
TEST_F(StickParameters, AbsoluteConversions)
{
    struct Case {
        const char *type;
        const char *code;
        bool expected;
    };
    // In Lua only nil and false are untrue, so 0 and 'no' switch the tilt kind on. The rotation
    // kinds compare a number with 0: '2' reads as 2 and counts, while true reads as 0 and does
    // not.
    const Case cases[] = {
        {"stick_rotation", "return 1", true},       {"stick_rotation", "return true", false},
        {"stick_rotation", "return '2'", true},     {"stick_rotation", "return 0", false},
        {"stick_tilt", "return 0", true},           {"stick_tilt", "return false", false},
        {"stick_tilt", "return nil", false},        {"stick_tilt", "return 'no'", true},
        {"stick_rotation_tilt", "return true", false}, {"stick_rotation_tilt", "return -1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.code);
        const auto controller = made({{"type", c.type}});
        set(*controller, "absolute", c.code);
        // get_parameter does not answer "absolute" for these kinds, so the field is read from the
        // concrete class.
        bool absolute = false;
        if (auto *r = dynamic_cast<target_camera::StickRotationController *>(controller.get()))
            absolute = r->absolute;
        else if (auto *t = dynamic_cast<target_camera::StickTiltController *>(controller.get()))
            absolute = t->absolute;
        else
            absolute = static_cast<target_camera::StickRotationTiltController &>(*controller).absolute;
        EXPECT_EQ(absolute, c.expected);
    }
}

// The frame of the combined kind is a Rotation both ways, and a rotation
// angle that is not finite is refused as the caller's error, changing
// nothing.
TEST_F(StickParameters, FrameAndRefusedAngles)
{
    // The loaded angle is the known value that the refused ones below must leave alone. No update
    // runs here, so the forward spin is not added and it stays at 10 degrees.
    const auto controller = made({{"type", "stick_rotation_tilt"}, {"rotation_angle", "10"}});
    auto &both = static_cast<target_camera::StickRotationTiltController &>(*controller);
    set(*controller, "reference_frame", "return Rotation(Vector3(1, 0, 0), 90)");
    // The rows are the images of the axes: a 90 degree turn about x takes y to z and z to -y.
    vko::testing::expect_near(both.reference_frame.row(1), Vector3(0, 0, 1), 1e-5f);
    vko::testing::expect_near(both.reference_frame.row(2), Vector3(0, -1, 0), 1e-5f);
    const vko::Variant frame = controller->get_parameter(vko::idstring("reference_frame"));
    // The parameter must come back as a rotation value a script can use, not as a matrix.
    ASSERT_TRUE(frame.is_value(vko::ScriptGQuat::TYPE_ID));
    frame.push(host->main().state());
    host->main().set_global("q");
    // Uses the returned rotation from a script: turning y with it has to give z, matching row 1
    // above. This would catch a quaternion that came back inverted.
    EXPECT_EQ(vko::testing::run(host->main(),
                                "return (Vector3(0, 1, 0):rotate_with(q) - Vector3(0, 0, 1)):length() < 1e-5"),
              "true");
    // Both infinities and, from 0/0, NaN; each must fail the check.
    for (const char *code : {"return math.huge", "return -math.huge", "return 0/0"}) {
        SCOPED_TRACE(code);
        const std::string message =
            vko::testing::message_of<vko::ArgumentError>([&] { set(*controller, "rotation_angle", code); });
        // The wording includes the checked expression and the variable's name, so this fails if
        // either is renamed in set_parameter.
        EXPECT_NE(message.find("nice(_phi) _phi "), std::string::npos) << message;
        // Checked after each refusal, so a value assigned before the check would be noticed.
        EXPECT_NEAR(both.rotation_angle, 10 * DEGREES, 1e-6f);
    }
}

} // namespace
