/*
 * Exercises inverse kinematics on a four-bone arm, from XML definition to changed pose. The
 * fixture builds the objects, a bone set and a pose; a test parses a small definition, binds an
 * instance of it to the unit, sets its targets and calls apply, which rewrites the pose in place.
 * Results are read back through the pose and compared with values worked out by hand or in Eigen.
 * Because apply changes the shared pose, looping tests put back the parts they depend on.
 */
#include "animation/ikmodifier.h"

#include "tests/support/channelcapture.h"
#include "tests/support/posedunit.h"
#include "tests/support/errortext.h"
#include "tests/support/scriptcall.h"
#include "utility/databound.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using animation::BonePose;
using animation::IKModifier;
using animation::IKModifierInstance;
using vko::testing::axis_angle;
using vko::testing::posed_world;
using vko::testing::transform;

Eigen::Vector3f eigen(const vko::Vector3 &v) { return {v.x, v.y, v.z}; }

Eigen::Quaternionf eigen(const vko::GQuat &q) { return {q.w, q.x, q.y, q.z}; }

// The angle between two rotations, whatever their signs.
float angle_between(const Eigen::Matrix3f &a, const Eigen::Matrix3f &b)
{
    return Eigen::AngleAxisf(a * b.transpose()).angle();
}

// An arm of four links, shoulder to hand, bent a little at every joint,
// and a crate of the model that no animation moves, rotated and scaled 2.
struct Arm : ::testing::Test {
    // The objects rest at smaller bends than the pose holds: 0.1 against 0.2 at upper, -0.2
    // against -0.4 at fore. Code that read an object's own matrix where the posed one belongs
    // would get a different hand.
    Arm()
    {
        vko::Object3D &shoulder = unit.add("shoulder", nullptr, transform({}, {0, 0, 100}));
        vko::Object3D &upper = unit.add("upper", &shoulder, transform(axis_angle({0, 0, 1}, 0.1f), {10, 0, 0}));
        vko::Object3D &fore = unit.add("fore", &upper, transform(axis_angle({0, 1, 0}, -0.2f), {30, 0, 0}));
        unit.add("hand", &fore, transform(axis_angle({1, 0, 0}, 0.3f), {30, 0, 0}));
        // Rows 0 to 2 are the axes, so the loop below scales them by 2 and leaves the crate at
        // (100, 20, 0).
        vko::Matrix4 crate = transform(axis_angle({0, 1, 0}, 0.5f), {100, 20, 0});
        for (int r = 0; r < 3; ++r)
            crate.set_row(r, crate.row(r) * 2.0f);
        unit.add("crate", nullptr, crate);
        // One record per bone in the order of the set below: shoulder 0, upper 1, fore 2, hand 3.
        // The crate has none.
        pose = {{{0, 0, 100}, {}, 1, 1},
                {{10, 0, 0}, axis_angle({0, 0, 1}, 0.2f), 1, 1},
                {{30, 0, 0}, axis_angle({0, 1, 0}, -0.4f), 1, 1},
                {{30, 0, 0}, axis_angle({1, 0, 0}, 0.3f), 1, 1}};
    }
    std::unique_ptr<IKModifier> definition(const std::string &attributes, const std::string &children)
    {
        vko::Node node;
        vko::Node::parse(node, "<modifier type=\"ik\" name=\"arm_ik\" " + attributes + "><target name=\"hand\"/>" +
                                   children + "</modifier>");
        auto modifier = std::make_unique<IKModifier>(*set);
        modifier->load(node);
        return modifier;
    }
    // At full weight unless said otherwise.
    std::unique_ptr<IKModifierInstance> instance(const IKModifier &definition, bool enabled = true)
    {
        auto made = std::make_unique<IKModifierInstance>(definition, &unit);
        if (enabled)
            made->enable(0);
        return made;
    }
    Eigen::Affine3f world(const char *bone) const { return posed_world(unit.object(bone), *set, pose); }
    vko::Vector3 hand() const
    {
        const Eigen::Vector3f p = world("hand").translation();
        return {p.x(), p.y(), p.z()};
    }

    vko::testing::PosedUnit unit;
    std::unique_ptr<animation::AnimatableSet> set = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="shoulder"/><bone name="upper"/><bone name="fore"/>
           <bone name="hand"/></animatable_set>)");
    std::vector<BonePose> pose;
};

// --- targets -------------------------------------------------------------

TEST_F(Arm, ALockPositionerFollowsAnUnanimatedObjectAlongItsUnscaledAxesUntilTheObjectIsGone)
{
    // The offset runs 10 along the crate's z axis. With the crate turned 0.5 about y that axis is
    // (0.479, 0, 0.878), so x = 100 gives a target near (104.79, 20, 8.78).
    const auto ik = definition("", R"(<position type="lock" relative="crate" offset="0 0 10"/>)");
    const auto made = instance(*ik);
    vko::Object3D &crate = unit.object("crate");
    for (float x : {100.0f, -40.0f}) {
        SCOPED_TRACE(x);
        crate.set_local_matrix(transform(axis_angle({0, 1, 0}, 0.5f), {x, 20, 0}));
        // The positioner reads the crate's world matrix, which this brings up to date with the new
        // local one.
        crate.update_with_ancestors();
        vko::Vector3 t;
        ASSERT_TRUE(made->positioner()->target_position(t, pose, {}));
        const Eigen::Vector3f expected =
            Eigen::Vector3f(x, 20, 0) + 10 * (Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitY()) * Eigen::Vector3f::UnitZ());
        EXPECT_TRUE(eigen(t).isApprox(expected, 1e-5f)) << eigen(t);
    }
    // An object outside the unit can be followed as well. Once it is destroyed the weak handle
    // yields null, and the answer turns false without another set_object.
    auto other = std::make_unique<vko::Object3D>();
    made->positioner()->set_object(other.get());
    vko::Vector3 t;
    EXPECT_TRUE(made->positioner()->target_position(t, pose, {}));
    other.reset();
    EXPECT_FALSE(made->positioner()->target_position(t, pose, {})) << "a destroyed object answers no target";
}

// The first two cases end in a direction of zero length. Its cross and dot products with the axis
// are 0, so align_axis turns by 0 and the rotation comes back equal.
TEST_F(Arm, TheScriptRotatorAlignsAnAxisOrLeavesTheRotationWhenItHasNoDirection)
{
    const auto ik = definition("", R"(<rotation type="script"/>)");
    const auto made = instance(*ik);
    const vko::GQuat current = axis_angle({1, 2, 3}, 0.7f);
    const vko::Vector3 end{5, 6, 7};
    struct Case {
        const char *name;
        std::function<void(animation::IKRotatorInstance &)> set;
        int row;                  // -1: the rotation stays
        Eigen::Vector3f pointing; // where that row ends up
    } cases[] = {
        {"zero axis", [](auto &r) { r.set_axis(0, {0, 0, 0}); }, -1, {}},
        {"look-at at the end", [&](auto &r) { r.set_look_at(1, end); }, -1, {}},
        {"z along x", [](auto &r) { r.set_axis(2, {3, 0, 0}); }, 2, {1, 0, 0}},
        {"x looks up y", [&](auto &r) { r.set_look_at(0, end + vko::Vector3{0, 4, 0}); }, 0, {0, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.set(*made->rotator());
        vko::GQuat q = current;
        ASSERT_TRUE(made->rotator()->target_rotation(pose, end, q));
        if (c.row == -1) {
            EXPECT_TRUE(q == current);
            continue;
        }
        // Eigen keeps a rotation's axes in columns where the engine's matrix has them in rows,
        // hence col for a row index.
        const Eigen::Matrix3f m = eigen(q).toRotationMatrix();
        EXPECT_TRUE(m.col(c.row).isApprox(c.pointing, 1e-4f)) << m;
    }
}

// Expected is object * rot1 * rot2 * rot3, which puts the offset in the crate's own frame. Quarter
// turns about different axes do not commute, so the second case would fail with the order
// reversed.
TEST_F(Arm, LockRotationsComposeInOrderOnTheObjectsRotation)
{
    struct Case {
        const char *attributes;
        Eigen::Quaternionf offset;
    } cases[] = {
        {R"(rot1="0 0 1 90")", Eigen::Quaternionf(Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitZ()))},
        {R"(rot1="0 0 1 90" rot2="1 0 0 90" rot3="0 1 0 30")",
         Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitZ()) *
             Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitX()) *
             Eigen::AngleAxisf(float(M_PI / 6), Eigen::Vector3f::UnitY())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        const auto ik = definition("", std::string(R"(<rotation type="lock" relative="crate" )") + c.attributes + "/>");
        const auto &lock = dynamic_cast<const animation::LockRotator &>(*ik->rotator());
        EXPECT_TRUE(eigen(lock.rotation()).isApprox(c.offset, 1e-5f));
        vko::GQuat q = axis_angle({1, 0, 0}, 1.0f);
        ASSERT_TRUE(instance(*ik)->rotator()->target_rotation(pose, {}, q));
        // The crate still carries the fixture's scale of 2 here, yet plain 0.5 about y is
        // expected: scale must drop out when the matrix becomes a rotation.
        const Eigen::Quaternionf crate(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitY()));
        EXPECT_LT(angle_between(eigen(q).toRotationMatrix(), (crate * c.offset).toRotationMatrix()), 1e-4f);
    }
}

TEST_F(Arm, AnAnimationRotatorCopiesThePosedRotationOrAlignsOneAxisWithIt)
{
    const Eigen::Matrix3f fore = world("fore").linear();
    const vko::GQuat current = axis_angle({0, 1, 1}, 2.0f);
    for (const char *axis : {"", "x", "z"}) {
        SCOPED_TRACE(axis);
        const auto ik = definition("", std::string(R"(<rotation type="animation" target="fore" )") +
                                           (*axis ? std::string("axis=\"") + axis + "\"" : "") + "/>");
        const auto made = instance(*ik);
        // The rotator answers with what prepare sampled; without this call it would still hold its
        // initial identity.
        made->prepare(pose);
        vko::GQuat q = current;
        ASSERT_TRUE(made->rotator()->target_rotation(pose, {}, q));
        const Eigen::Matrix3f m = eigen(q).toRotationMatrix();
        if (*axis == 0)
            EXPECT_LT(angle_between(m, fore), 1e-4f);
        else {
            const int row = *axis == 'x' ? 0 : 2;
            EXPECT_TRUE(m.col(row).isApprox(fore.col(row), 1e-4f)) << m;
            // Aligning one axis keeps the starting rotation's twist about it, so the whole must
            // still differ from fore. This tells the axis cases from a full copy.
            EXPECT_GT(angle_between(m, fore), 0.01f) << "only that axis follows";
        }
    }
}

TEST_F(Arm, AnUnknownTargetTypeIsLoggedAndTheModifierWorksWithoutIt)
{
    vko::testing::ChannelCapture err(vko::ERR);
    const auto ik = definition("", R"(<bone name="hand" rotate="1"/><position type="bogus"/><rotation type="script"/>)");
    EXPECT_EQ(err.text(), "Unknown modifier type bogus\n");
    EXPECT_EQ(ik->positioner(), nullptr);
    // apply has to cope with the null positioner and go on with the rotator alone; the hand, at
    // rotate 1, then reaches the target rotation fully.
    const auto made = instance(*ik);
    const vko::GQuat t = axis_angle({1, 1, 0}, 1.2f);
    made->rotator()->set_rotation(t);
    made->apply(pose);
    EXPECT_LT(angle_between(world("hand").linear(), eigen(t).toRotationMatrix()), 1e-4f);
}

// --- the solve -------------------------------------------------------------

TEST_F(Arm, BonesAreReadWithTheirLimitsPerIteration)
{
    // Limits in the file cover the whole solve and are split over its passes: 40 degrees over 4 is
    // 10 degrees, 0.1745 rad, and 8 over 4 is 2. A missing limit reads as 10000 and is not
    // divided.
    struct Case {
        const char *iterations;
        const char *bone;
        float max_rotate, max_translate;
        bool has_axis;
        vko::Vector3 axis;
    } cases[] = {
        {"4", R"(max_rotate="40" max_translate="8")", 0.17453292f, 2.0f, false, {}},
        {"3", R"(max_rotate="90")", 0.52359877f, 10000.0f, false, {}},
        {"4", "", 10000.0f, 10000.0f, false, {}},
        {"1", R"(axis="y")", 10000.0f, 10000.0f, true, {0, 1, 0}},
        {"1", R"(axis="w")", 10000.0f, 10000.0f, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bone);
        const auto ik = definition(std::string("iterations=\"") + c.iterations + "\"",
                                   std::string(R"(<bone name="fore" )") + c.bone + "/>");
        ASSERT_EQ(ik->bones().size(), 1u);
        const animation::IKBone &bone = ik->bones()[0];
        EXPECT_EQ(bone.index, 2);
        EXPECT_FLOAT_EQ(bone.max_rotate, c.max_rotate);
        EXPECT_FLOAT_EQ(bone.max_translate, c.max_translate);
        // An unrecognised letter such as w still counts as an axis: has_axis is true, with a zero
        // vector.
        EXPECT_EQ(bone.has_axis, c.has_axis);
        EXPECT_TRUE(bone.axis == c.axis);
    }
}

// Passes beyond the bound are refused with one line naming the file, the
// value and the bound; the bound's passes are solved instead. Read on a
// script's call, the refusal fails the call.
TEST_F(Arm, IterationsAboveTheirBoundAreRefusedNamingFileValueAndBound)
{
    const vko::DataFileScope reading("data/animation/def/arm.xml");
    // The bound itself passes silently and a negative count is kept. The last value does not fit
    // 32 bits and is read as 2147483647 before the bound is checked, so the message shows that
    // number.
    struct Case {
        const char *iterations;
        int32_t kept;
        const char *line;
    } cases[] = {
        {"256", 256, ""},
        {"-3", -3, ""},
        {"2000000000", 256,
         "[IKModifier] iterations of arm_ik 2000000000 in data/animation/def/arm.xml is above its bound 256; 256 is "
         "used\n"},
        {"99999999999999", 256,
         "[IKModifier] iterations of arm_ik 2147483647 in data/animation/def/arm.xml is above its bound 256; 256 is "
         "used\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iterations);
        vko::testing::ChannelCapture err(vko::ERR);
        const auto ik = definition(std::string("iterations=\"") + c.iterations + "\"",
                                   R"(<bone name="fore" max_rotate="256"/>)");
        EXPECT_EQ(ik->iterations(), c.kept);
        EXPECT_EQ(err.text(), c.line);
        // 256 degrees over 256 passes is 1 degree each, 0.01745 rad. The refused counts must give
        // the same, so the divisor is the count kept, not the one written.
        if (c.kept == 256) { // the limit is shared among the passes that run
            EXPECT_FLOAT_EQ(ik->bones()[0].max_rotate, 256 * 0.017453292f / 256);
        }
    }
    // While this object lives, the refusal is thrown as a DataError, and its text stops at the
    // bound, without the part on what is used.
    const vko::testing::InScriptCall call;
    EXPECT_EQ(vko::testing::message_of<vko::DataError>([this] { definition("iterations=\"2000000000\"", ""); }),
              "[IKModifier] iterations of arm_ik 2000000000 in data/animation/def/arm.xml is above its bound 256");
}

// The first bone with a weight starts the written range, and every link from there to the end is
// written, listed or not: upper and hand in the last case also bring in fore.
TEST_F(Arm, OnlyLinksFromTheFirstWeightedOneAreWritten)
{
    struct Case {
        const char *bones;
        std::vector<int> written;
    } cases[] = {
        {R"(<bone name="upper"/><bone name="fore"/>)", {0, 0, 0, 0}},
        {R"(<bone name="fore" rotate="1"/>)", {0, 0, 1, 1}},
        {R"(<bone name="upper" translate="0.5"/><bone name="hand" rotate="1"/>)", {0, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bones);
        const auto ik = definition("", std::string(c.bones) + R"(<position type="script"/>)");
        const auto made = instance(*ik);
        made->positioner()->set_position({40, 30, 120});
        // Cleared so that a flag set afterwards can come only from apply.
        for (BonePose &record : pose)
            record.valid = 0;
        made->apply(pose);
        for (size_t i = 0; i < pose.size(); ++i)
            EXPECT_EQ(pose[i].valid, c.written[i]) << "record " << i;
    }
}

// The targets lie far from the pose, so a solve with any real weight would move it plainly. The
// comparison allows for rounding, so records rewritten with equal values pass too.
TEST_F(Arm, AtWeightZeroThePoseStaysAsAnimated)
{
    const auto ik = definition("iterations=\"3\"",
                               R"(<bone name="upper" translate="1" rotate="1"/><bone name="fore" rotate="1"/>
                                  <position type="script"/><rotation type="script"/>)");
    const auto made = instance(*ik, false);
    made->positioner()->set_position({0, 50, 50});
    made->rotator()->set_rotation(axis_angle({0, 0, 1}, 2.0f));
    const std::vector<BonePose> before = pose;
    made->apply(pose);
    for (size_t i = 0; i < pose.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT((eigen(pose[i].position) - eigen(before[i].position)).norm(), 1e-4f);
        EXPECT_LT(angle_between(eigen(pose[i].rotation).toRotationMatrix(),
                                eigen(before[i].rotation).toRotationMatrix()),
                  1e-4f);
    }
}

TEST_F(Arm, AFullTranslateReachesTheTargetInOneIterationWithinItsLimit)
{
    const vko::Vector3 start = hand();
    // The step (12, -9, 0) has length sqrt(144 + 81) = 15 and direction (0.8, -0.6, 0), which the
    // limited case must keep while covering only 5.
    const vko::Vector3 t = start + vko::Vector3{12, -9, 0}; // 15 away
    struct Case {
        const char *limit;
        float travelled;
    } cases[] = {{"", 15.0f}, {R"(max_translate="5")", 5.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        // The previous case left a moved shoulder in the pose, while start was measured from this
        // position.
        pose[0].position = {0, 0, 100};
        const auto ik = definition("", std::string(R"(<bone name="shoulder" translate="1" )") + c.limit +
                                           R"(/><position type="script"/>)");
        const auto made = instance(*ik);
        made->positioner()->set_position(t);
        made->apply(pose);
        const Eigen::Vector3f moved = eigen(hand()) - eigen(start);
        EXPECT_NEAR(moved.norm(), c.travelled, 1e-3f);
        EXPECT_TRUE(moved.normalized().isApprox(Eigen::Vector3f(0.8f, -0.6f, 0), 1e-4f)) << moved;
    }
}

TEST_F(Arm, MaxRotateLimitsTheTurnOfEveryIteration)
{
    // Behind the shoulder: the upper arm has to turn by far more than 90 degrees.
    const auto ik = definition("iterations=\"3\"", R"(<bone name="upper" rotate="3" max_rotate="90"/>
                                                      <position type="script"/>)");
    const auto made = instance(*ik);
    const Eigen::Matrix3f before = world("upper").linear();
    made->positioner()->set_position({-60, -5, 100});
    made->apply(pose);
    EXPECT_NEAR(angle_between(world("upper").linear(), before), float(M_PI / 2), 1e-4f);
}

TEST_F(Arm, AHingedBoneTurnsOnlyAboutItsOwnAxis)
{
    const auto ik = definition("", R"(<bone name="fore" rotate="1" axis="y"/><rotation type="script"/>)");
    const auto made = instance(*ik);
    const Eigen::Affine3f before = world("fore");
    made->rotator()->set_rotation(axis_angle({1, 1, 1}, 1.0f));
    made->apply(pose);
    // This is the turn in world space. The axis of a turn near zero is arbitrary, so the angle is
    // checked first; the cross product vanishes whichever way the axis points.
    const Eigen::AngleAxisf turn(world("fore").linear() * before.linear().transpose());
    EXPECT_GT(turn.angle(), 0.05f);
    EXPECT_LT(turn.axis().cross(before.linear().col(1).normalized()).norm(), 1e-3f) << turn.axis();
    EXPECT_TRUE(world("fore").translation().isApprox(before.translation(), 1e-4f));
}

TEST_F(Arm, WithBothTargetsTheEndIsOrientedOnceAtTheDeepestBone)
{
    const vko::GQuat t = axis_angle({0, 1, 1}, 0.8f);
    const vko::Vector3 start = hand();
    // With one pass the shoulder carries the hand the full (3, 4, 0), 5 units. With none the hand
    // stays at start. It must have the target rotation in both cases, so orienting the end neither
    // depends on a pass nor shifts the hand.
    const vko::Vector3 target = start + vko::Vector3{3, 4, 0};
    struct Case {
        const char *iterations;
        vko::Vector3 reached;
    } cases[] = {{"1", target}, {"0", start}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iterations);
        pose[0].position = {0, 0, 100};
        const auto ik = definition(std::string("iterations=\"") + c.iterations + "\"",
                                   R"(<bone name="shoulder" translate="1"/><bone name="fore" rotate="1"/>
                                      <position type="script"/><rotation type="script"/>)");
        const auto made = instance(*ik);
        made->positioner()->set_position(target);
        made->rotator()->set_rotation(t);
        made->apply(pose);
        EXPECT_TRUE(eigen(hand()).isApprox(eigen(c.reached), 1e-4f)) << eigen(hand());
        EXPECT_LT(angle_between(world("hand").linear(), eigen(t).toRotationMatrix()), 1e-4f);
    }
}

TEST_F(Arm, NeitherTargetAnsweringLeavesEveryRecord)
{
    // The two targets fail in different ways: the rotation lock names no object and never gets
    // one, while the position lock loses its object after the instance is made.
    const auto ik = definition("", R"(<bone name="upper" translate="1" rotate="1"/>
                                      <position type="lock"/><rotation type="lock"/>)");
    const auto made = instance(*ik);
    auto gone = std::make_unique<vko::Object3D>();
    made->positioner()->set_object(gone.get());
    gone.reset();
    for (BonePose &record : pose)
        record.valid = 0;
    const std::vector<BonePose> before = pose;
    made->apply(pose);
    EXPECT_TRUE(vko::testing::same_pose(before, pose));
}

TEST_F(Arm, AMissingTargetObjectIsLoggedOnceAndChangesNothing)
{
    vko::Node node;
    vko::Node::parse(node, R"(<modifier type="ik" name="arm_ik"><target name="claw"/><bone name="upper" rotate="1"/>
                              <position type="script"/></modifier>)");
    IKModifier ik(*set);
    ik.load(node);
    // The name is looked up when the instance is made, not when the definition is loaded, so the
    // capture is opened only here.
    vko::testing::ChannelCapture err(vko::ERR);
    const auto made = instance(ik);
    EXPECT_EQ(err.text(), "[Modifier] arm_ik: no object claw in unit soldier\n");
    const std::vector<BonePose> before = pose;
    made->apply(pose);
    EXPECT_TRUE(vko::testing::same_pose(before, pose));
}

} // namespace
