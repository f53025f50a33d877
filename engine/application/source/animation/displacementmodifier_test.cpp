/*
 * Poses a small skeleton, applies displacement modifiers to it and compares the pose and the
 * bones' world transforms before and after. The fixture holds the unit, the animatable set and one
 * pose record for each bone of the set; definition() loads modifier text against that set, and an
 * instance is then built from the definition and the unit. An instance gets its weight through
 * enable and blend and its vector through set_displacement, and apply then edits the fixture's
 * pose in place. The last test stops at the definition and looks at the order, the defaults and
 * the error of loading.
 */
#include "animation/displacementmodifier.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/posedunit.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::BonePose;
using animation::DisplacementModifier;
using animation::DisplacementModifierInstance;
using vko::Vector3;
using vko::testing::axis_angle;
using vko::testing::posed_world;
using vko::testing::transform;

// root, hips, spine, arm and hand in a line, a foot under the hips off it;
// every bone posed, turned a little so that world and local moves differ.
struct Displacement : ::testing::Test {
    Displacement()
    {
        vko::Object3D *parent = nullptr;
        // Each bone becomes the parent of the next, so the hand ends a chain of five links: root
        // 0, hips 1, spine 2, arm 3, hand 4.
        for (const char *name : {"root", "hips", "spine", "arm", "hand"})
            parent = &unit.add(name, parent, transform(axis_angle({0, 0, 1}, 0.3f), {0, 0, 10}));
        unit.add("foot", &unit.object("hips"), transform({}, {0, 0, -50}));
        // One record for each bone of the set, the ghost included, so that a set index is also a
        // pose index. The angles grow from 0.2 for the root to 1.4 for the ghost, which gives each
        // bone a rotation of its own.
        for (size_t i = 0; i < set->num_bones(); ++i)
            pose.push_back({{1, 0, 10}, axis_angle({1, 0, 1}, 0.2f * float(i + 1)), 1, 1});
    }
    std::unique_ptr<DisplacementModifier> definition(const std::string &bones)
    {
        // The name "lean" given here comes back in the log line that a missing last bone produces.
        vko::Node node;
        vko::Node::parse(node, "<modifier type=\"displacement\" name=\"lean\">" + bones + "</modifier>");
        auto modifier = std::make_unique<DisplacementModifier>(*set);
        modifier->load(node);
        return modifier;
    }
    Eigen::Vector3f world_position(const char *name) const
    {
        return posed_world(unit.object(name), *set, pose).translation();
    }

    vko::testing::PosedUnit unit;
    // The order of the bones fixes the indices the tests use: the hand is 4 and the foot 5. The
    // ghost is in the set but has no object in the unit, which is how a last bone can have an
    // index and still give no chain.
    std::unique_ptr<animation::AnimatableSet> set = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="root"/><bone name="hips"/><bone name="spine"/><bone name="arm"/>
           <bone name="hand"/><bone name="foot"/><bone name="ghost"/></animatable_set>)");
    std::vector<BonePose> pose;
};

// The last bone listed decides the chain, so the hand has to stay at the end: with the foot last,
// the spine and the hand would both be off it.
const char *const LEAN = R"(<bone name="foot"/><bone name="spine" ratio="0.5"/><bone name="hand"/>)";

TEST_F(Displacement, ListedBonesOnTheChainMoveByTheirRatioOfTheWeightedVector)
{
    const auto lean = definition(LEAN);
    DisplacementModifierInstance instance(*lean, &unit);
    EXPECT_EQ(instance.num_moved_bones(), 2u) << "the foot is off the hand's chain";
    // Half of a one second fade gives weight 0.5. The spine then moves by 0.5 x 0.5 = 0.25 of the
    // vector and the hand by 1 x 0.5. The arm between them has to stay, though its parent moves,
    // so its local transform is rewritten too.
    instance.enable(1.0f);
    instance.blend(0.5f);
    instance.set_displacement({10, -4, 2});
    const Eigen::Vector3f d(10, -4, 2);
    struct {
        const char *bone;
        Eigen::Vector3f moved_by;
    } expected[] = {{"root", {0, 0, 0}}, {"hips", {0, 0, 0}},     {"spine", d * 0.25f},
                    {"arm", {0, 0, 0}},  {"hand", d * 0.5f},      {"foot", {0, 0, 0}}};
    std::vector<Eigen::Affine3f> before;
    for (const auto &bone : expected)
        before.push_back(posed_world(unit.object(bone.bone), *set, pose));
    // The foot's record is kept to show that it is not written at all, which is stricter than its
    // world position staying put.
    const BonePose foot = pose[5];
    instance.apply(pose);
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].bone);
        const Eigen::Affine3f after = posed_world(unit.object(expected[i].bone), *set, pose);
        const Eigen::Vector3f moved = after.translation() - before[i].translation();
        EXPECT_LT((moved - expected[i].moved_by).norm(), 1e-3f) << moved;
        EXPECT_TRUE(after.linear().isApprox(before[i].linear(), 1e-4f)) << "no bone turns";
    }
    EXPECT_TRUE(vko::testing::same_pose(std::span(&pose[5], 1), std::span(&foot, 1)));
}

TEST_F(Displacement, NoVectorOrNoChainLeavesThePose)
{
    struct Case {
        const char *name;
        const char *bones;
        Vector3 displacement;
        const char *logged;
    } cases[] = {
        {"zero displacement with bones listed", LEAN, {0, 0, 0}, ""},
        {"a last bone the model lacks", R"(<bone name="spine"/><bone name="ghost"/>)", {5, 5, 5},
         "[Modifier] lean: no object ghost in unit soldier\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto lean = definition(c.bones);
        // The capture has to exist before the instance, because the missing object is logged in
        // the constructor and not in apply.
        vko::testing::ChannelCapture err(vko::ERR);
        DisplacementModifierInstance instance(*lean, &unit);
        EXPECT_EQ(err.text(), c.logged);
        instance.set_displacement(c.displacement);
        // A fade of no length gives full weight at once, so a weight of zero cannot be what keeps
        // the pose unchanged. In the ghost case the spine exists and is listed, but without a
        // chain it does not move either.
        instance.enable(0);
        const std::vector<BonePose> before = pose;
        instance.apply(pose);
        EXPECT_TRUE(vko::testing::same_pose(before, pose));
    }
}

TEST_F(Displacement, TheDefinitionListsItsBonesInDocumentOrder)
{
    // The child named "other" is passed over by its node name, even though its name attribute is a
    // bone of the set. The indices 4 and 1 come from the set, not from the place in the list.
    const auto lean = definition(R"(<bone name="hand" ratio="0.25"/><other name="arm"/><bone name="hips"/>)");
    ASSERT_EQ(lean->bones().size(), 2u);
    EXPECT_EQ(lean->bones()[0].name, vko::idstring("hand"));
    EXPECT_EQ(lean->bones()[0].index, 4);
    EXPECT_EQ(lean->bones()[0].ratio, 0.25f);
    EXPECT_EQ(lean->bones()[1].index, 1);
    EXPECT_EQ(lean->bones()[1].ratio, 1.0f) << "the default ratio";
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { definition(R"(<other name="arm"/>)"); }),
              "engine/application/source/animation/modifier:1493 _bones.size() > 0 No bones in displacement "
              "modifier.");
}

} // namespace
