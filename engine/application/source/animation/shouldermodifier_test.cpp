/*
 * Checks a modifier that turns two bones about the line joining them, on a small skeleton whose
 * pose is set by hand. Each test loads a definition from XML, binds an instance of it to the unit
 * and sets a rotation; where the pose matters, the instance is enabled and applied as well.
 * Results are compared as world transforms worked out from the pose, so that parent rotations
 * count. A bone that cannot be found must give a log line and leave the pose alone.
 */
#include "animation/shouldermodifier.h"

#include "tests/support/channelcapture.h"
#include "tests/support/posedunit.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::BonePose;
using animation::ShoulderModifier;
using animation::ShoulderModifierInstance;
using vko::testing::axis_angle;
using vko::testing::posed_world;
using vko::testing::transform;

// Two sibling bones "left" and "right" under a spine, and a "ghost" bone
// of the set that the unit's model lacks; every bone posed.
struct Shoulder : ::testing::Test {
    Shoulder()
    {
        vko::Object3D &root = unit.add("root", nullptr, transform(axis_angle({0, 0, 1}, 0.3f), {0, 0, 100}));
        vko::Object3D &spine = unit.add("spine", &root, transform(axis_angle({1, 1, 0}, 0.2f), {0, 0, 40}));
        unit.add("left", &spine, transform(axis_angle({0, 1, 0}, 0.4f), {-20, 0, 10}));
        unit.add("right", &spine, transform(axis_angle({1, 0, 0}, -0.6f), {20, 5, 10}));
        // Entries follow the order of the set, so index 1 is the spine and index 4 the bone
        // without an object. The values differ from the object transforms above, so a result taken
        // from the objects instead of the pose would show up.
        pose = {{{0, 0, 100}, axis_angle({0, 0, 1}, 0.5f), 1, 1},
                {{0, 2, 40}, axis_angle({0, 1, 1}, 0.25f), 1, 1},
                {{-20, 0, 12}, axis_angle({1, 0, 1}, 0.7f), 1, 1},
                {{20, 3, 10}, axis_angle({1, 2, 3}, -0.4f), 1, 1},
                {{1, 1, 1}, axis_angle({0, 0, 1}, 1.0f), 1, 1}};
    }
    std::unique_ptr<ShoulderModifier> definition(const std::string &attributes)
    {
        vko::Node node;
        vko::Node::parse(node, "<modifier type=\"shoulder\" name=\"roll\" " + attributes + "/>");
        // The definition is built for the fixture's set, and its bone names become indices there:
        // "left" is 2.
        auto modifier = std::make_unique<ShoulderModifier>(*set);
        modifier->load(node);
        return modifier;
    }

    vko::testing::PosedUnit unit;
    std::unique_ptr<animation::AnimatableSet> set = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="root"/><bone name="spine"/><bone name="left"/>
           <bone name="right"/><bone name="ghost"/></animatable_set>)");
    std::vector<BonePose> pose;
};

TEST_F(Shoulder, BothBonesTurnInPlaceAboutTheLineBetweenThemByTheWeightedAngle)
{
    const auto roll = definition(R"(bone_1="left" bone_2="right")");
    ShoulderModifierInstance instance(*roll, &unit);
    instance.set_rotation(90);
    instance.enable(1.0f);
    // Half weight must give half the turn: 90 degrees times 0.5 is 45 degrees, the M_PI / 4 below.
    instance.blend(0.5f);
    ASSERT_FLOAT_EQ(instance.weight(), 0.5f);
    const Eigen::Affine3f left = posed_world(unit.object("left"), *set, pose);
    const Eigen::Affine3f right = posed_world(unit.object("right"), *set, pose);
    const Eigen::AngleAxisf turn(float(M_PI / 4), (right.translation() - left.translation()).normalized());

    instance.apply(pose);
    const struct {
        const char *bone;
        Eigen::Affine3f before;
    } bones[] = {{"left", left}, {"right", right}};
    for (const auto &bone : bones) {
        SCOPED_TRACE(bone.bone);
        const Eigen::Affine3f after = posed_world(unit.object(bone.bone), *set, pose);
        // Both bones lie on the axis, so the turn leaves their positions where they were. It acts
        // in world space, hence on the left of the old rotation.
        EXPECT_TRUE(after.translation().isApprox(bone.before.translation(), 1e-4f)) << after.translation();
        EXPECT_TRUE(after.linear().isApprox(turn.toRotationMatrix() * bone.before.linear(), 1e-4f))
            << after.linear();
    }
    EXPECT_EQ(pose[1].position.y, 2.0f) << "the spine is not touched";
}

TEST_F(Shoulder, TheRotationIsSetInDegreesAndKeptInRadians)
{
    const auto roll = definition(R"(bone_1="left" bone_2="right")");
    ShoulderModifierInstance instance(*roll, &unit);
    EXPECT_EQ(instance.rotation(), 0.0f);
    instance.set_rotation(90);
    EXPECT_FLOAT_EQ(instance.rotation(), 1.5707963f);
    EXPECT_EQ(roll->bone_1_index(), 2);
    EXPECT_EQ(roll->bone_2_index(), 3);
}

TEST_F(Shoulder, ABoneTheUnitOrTheSetLacksIsLoggedOnceAndChangesNothing)
{
    struct Case {
        const char *attributes;
        const char *logged;
    } cases[] = {
        {R"(bone_1="ghost" bone_2="right")", "[Modifier] roll: no object ghost in unit soldier\n"},
        {R"(bone_1="left" bone_2="nobody")", "[Modifier] roll: no object nobody in unit soldier\n"},
        {R"(bone_2="right")", "[Modifier] roll: no object  in unit soldier\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        vko::testing::ChannelCapture err(vko::ERR);
        const auto roll = definition(c.attributes);
        // Loading may write to the channel too, so its text is cut off before the instance's
        // message is compared.
        const std::string on_load = err.text();
        ShoulderModifierInstance instance(*roll, &unit);
        EXPECT_EQ(err.text().substr(on_load.size()), c.logged);
        instance.set_rotation(90);
        // Weight and rotation are both set, so an unchanged pose cannot be put down to a modifier
        // that is switched off.
        instance.enable(0);
        const std::vector<BonePose> before = pose;
        instance.apply(pose);
        instance.apply(pose);
        EXPECT_TRUE(vko::testing::same_pose(before, pose));
    }
}

} // namespace
