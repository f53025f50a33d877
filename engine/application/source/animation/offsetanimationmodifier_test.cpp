/*
 * Checks that an offset modifier instance adds an animation's motion, measured from its first
 * frame, to a pose that is already there. The tests make their instances from the fixture's one
 * definition and attach the fixture's synthetic animation, whose samples are simple enough to work
 * out by hand. An animation has to be set before prepare, and prepare has to run before apply.
 * Time moves either through set_time or through blend, which moves the weight along with it.
 */
#include "animation/offsetanimationmodifier.h"

#include "animation/animation.h"
#include "tests/support/mathcheck.h"
#include "tests/support/posedunit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::BonePose;
using animation::OffsetAnimationModifier;
using animation::OffsetAnimationModifierInstance;
using vko::GQuat;
using vko::Vector3;
using vko::testing::axis_angle;

// Bone j moves along (j + 1) t and turns about z by 0.3 + t; bone 1 has no
// channel and bone 2 stands still. Counts its holders.
class Moving : public animation::AnimationBase {
public:
    // Counts instead of deleting, because the object is a fixture member and not on the heap.
    void on_last_release() override { ++last_releases; }
    const animation::AnimatableSet *animatable_set() const override { return nullptr; }
    vko::idstring name() const override { return vko::idstring("moving"); }
    Vector3 sample_position(int32_t bone, float t) const override
    {
        // At t = 0.5 bone 0 is at (0.5, 2, -1) and bone 3 at (2, 2, -1); y and z are the same at
        // time 0, so they must cancel out of the offset.
        return Vector3(float(bone + 1) * t, 2, -1);
    }
    GQuat sample_rotation(int32_t, float t) const override { return axis_angle({0, 0, 1}, 0.3f + t); }
    bool has_channel(int32_t bone) const override { return bone != 1; }
    // The samplers still answer a moving value for bone 2, so a modifier that ignored this flag
    // would shift it and fail the test.
    bool is_static(int32_t bone) const override { return bone == 2; }
    float length() const override { return 2; }

    int last_releases = 0;
};

struct Offset : ::testing::Test {
    Offset()
    {
        // Bone 3 stands at (3, 10, 0), turned by 0.6 about x. Turns about x and z do not commute,
        // so the order of the rotation product is tested too.
        for (int i = 0; i < 4; ++i)
            pose.push_back({{float(i), 10, 0}, axis_angle({1, 0, 0}, 0.2f * float(i)), 1, 1});
    }
    std::unique_ptr<OffsetAnimationModifierInstance> instance()
    {
        auto made = definition.create_instance(nullptr);
        return std::unique_ptr<OffsetAnimationModifierInstance>(
            static_cast<OffsetAnimationModifierInstance *>(made.release()));
    }

    std::unique_ptr<animation::AnimatableSet> set =
        vko::testing::animatable_set(R"(<animatable_set name="human"><bone name="root"/></animatable_set>)");
    // Declared after set because it is built from *set: members are made in this order and
    // destroyed in reverse.
    OffsetAnimationModifier definition{*set};
    Moving moving;
    std::vector<BonePose> pose;
};

TEST_F(Offset, ItAddsTheMotionSinceTheFirstFrameWhateverTheWeight)
{
    struct Case {
        const char *name;
        float time;
        float weight_after_fading;
    } cases[] = {
        {"at time 0 nothing", 0, 1},
        {"at 0.5 the motion since time 0", 0.5f, 1},
        {"the whole motion while fading out", 0.5f, 0.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto offset = instance();
        offset->set_animation(&moving);
        offset->enable(0);
        offset->prepare(pose);
        if (c.weight_after_fading < 1) {
            offset->disable(1);
            offset->blend(0.5f); // also moves the time on by 0.5
            ASSERT_FLOAT_EQ(offset->weight(), c.weight_after_fading);
            ASSERT_FLOAT_EQ(offset->time(), c.time);
        } else {
            offset->set_time(c.time);
        }
        const std::vector<BonePose> before = pose;
        offset->apply(pose);
        for (size_t j = 0; j < pose.size(); ++j) {
            SCOPED_TRACE("bone " + std::to_string(j));
            const bool moved = j != 1 && j != 2;
            // The weight has no part in the expected step: at time 0.5 bone 3 moves by 2 at full
            // weight and at weight 0.5 alike.
            const Vector3 step = moved ? Vector3(float(j + 1) * c.time, 0, 0) : Vector3();
            const GQuat turn = axis_angle({0, 0, 1}, moved ? c.time : 0.0f);
            EXPECT_ALL_NEAR(pose[j].position, before[j].position + step, 1e-5f);
            EXPECT_ALL_NEAR(pose[j].rotation, before[j].rotation * turn, 1e-5f);
        }
        // The next case has to start from the fixture's pose, not from one that is already offset.
        pose = before;
    }
}

TEST_F(Offset, TheBaseIsTakenOnceAndOnlyWithAnAnimation)
{
    auto offset = instance();
    offset->prepare(pose);
    EXPECT_FALSE(offset->prepared()) << "no animation yet";
    offset->set_animation(&moving);
    offset->set_speed(2);
    offset->blend(0.25f);
    EXPECT_FLOAT_EQ(offset->time(), 0.5f) << "time runs at the speed";
    offset->prepare(pose);
    EXPECT_TRUE(offset->prepared());
    pose[3].valid = 0;
    const std::vector<BonePose> before = pose;
    offset->prepare(std::span(pose).first(2)); // a second prepare changes nothing
    offset->apply(pose);
    // The motion counts from time 0 although prepare ran at time 0.5; a base taken at 0.5 would
    // leave bone 0 where it was.
    EXPECT_ALL_NEAR(pose[0].position, before[0].position + Vector3(0.5f, 0, 0), 1e-5f);
    EXPECT_TRUE(vko::testing::same_pose(std::span(&pose[3], 1), std::span(&before[3], 1))) << "an invalid record";
}

TEST_F(Offset, RemovalDeletesTheInstanceAndLetsGoOfItsAnimation)
{
    auto offset = instance();
    offset->set_animation(&moving);
    EXPECT_EQ(moving.references(), 1);
    // The instance deletes itself in on_removed, so the unique_ptr has to give it up first.
    offset.release()->on_removed(); // ASan reports a leak or a double free
    EXPECT_EQ(moving.references(), 0);
    EXPECT_EQ(moving.last_releases, 1);
}

} // namespace
