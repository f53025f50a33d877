/*
 * Links the hand of a three bone unit to a free object and checks how the alignment bone's pose
 * record changes. The fixture supplies the unit, the set, the target handle and a pose, and
 * linked() returns an instance that already has its weight and its link. Expected results are
 * worked out separately with Eigen, whose column convention reverses the order of the products.
 * Other tests cover the loss of the target, the setups in which nothing moves, and the calls made
 * from Lua, which use a fixture derived from the first.
 */
#include "animation/dynamiclinkmodifier.h"

#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"
#include "tests/support/posedunit.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::BonePose;
using animation::DynamicLinkModifier;
using animation::DynamicLinkModifierInstance;
using vko::testing::axis_angle;
using vko::testing::posed_world;
using vko::testing::transform;

// hips (the alignment bone), spine and hand of the unit's model, posed,
// and a handle of something else to hold on to.
struct Link : ::testing::Test {
    // The pose differs from the local matrices given to the objects, so a chain that read the
    // model instead of the pose would give other results.
    Link()
    {
        vko::Object3D &hips = unit.add("hips", nullptr, transform({}, {0, 0, 90}));
        vko::Object3D &spine = unit.add("spine", &hips, transform(axis_angle({0, 1, 0}, 0.2f), {0, 0, 30}));
        unit.add("hand", &spine, transform(axis_angle({1, 0, 0}, 0.4f), {40, 0, 20}));
        handle->set_local_matrix(transform(axis_angle({1, 2, 3}, 1.1f), {150, -30, 120}));
        // apply reads the target's world matrix as it stands, so it has to be brought up to date
        // after the local one is set.
        handle->update_with_ancestors();
        // The records follow the order of the set: hips 0, spine 1, hand 2.
        pose = {{{5, 0, 90}, axis_angle({0, 0, 1}, 0.5f), 1, 1},
                {{0, 2, 30}, axis_angle({0, 1, 1}, 0.25f), 1, 1},
                {{40, 0, 25}, axis_angle({1, 0, 1}, 0.7f), 1, 1}};
    }
    // Linked from the hand to the handle at the weight.
    std::unique_ptr<DynamicLinkModifierInstance> linked(float weight, vko::Object3D *target)
    {
        auto instance = std::make_unique<DynamicLinkModifierInstance>(definition, &unit);
        instance->enable(1);
        // Advances a one second fade by the weight itself. That gives the same number back for 0,
        // 0.5 and 1, on the smoothstep curve as on a linear one, but not in between: smoothstep
        // turns 0.25 into about 0.156. New cases should keep to those three values.
        instance->blend(weight);
        instance->link(&unit.object("hand"), target);
        return instance;
    }

    vko::testing::PosedUnit unit;
    std::unique_ptr<animation::AnimatableSet> set = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="hips" alignment="true"/><bone name="spine"/><bone name="hand"/>
           </animatable_set>)");
    // Built from the set, so it has to be declared after it.
    DynamicLinkModifier definition{*set};
    // Held by pointer so that a test can destroy the target while an instance is still linked to
    // it.
    std::unique_ptr<vko::Object3D> handle = std::make_unique<vko::Object3D>();
    std::vector<BonePose> pose;
};

TEST_F(Link, AtFullWeightTheLinkedObjectLandsOnTheTarget)
{
    const auto instance = linked(1, handle.get());
    ASSERT_FLOAT_EQ(instance->weight(), 1.0f);
    // The hand's place and the expected matrix have to be taken before apply, which overwrites the
    // hips' record they are computed from.
    const Eigen::Affine3f hand = posed_world(unit.object("hand"), *set, pose);
    const Eigen::Affine3f target = vko::testing::eigen_of(handle->world_matrix());
    // N = P x inverse(L) x T in our rows is T L^-1 P in Eigen's columns.
    const Eigen::Affine3f n = target * hand.inverse() * vko::testing::eigen_of(pose[0]);
    instance->apply(pose);
    EXPECT_TRUE(vko::testing::eigen_of(pose[0]).matrix().isApprox(n.matrix(), 1e-4f));
    EXPECT_TRUE(posed_world(unit.object("hand"), *set, pose).matrix().isApprox(target.matrix(), 1e-4f))
        << "the hips stand at the root, so the hand reaches the handle";
    EXPECT_EQ(pose[1].position.y, 2.0f) << "only the alignment bone moves";
}

TEST_F(Link, TheWeightAndTheTargetDecideHowFarTheAlignmentBoneMoves)
{
    struct Case {
        const char *name;
        float weight;
        bool target_on_the_hand;
        bool moves;
    } cases[] = {
        {"weight 0 leaves the pose", 0, false, false},
        {"a target where the linked object is leaves it", 1, true, false},
        {"half way", 0.5f, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Placed exactly where the posed hand is, this target makes the move from hand to target
        // the identity, so even full weight changes nothing. It is declared before the instance
        // and so outlives it.
        vko::Object3D on_hand;
        on_hand.set_local_matrix(vko::testing::matrix_of(posed_world(unit.object("hand"), *set, pose)));
        on_hand.update_with_ancestors();
        const auto instance = linked(c.weight, c.target_on_the_hand ? &on_hand : handle.get());
        // Each case works on a copy, so all start from the same pose.
        std::vector<BonePose> after = pose;
        instance->apply(after);
        if (!c.moves) {
            EXPECT_ALL_NEAR(after[0].position, pose[0].position, 1e-4f);
            // A quaternion and its negative are the same rotation, so the dot product may come out
            // as 1 or -1.
            EXPECT_NEAR(std::fabs(after[0].rotation.dot(pose[0].rotation)), 1.0f, 1e-5f);
            continue;
        }
        // The transform that full weight would give. At half weight the position has to lie midway
        // between it and the blended pose.
        const Eigen::Affine3f full = vko::testing::eigen_of(handle->world_matrix()) *
                                     posed_world(unit.object("hand"), *set, pose).inverse() *
                                     vko::testing::eigen_of(pose[0]);
        const vko::Vector3 target = vko::testing::matrix_of(full).translation();
        EXPECT_ALL_NEAR(after[0].position, pose[0].position * 0.5f + target * 0.5f, 1e-3f);
    }
}

TEST_F(Link, AGoneTargetUnlinksAtTheNextApplyAndLinkStartsAgain)
{
    const auto instance = linked(1, handle.get());
    // Destroys the target behind the instance's back. The link stays until the next apply finds
    // the weak pointer empty.
    handle.reset();
    const std::vector<BonePose> blended = pose;
    instance->apply(pose);
    EXPECT_TRUE(vko::testing::same_pose(blended, pose));
    EXPECT_EQ(instance->chain(), nullptr);
    EXPECT_EQ(instance->linked_object(), nullptr);
    // A second apply takes the other early exit, the one for a missing chain, and has to leave the
    // pose alone as well.
    instance->apply(pose);
    EXPECT_TRUE(vko::testing::same_pose(blended, pose));

    vko::Object3D other;
    other.set_local_matrix(transform({}, {1, 2, 3}));
    other.update_with_ancestors();
    // This link is replaced by the next one without an unlink between them. A chain from the spine
    // has two links and one from the hand three, so the count below tells which of them is in use.
    instance->link(&unit.object("spine"), &other);
    instance->link(&unit.object("hand"), &other);
    ASSERT_NE(instance->chain(), nullptr);
    EXPECT_EQ(instance->chain()->num_links(), 3u) << "the second link's chain, from the hand";
    EXPECT_EQ(instance->linked_object(), &unit.object("hand"));
    EXPECT_EQ(instance->target(), &other);
    // The weight from before the target was lost still holds, so the new link acts at once without
    // another enable.
    instance->apply(pose);
    EXPECT_FALSE(vko::testing::same_pose(blended, pose));
}

TEST_F(Link, WithoutAlignmentBoneOrUnitNothingMoves)
{
    // The same bones as the fixture's set, but none is marked as alignment bone.
    const auto plain = vko::testing::animatable_set(
        R"(<animatable_set name="plain"><bone name="hips"/><bone name="spine"/><bone name="hand"/></animatable_set>)");
    DynamicLinkModifier loose(*plain);
    struct Case {
        const char *name;
        const DynamicLinkModifier &definition;
        const vko::testing::PosedUnit *unit;
    } cases[] = {
        {"a set without alignment bone", loose, &unit},
        {"no unit, so no model to keep the chain in", definition, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DynamicLinkModifierInstance instance(c.definition, c.unit);
        // Full weight at once, so that only the missing alignment bone or unit can explain a pose
        // that stays the same.
        instance.enable(0);
        // In the first case the chain is built and apply stops at the bone index; in the second no
        // chain is made at all.
        instance.link(&unit.object("hand"), handle.get());
        const std::vector<BonePose> blended = pose;
        instance.apply(pose);
        EXPECT_TRUE(vko::testing::same_pose(blended, pose));
    }
}

class LinkScript : public Link {
protected:
    vko::testing::ScriptTestEnvironment environment;
};

TEST_F(LinkScript, ScriptsLinkTwoObjectsAndAnythingElseIsAnErrorNamingTheArgument)
{
    vko::LuaInterpreter interpreter(vko::MAIN_THREAD, true, true, true, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    lua_State *L = interpreter.state();
    DynamicLinkModifierInstance instance(definition, &unit);
    instance.push(L);
    // The global has the same name as its method, so "link:link(hand, link)" passes the modifier
    // instance itself as target: a script object, but not an Object3D.
    lua_setglobal(L, "link");
    unit.object("hand").push(L);
    lua_setglobal(L, "hand");
    handle->push(L);
    lua_setglobal(L, "handle");
    // Two kinds of message are expected. Values that are no objects get Lua's "bad argument" text,
    // while nil, a missing argument and an object of the wrong class get the binding's own text
    // with the name of the argument.
    struct Case {
        const char *call;
        const char *error;
    } cases[] = {
        {"link:link(hand, 5)", "bad argument #2 to 'link' (object expected, got number)"},
        {"link:link(hand)", "[DynamicLinkModifierInstance] link: argument 2 (target) is not an Object3D"},
        {"link:link('hand', handle)", "bad argument #1 to 'link' (object expected, got string)"},
        {"link:link(nil, handle)", "[DynamicLinkModifierInstance] link: argument 1 (bone) is not an Object3D"},
        {"link:link(hand, link)", "[DynamicLinkModifierInstance] link: argument 2 (target) is not an Object3D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(vko::testing::script_error_message(vko::testing::error_of(L, c.call)), c.error);
        // The valid hand in some of these calls must not leave half a link behind.
        EXPECT_EQ(instance.chain(), nullptr);
    }
    EXPECT_EQ(vko::testing::error_of(L, "link:link(hand, handle)"), "none");
    EXPECT_EQ(instance.target(), handle.get());
    EXPECT_EQ(vko::testing::error_of(L, "link:unlink()"), "none");
    EXPECT_EQ(instance.chain(), nullptr);
}

} // namespace
