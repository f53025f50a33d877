/*
 * Runs the ground-fitting modifier on a two-legged skeleton over slabs held in a Bullet collision
 * world, whose ray tests answer the modifier's queries. The usual test lays ground relative to the
 * height of the posed feet, loads a definition from XML and steps an instance of it with a fixed
 * time step. It then checks the body and foot offsets, or compares bone transforms in the
 * resulting pose with those of the animated one.
 */
#include "animation/standmodifier.h"

#include "tests/support/channelcapture.h"
#include "tests/support/posedunit.h"
#include "veskox/utility/debugstream.h"

#include <btBulletCollisionCommon.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using animation::BonePose;
using animation::StandModifier;
using animation::StandModifierInstance;
using vko::testing::axis_angle;
using vko::testing::posed_world;
using vko::testing::transform;

constexpr int GROUND_SLOT = 1;
constexpr float DT = 0.1f; // 10 units a frame at the default speeds

// A unit whose rays meet boxes of a Bullet collision world, all in slot 1.
class GroundedUnit : public vko::testing::PosedUnit {
public:
    // The world keeps pointers to the other three, so they are declared before it and destroyed
    // after it.
    GroundedUnit() : _dispatcher(&_configuration), _world(&_dispatcher, &_broadphase, &_configuration) {}
    ~GroundedUnit() override
    {
        // The vectors of objects and shapes die before the world does, so the objects are taken
        // out first; otherwise the world would hold dangling pointers.
        for (auto &object : _objects)
            _world.removeCollisionObject(object.get());
    }
    // A slab 20 wide whose top is at the height, under (x, y).
    void add_ground(float x, float y, float top)
    {
        // btBoxShape takes half extents, and the transform places the centre: a top at 0 puts the
        // centre at z -10.
        _shapes.push_back(std::make_unique<btBoxShape>(btVector3(10, 10, 10)));
        _objects.push_back(std::make_unique<btCollisionObject>());
        _objects.back()->setCollisionShape(_shapes.back().get());
        _objects.back()->setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(x, y, top - 10)));
        _world.addCollisionObject(_objects.back().get());
    }
    void clear_ground()
    {
        for (auto &object : _objects)
            _world.removeCollisionObject(object.get());
        // Objects are freed after they leave the world and before the shapes they point to.
        _objects.clear();
        _shapes.clear();
    }
    bool cast_ray(const vko::Vector3 &from, const vko::Vector3 &to, const vko::SlotMask &slots,
                  vko::Vector3 &hit) const override
    {
        // The slot is tested here because the Bullet objects are added without one.
        if (!slots.test(GROUND_SLOT))
            return false;
        const btVector3 a(from.x, from.y, from.z), b(to.x, to.y, to.z);
        btCollisionWorld::ClosestRayResultCallback closest(a, b);
        _world.rayTest(a, b, closest);
        if (!closest.hasHit())
            return false;
        hit = {closest.m_hitPointWorld.x(), closest.m_hitPointWorld.y(), closest.m_hitPointWorld.z()};
        return true;
    }

private:
    btDefaultCollisionConfiguration _configuration;
    btCollisionDispatcher _dispatcher;
    btDbvtBroadphase _broadphase;
    btCollisionWorld _world;
    std::vector<std::unique_ptr<btBoxShape>> _shapes;
    std::vector<std::unique_ptr<btCollisionObject>> _objects;
};

// Hips 100 above the ground and two bent legs whose bones point their x
// axes down the leg and bend about the knee's z axis (forward); the left
// foot stands at y 10, the right at y -10.
struct Legs : ::testing::Test {
    Legs()
    {
        vko::Object3D &hips = unit.add("hips", nullptr, transform({}, {0, 0, 100}));
        for (const char *side : {"l", "r"}) {
            const float y = *side == 'l' ? 10.0f : -10.0f;
            const std::string s(side);
            // The turns add up to zero at the foot (1.4 + 0.35 - 1.75), so it stands level. From
            // the hips at 100 the two bones of length 45 come down by about 44.3 each, which
            // leaves the feet at about 11.4.
            vko::Object3D &thigh =
                unit.add((s + "_thigh").c_str(), &hips, transform(axis_angle({0, 1, 0}, 1.4f), {0, y, 0}));
            vko::Object3D &knee = unit.add((s + "_knee").c_str(), &thigh, transform(axis_angle({0, 1, 0}, 0.35f), {45, 0, 0}));
            unit.add((s + "_foot").c_str(), &knee, transform(axis_angle({0, 1, 0}, -1.75f), {45, 0, 0}));
        }
        // The entries keep their defaults, so heights such as the hips' 100 come from the unit's
        // objects.
        pose.resize(set->num_bones());
        foot_height = world("l_foot").translation().z();
    }
    // The right leg names no thigh: the link above the knee serves.
    std::unique_ptr<StandModifier> definition(const std::string &children, const std::string &left_leg = "")
    {
        vko::Node node;
        vko::Node::parse(node, R"(<modifier type="stand" name="feet">
                                     <leg thigh="l_thigh" knee="l_knee" foot="l_foot" )" +
                                   left_leg + R"(/><leg knee="r_knee" foot="r_foot"/>)" + children + "</modifier>");
        auto modifier = std::make_unique<StandModifier>(*set);
        modifier->load(node);
        return modifier;
    }
    // Ground under each foot at its height above the feet; NAN: none.
    void ground(float left, float right)
    {
        unit.clear_ground();
        if (!std::isnan(left))
            unit.add_ground(0, 10, foot_height + left);
        if (!std::isnan(right))
            unit.add_ground(0, -10, foot_height + right);
    }
    // Every frame starts from the animated pose, as the blender's does.
    void frames(StandModifierInstance &instance, int count)
    {
        for (int i = 0; i < count; ++i) {
            // apply changes the pose in place; without a fresh copy each frame's shift would be
            // added to the last one's.
            result = pose;
            instance.apply(result, DT);
        }
    }
    std::unique_ptr<StandModifierInstance> instance(const StandModifier &definition)
    {
        auto made = std::make_unique<StandModifierInstance>(definition, &unit);
        // This gives the full weight at once, so the offsets depend on ground, speeds and limits
        // alone.
        made->enable(0);
        return made;
    }
    Eigen::Affine3f world(const char *bone, bool applied = false) const
    {
        return posed_world(unit.object(bone), *set, applied ? result : pose);
    }

    GroundedUnit unit;
    std::unique_ptr<animation::AnimatableSet> set = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="hips"/><bone name="l_thigh"/><bone name="l_knee"/>
           <bone name="l_foot"/><bone name="r_thigh"/><bone name="r_knee"/><bone name="r_foot"/></animatable_set>)");
    std::vector<BonePose> pose;
    std::vector<BonePose> result;
    float foot_height = 0;
};

const std::string RAYS = R"(<raycast slots="1"/>)";

TEST_F(Legs, BodyAndFeetFollowTheGroundAtTheirSpeedsWithinTheirLimits)
{
    // By default a frame moves body and feet by at most 10. With the ground 30 down on the left
    // the body needs three frames; the left foot then needs 0 and the right one 30 to stay on its
    // own ground. With max_fall 25 the left foot is still 5 short, which the default max_drop of 5
    // just covers.
    struct Case {
        const char *name;
        std::string children;
        float left, right; // ground above each foot
        std::vector<float> body;
        // Over nothing a foot asks the body for the default void_fall of 20, where the last three
        // cases settle. The foot itself gets minus void_drop, -3 or 0, with no correction for the
        // body.
        float left_foot, right_foot;
    } cases[] = {
        {"flat", RAYS, 0, 0, {0, 0, 0}, 0, 0},
        {"30 down under the left", RAYS, -30, 0, {-10, -20, -30, -30}, 0, 30},
        {"max_fall 25", RAYS + R"(<character max_fall="25"/>)", -30, 0, {-10, -20, -25, -25}, -5, 25},
        {"raised 40", RAYS, 40, 40, {10, 20, 20}, 20, 20},
        {"slower body", RAYS + R"(<character speed="50"/>)", -30, 0, {-5, -10, -15}, -5, 15},
        {"void left", RAYS + R"(<feet void_drop="3"/>)", NAN, 0, {-10, -20, -20}, -3, 20},
        {"other slots", R"(<raycast slots="2"/>)", 0, 0, {-10, -20, -20}, 0, 0},
        {"no raycast", "", 0, 0, {-10, -20, -20}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ground(c.left, c.right);
        const auto stand = definition(c.children);
        const auto made = instance(*stand);
        for (size_t frame = 0; frame < c.body.size(); ++frame) {
            frames(*made, 1);
            EXPECT_NEAR(made->body_offset(), c.body[frame], 1e-3f) << "frame " << frame;
        }
        EXPECT_NEAR(made->foot_offset(0), c.left_foot, 1e-3f);
        EXPECT_NEAR(made->foot_offset(1), c.right_foot, 1e-3f);
        EXPECT_NEAR(world("hips", true).translation().z(), 100 + c.body.back(), 1e-3f);
    }
}

TEST_F(Legs, OnFlatGroundAtTheFeetsHeightThePoseIsRewrittenUnchanged)
{
    ground(0, 0);
    const auto stand = definition(RAYS);
    const auto made = instance(*stand);
    frames(*made, 3);
    for (const char *bone : {"hips", "l_thigh", "l_knee", "l_foot", "r_thigh", "r_knee", "r_foot"}) {
        SCOPED_TRACE(bone);
        // A valid of 1 shows that the chain wrote the bone. The transforms match because a solve
        // with offset 0 finds the knee where it was, and the x axes already point down the leg.
        EXPECT_EQ(result[size_t(set->index_of(vko::idstring(bone)))].valid, 1);
        EXPECT_TRUE(world(bone, true).matrix().isApprox(world(bone).matrix(), 1e-4f)) << world(bone, true).matrix();
    }
}

TEST_F(Legs, AtWeightZeroTheOffsetsReturnToZeroAtTheirSpeeds)
{
    ground(-30, 0);
    const auto stand = definition(RAYS);
    const auto made = instance(*stand);
    frames(*made, 4);
    ASSERT_NEAR(made->body_offset(), -30, 1e-3f);
    // At weight 0 the targets are 0, but the speed limit still holds, so the offsets come back
    // from -30 and 30 by 10 a frame.
    made->disable(0);
    ASSERT_EQ(made->weight(), 0.0f);
    for (float expected : {-20.0f, -10.0f, 0.0f, 0.0f}) {
        frames(*made, 1);
        EXPECT_NEAR(made->body_offset(), expected, 1e-3f);
        EXPECT_NEAR(made->foot_offset(1), -expected, 1e-3f);
    }
}

TEST_F(Legs, ALegOutOfReachKeepsTheKneeOnTheThighFootLine)
{
    ground(-40, 0);
    // max_fall 0 holds the body, so the left foot goes down alone, 10 a frame for four frames.
    // Thigh to foot is about 88.6 in the pose and ends near 128.6, past the 90 that the two bones
    // can span.
    const auto stand = definition(RAYS + R"(<character max_fall="0"/><feet max_drop="40"/>)");
    const auto made = instance(*stand);
    frames(*made, 4);
    ASSERT_NEAR(made->foot_offset(0), -40, 1e-3f);
    const Eigen::Vector3f t = world("l_thigh", true).translation();
    const Eigen::Vector3f k = world("l_knee", true).translation();
    const Eigen::Vector3f f = world("l_foot", true).translation();
    EXPECT_GT((f - t).norm(), 90.0f) << "beyond the leg's length";
    EXPECT_LT((k - t).normalized().cross((f - t).normalized()).norm(), 1e-4f);
    EXPECT_NEAR((k - t).norm(), (f - t).norm() / 2, 1e-3f) << "thigh and shin are equally long";
}

TEST_F(Legs, KneeAndFootRotationsAreReAimedUnlessTheSkinPropertyIsNone)
{
    struct Case {
        const char *skin;
        // Whether the knee keeps its animated rotation. The first case leaves the attribute out to
        // test the default.
        bool knee_kept;
    } cases[] = {{"", false}, {R"(skin_property="x_to_next_bone")", false}, {R"(skin_property="none")", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.skin);
        ground(-30, 0);
        const auto stand = definition(RAYS, c.skin);
        const auto made = instance(*stand);
        frames(*made, 1);
        const Eigen::Affine3f knee = world("l_knee", true);
        EXPECT_GT((knee.translation() - world("l_knee").translation()).norm(), 1.0f) << "the knee moved";
        EXPECT_EQ(knee.linear().isApprox(world("l_knee").linear(), 1e-4f), c.knee_kept);
        // Re-aiming ends before the foot, so its world rotation holds in each case.
        EXPECT_TRUE(world("l_foot", true).linear().isApprox(world("l_foot").linear(), 1e-4f));
        if (!c.knee_kept) {
            const Eigen::Vector3f shin = world("l_foot", true).translation() - knee.translation();
            EXPECT_TRUE(knee.linear().col(0).isApprox(shin.normalized(), 1e-4f)) << "x points at the foot";
        }
    }
}

TEST_F(Legs, AFootTheModelLacksIsLoggedAndItsLegLeftOut)
{
    vko::Node node;
    // The set has no "ghost" either, so the foot's index stays -1 and the message below has an
    // empty name.
    vko::Node::parse(node, R"(<modifier type="stand" name="feet"><leg knee="l_knee" foot="ghost"/>
                              <leg knee="r_knee" foot="r_foot"/></modifier>)");
    StandModifier stand(*set);
    stand.load(node);
    // Started after loading, so that it holds what the instance's constructor logs.
    vko::testing::ChannelCapture err(vko::ERR);
    const auto made = instance(stand);
    EXPECT_EQ(err.text(), "[Modifier] feet: no object  in unit soldier\n");
    EXPECT_EQ(made->num_legs(), 1u);
    // The definition still lists both legs, so the one that names neither thigh nor skin property
    // is at index 1 here.
    EXPECT_EQ(stand.legs()[1].skin_property, animation::StandLeg::X_TO_NEXT_BONE);
    EXPECT_EQ(stand.legs()[1].thigh, -1);
}

} // namespace
