#include "camera/controllerstack.h"

#include "camera/controllerfactory.h"
#include "camera/stickcontrollers.h"
#include "tests/support/cameracontrollers.h"
#include "tests/support/scripttesting.h"
#include "veskox/math/nice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using target_camera::Controller;
using vko::CameraInterpolation;
using vko::ControllerStack;
using vko::Matrix4;
using vko::Vector3;
using vko::testing::Attributes;
using vko::testing::controller_element;
using vko::testing::placed;

void add(ControllerStack &stack, const Attributes &attributes)
{
    const auto element = controller_element(attributes);
    CameraInterpolation interpolation;
    interpolation.load(*element);
    stack.add(target_camera::create_camera_controller(*element), interpolation);
}

class ControllerStacks : public vko::testing::ScriptTest {};

// Each enabled controller moves the point the one before left, through its
// own interpolation; the snap pass of a first update takes every point
// whole; d is how far the other matrix moved since the last interpolated
// pass, worked out before the controllers run.
TEST_F(ControllerStacks, PassesRunTheEnabledControllersInOrder)
{
    ControllerStack stack;
    add(stack, {{"type", "height"}, {"height", "100"}});
    add(stack, {{"type", "distance"}, {"distance", "500"}, {"lerp", "0.01*d"}});
    add(stack, {{"type", "plane"}, {"normal", "1 0 0"}, {"name", "wall"}});
    const Matrix4 m = placed(Vector3(0, 0, 1), 0, Vector3(0, 0, 0));
    const std::vector<Matrix4> refs;
    const float dt = 1.0f / 30.0f;
    // Height 100 above R, then 500 from R, then onto the plane x = 0.
    const Vector3 start(300, 0, 0);
    const Vector3 high(300, 0, 100);
    const Vector3 far = high.normalized() * 500.0f;
    vko::testing::expect_near(stack.evaluate_snap(start, m, m, refs, dt), Vector3(0, 0, far.z), 1e-4f);
    // Interpolated with the previous reference 20 away: the distance kind's
    // lerp is 0.2 per thirtieth.
    Vector3 previous(20, 0, 0);
    const Vector3 moved = stack.evaluate(start, m, m, refs, previous, dt);
    EXPECT_EQ(previous, m.translation());
    const float lerp = 0.2f * dt * 30.000029f;
    const Vector3 blended = far * lerp + high * (1 - lerp);
    vko::testing::expect_near(moved, Vector3(0, blended.y, blended.z), 1e-4f);
    // The reference did not move since: d is 0 and so is the lerp.
    vko::testing::expect_near(stack.evaluate(start, m, m, refs, previous, dt), Vector3(0, 0, 100), 1e-4f);
    // A disabled controller is skipped.
    stack.controller(2).set_enabled(false);
    vko::testing::expect_near(stack.evaluate_snap(start, m, m, refs, dt), far, 1e-5f);
    // The up pass runs the controllers' update_up, polar around the origin:
    // half of the way from straight up (spin 0) to -y.
    ControllerStack up;
    add(up, {{"type", "up_vector"}, {"lerp", "0.5"}});
    const Matrix4 rolled = placed(Vector3(1, 0, 0), 90, Vector3(7, 8, 9));
    const Vector3 half = up.evaluate_up(Vector3(0, 0, 1), rolled, refs, dt);
    const float share = 0.5f * dt * 30.000029f;
    const float pitch = (1 - share) * 1.5707964f, spin = share * -1.5707964f;
    vko::testing::expect_near(
        half, Vector3(std::cos(pitch) * std::cos(spin), std::cos(pitch) * std::sin(spin), std::sin(pitch)), 1e-5f);
}

// The stack's offsets move its object's matrix; copies clone every
// controller and interpolation; uses_last_angle is worked out once until
// the stack changes.
TEST_F(ControllerStacks, OffsetsCopiesAndTheLastAngle)
{
    ControllerStack stack;
    stack.set_local_offset(Vector3(10, 0, 0));
    stack.set_world_offset(Vector3(0, 0, 5));
    const Matrix4 m = placed(Vector3(0, 0, 1), 90, Vector3(1, 2, 3));
    vko::testing::expect_near(stack.offset_matrix(m).translation(), Vector3(1, 12, 8), 1e-5f);
    EXPECT_EQ(stack.offset_matrix(m).row(0), m.row(0));
    EXPECT_FALSE(stack.uses_last_angle());
    add(stack, {{"type", "stick_rotation"}, {"get_last_angle", "true"}, {"start_angle", "10"}});
    EXPECT_TRUE(stack.uses_last_angle());
    static_cast<target_camera::StickRotationController &>(stack.controller(0)).get_last_angle = false;
    EXPECT_TRUE(stack.uses_last_angle()); // kept until the stack changes
    ControllerStack copy;
    copy.copy_from(stack);
    EXPECT_FALSE(copy.uses_last_angle());
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_NE(&copy.controller(0), &stack.controller(0));
    EXPECT_EQ(copy.local_offset(), stack.local_offset());
    EXPECT_EQ(copy.world_offset(), stack.world_offset());
    auto &cloned = static_cast<target_camera::StickRotationController &>(copy.controller(0));
    EXPECT_TRUE(cloned.start_pending);
    EXPECT_NEAR(cloned.angle, 10 * 0.017453292f, 1e-7f);
    stack.clear();
    EXPECT_EQ(stack.size(), 0u);
    EXPECT_FALSE(stack.uses_last_angle());
}

} // namespace

namespace {

// Camera data may hold any number: a point too far for the polar
// conversion (its length is no float) or a radius that overflows on the way
// back is refused by the pass like a NaN, with one ERR line, instead of
// failing the conversion's check.
TEST_F(ControllerStacks, PointsBeyondTheConversionsAreRefused)
{
    const Matrix4 m = Matrix4::identity();
    const std::vector<Matrix4> refs;
    struct Case {
        const char *name;
        Attributes attributes;
        Vector3 start;
    };
    const Case cases[] = {
        {"too far to convert", {{"type", "behind"}, {"name", "far"}}, {3e38f, 3e38f, 0}},
        {"tilted too far", {{"type", "stick_tilt"}, {"name", "far"}}, {-3e38f, 0, 3e38f}},
        {"spun too far", {{"type", "stick_rotation_tilt"}, {"name", "far"}}, {3e38f, -3e38f, 1}},
        {"moved too far", {{"type", "distance"}, {"distance", "1e39"}, {"name", "far"}}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ControllerStack stack;
        add(stack, c.attributes);
        const size_t before = environment.count_lines_starting("ERR|[TargetCamera] Non-finite point from controller far");
        Vector3 previous;
        EXPECT_EQ(stack.evaluate_snap(c.start, m, m, refs, 0.1f), c.start);
        EXPECT_EQ(stack.evaluate(c.start, m, m, refs, previous, 0.1f), c.start);
        EXPECT_EQ(environment.count_lines_starting("ERR|[TargetCamera] Non-finite point from controller far"),
                  before + 1);
    }
}

} // namespace
