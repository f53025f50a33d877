#include "camera/controllerfactory.h"

#include "camera/placementcontrollers.h"
#include "camera/scriptcallbackcontroller.h"
#include "camera/stickcontrollers.h"
#include "tests/support/cameracontrollers.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

namespace {

using target_camera::Controller;
using target_camera::create_camera_controller;
using vko::Matrix4;
using vko::Vector3;
using vko::testing::Attributes;
using vko::testing::controller_element;

const char *const UNKNOWN_TYPE = "ERR|[TargetCamera] Unknown controller type in xml file.";

class ControllerReading : public vko::testing::ScriptTest {};

// Every "type" of camera XML in the factory's order: the class it makes
// and the interpolation that class starts with, or none for the kinds that
// need the World's ray casts and are not made yet.
TEST_F(ControllerReading, TypesMakeTheirKindsWithTheirInterpolation)
{
    struct Case {
        const char *type;
        const std::type_info *kind; // null: not made
        int interpolation_kind;
    };
    const Case cases[] = {
        {"distance", &typeid(target_camera::DistanceController), 1},
        {"height", &typeid(target_camera::HeightController), 1},
        {"behind", &typeid(target_camera::BehindController), 0},
        {"stick_rotation", &typeid(target_camera::StickRotationController), 0},
        {"stick_tilt", &typeid(target_camera::StickTiltController), 0},
        {"stick_rotation_tilt", &typeid(target_camera::StickRotationTiltController), 0},
        {"pop", nullptr, 1},
        {"pop_and_zoom", nullptr, 1},
        {"smooth_pop", nullptr, 1},
        {"non_penetration", nullptr, 1},
        {"cylinder", &typeid(target_camera::CylinderController), 1},
        {"shoulder", &typeid(target_camera::ShoulderController), 0},
        {"plane", &typeid(target_camera::PlaneController), 1},
        {"object_rotation", &typeid(target_camera::ObjectRotationController), 0},
        {"up_vector", &typeid(target_camera::UpVectorController), 0},
        {"script", &typeid(target_camera::ScriptCallbackController), 1},
        {"clear_movement_area", nullptr, 1},
        {"collision_repellent", nullptr, 1},
        {"Distance", nullptr, 0},
        {"bogus", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const size_t before = environment.lines().size();
        const auto element = controller_element({{"type", c.type}});
        const std::unique_ptr<Controller> controller = create_camera_controller(*element);
        const std::vector<std::string> lines = environment.lines();
        if (c.kind == nullptr) {
            EXPECT_EQ(controller, nullptr);
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), UNKNOWN_TYPE);
            continue;
        }
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(lines.size(), before);
        EXPECT_EQ(typeid(*controller), *c.kind);
        EXPECT_EQ(controller->interpolation_kind(), c.interpolation_kind);
        EXPECT_EQ(controller->name(), vko::idstring(c.type));
        // A clone is the same kind with the same settings.
        const std::unique_ptr<Controller> copy = controller->clone();
        EXPECT_EQ(typeid(*copy), *c.kind);
        EXPECT_EQ(copy->name(), controller->name());
    }
    // An element without "type" is unknown too.
    const size_t before = environment.lines().size();
    EXPECT_EQ(create_camera_controller(*controller_element({{"name", "eye"}})), nullptr);
    EXPECT_EQ(environment.lines().size(), before + 1);
}

// The settings every kind shares: the name (the type without one), whether
// it tracks its target (only "true" is true) and its ref object.
TEST_F(ControllerReading, CommonSettings)
{
    struct Case {
        const char *name;
        Attributes attributes;
        const char *expected_name;
        bool track_target;
        int ref_object;
    };
    const Case cases[] = {
        {"defaults", {{"type", "distance"}}, "distance", true, -1},
        {"named", {{"type", "distance"}, {"name", "eye"}}, "eye", true, -1},
        {"true", {{"type", "height"}, {"track_target", "true"}}, "height", true, -1},
        {"false", {{"type", "height"}, {"track_target", "false"}}, "height", false, -1},
        {"one", {{"type", "height"}, {"track_target", "1"}}, "height", false, -1},
        {"yes", {{"type", "height"}, {"track_target", "yes"}}, "height", false, -1},
        {"ref", {{"type", "behind"}, {"ref_object", "2"}}, "behind", true, 2},
        {"ref atoi", {{"type", "behind"}, {"ref_object", "3x"}}, "behind", true, 3},
        {"ref garbage", {{"type", "behind"}, {"ref_object", "x"}}, "behind", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto controller = create_camera_controller(*controller_element(c.attributes));
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->name(), vko::idstring(c.expected_name));
        EXPECT_EQ(controller->track_target(), c.track_target);
        EXPECT_EQ(controller->ref_object(), c.ref_object);
        EXPECT_TRUE(controller->enabled());
    }
}

// The reference a controller reads: the other matrix when it tracks its
// target, its own when not, a ref object's when it names one it has, and
// its own, with an ERR line each time, when it names one it lacks.
TEST_F(ControllerReading, ContextChoosesTheReference)
{
    const Matrix4 own = vko::testing::placed(Vector3(0, 0, 1), 10, Vector3(1, 2, 3));
    const Matrix4 other = vko::testing::placed(Vector3(0, 0, 1), 20, Vector3(4, 5, 6));
    const std::vector<Matrix4> refs = {vko::testing::placed(Vector3(1, 0, 0), 30, Vector3(7, 8, 9)),
                                       vko::testing::placed(Vector3(0, 1, 0), 40, Vector3(10, 11, 12))};
    const std::string out_of_range = "ERR|[TargetCamera] Ref object out of range in controller ";
    struct Case {
        const char *name;
        Attributes attributes;
        const Matrix4 *expected;
        const char *error; // the controller's name after the out-of-range line
    };
    const Case cases[] = {
        {"tracks", {}, &other, nullptr},
        {"own", {{"track_target", "false"}}, &own, nullptr},
        {"ref 0", {{"ref_object", "0"}, {"track_target", "false"}}, &refs[0], nullptr},
        {"ref 1", {{"ref_object", "1"}}, &refs[1], nullptr},
        {"ref 2 of two", {{"ref_object", "2"}, {"name", "far"}}, &own, "far"},
        {"ref 99", {{"ref_object", "99"}}, &own, "up_vector"},
        {"negative", {{"ref_object", "-5"}, {"track_target", "false"}}, &own, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Attributes attributes = c.attributes;
        attributes.emplace_back("type", "up_vector");
        const auto controller = create_camera_controller(*controller_element(attributes));
        ASSERT_NE(controller, nullptr);
        const Vector3 start(1, 0, 0);
        for (int pass = 1; pass <= 2; ++pass) {
            const size_t before = environment.lines().size();
            controller->set_context(own, other, refs, &start);
            const std::vector<std::string> lines = environment.lines();
            if (c.error) {
                ASSERT_EQ(lines.size(), before + 1);
                EXPECT_EQ(lines.back(), out_of_range + c.error);
            } else {
                EXPECT_EQ(lines.size(), before);
            }
            EXPECT_EQ(controller->reference(), *c.expected);
            // The up_vector kind answers its reference's z axis.
            EXPECT_EQ(controller->update_up(Vector3(), 0.1f), c.expected->row(2));
        }
    }
}

} // namespace
