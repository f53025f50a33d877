/*
 * Checks the frozen pose against a small posed unit: what is stored for root and other bones, how
 * samples behave over time, what a failed capture leaves behind and how the object ends. Samples
 * are built back into matrices, to be compared with the transforms the fixture was made from.
 */
#include "animation/snapshotanimation.h"

#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"
#include "tests/support/posedunit.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using animation::SnapshotAnimation;
using vko::GQuat;
using vko::Matrix4;
using vko::Vector3;
using vko::testing::axis_angle;
using vko::testing::transform;

// A unit turned a quarter about z at (100, 0, 0) with a root bone under a
// placement object and a bone below it; the set marks the root.
struct Snapshot : ::testing::Test {
    Snapshot()
    {
        // The unit is both turned and moved, so a root stored in world space would not match the
        // expected transform.
        unit.rotation = axis_angle({0, 0, 1}, 1.5707963f);
        unit.position = {100, 0, 0};
        vko::Object3D &placement = unit.add("placement", nullptr, transform(unit.rotation, unit.position), false);
        vko::Object3D &root = unit.add("root", &placement, transform(axis_angle({1, 0, 0}, 0.5f), {0, 10, 0}));
        unit.add("arm", &root, transform(axis_angle({0, 1, 0}, 0.25f), {5, 0, 0}));
    }
    // The matrix of a sample at a time.
    static Matrix4 sample(const SnapshotAnimation &snapshot, int32_t bone, float t)
    {
        return transform(snapshot.sample_rotation(bone, t), snapshot.sample_position(bone, t));
    }

    vko::testing::PosedUnit unit;
    std::unique_ptr<animation::AnimatableSet> set = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="root" root="true"/><bone name="arm"/></animatable_set>)");
};

TEST_F(Snapshot, RootsAreTakenRelativeToTheUnitAndTheOthersAsTheyStand)
{
    SnapshotAnimation snapshot;
    snapshot.capture(*set, unit);
    EXPECT_EQ(snapshot.animatable_set(), set.get());
    EXPECT_ALL_NEAR(snapshot.reference_transform(), transform(unit.rotation, unit.position), 1e-6f);
    // The root's world transform is its local one under the placement,
    // which stands where the unit does.
    EXPECT_ALL_NEAR(sample(snapshot, 0, 0), transform(axis_angle({1, 0, 0}, 0.5f), {0, 10, 0}), 1e-4f);
    EXPECT_ALL_NEAR(sample(snapshot, 1, 0), transform(axis_angle({0, 1, 0}, 0.25f), {5, 0, 0}), 1e-5f);
    // A tolerance of zero asks for identical values: the time must have no influence at all.
    EXPECT_ALL_NEAR(sample(snapshot, 1, 9999), sample(snapshot, 1, 0), 0.0f);
    EXPECT_ALL_NEAR(sample(snapshot, 0, 9999), sample(snapshot, 0, 0), 0.0f);
}

TEST_F(Snapshot, ItIsAStillAnimationOfItsOwnName)
{
    SnapshotAnimation snapshot;
    EXPECT_EQ(snapshot.animatable_set(), nullptr);
    snapshot.capture(*set, unit);
    EXPECT_EQ(snapshot.name(), vko::idstring("<snapshot>"));
    EXPECT_EQ(snapshot.length(), 10000.0f);
    // The snapshot class does not override loop_transform, bone_weight or is_static, so these
    // three values come from its base.
    EXPECT_EQ(snapshot.loop_transform(), Matrix4());
    EXPECT_EQ(snapshot.bone_weight(1), 1.0f);
    EXPECT_TRUE(snapshot.has_channel(1));
    EXPECT_FALSE(snapshot.is_static(1));
    EXPECT_EQ(snapshot.positions().size(), 2u);
    // Bones 0 and 1 were captured; 7 falls back to the zero position.
    EXPECT_EQ(snapshot.sample_position(7, 0), Vector3()) << "outside the capture";
}

TEST_F(Snapshot, ABoneTheModelLacksRaisesWithTheThreeNamesAndKeepsTheEarlierCapture)
{
    SnapshotAnimation snapshot;
    snapshot.capture(*set, unit);
    // The root is found before the tail is missed, so this capture fails halfway, with one bone
    // already read.
    const auto more = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="root" root="true"/><bone name="tail"/></animatable_set>)");
    // The text begins with the fixed source and line, then the condition as it is written in the
    // check.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { snapshot.capture(*more, unit); }),
              "engine/application/source/animation/ik:192 object != 0 model soldier_model in unit soldier has no "
              "object named tail");
    EXPECT_EQ(snapshot.animatable_set(), set.get());
    EXPECT_EQ(snapshot.positions().size(), 2u);
}

TEST_F(Snapshot, TheLastHolderEndsIt)
{
    // Made with new because the last release deletes the object; the tests above keep theirs on
    // the stack and never release them.
    auto *snapshot = new SnapshotAnimation;
    snapshot->acquire();
    snapshot->release(); // ASan reports a leak if it stays
}

} // namespace
