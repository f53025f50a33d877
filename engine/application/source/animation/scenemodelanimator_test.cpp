/*
 * Runs the animator on animation definitions loaded from the test data and on models that hold
 * bare scene objects. The tests look at the controllers in the object slots, at the text captured
 * from the warning and error streams, and at the positions and times that follow from play and
 * update. The current frame is a plain counter handed to the animation code through a reader
 * function, and tests that step through several frames raise it by hand before each step.
 */
#include "animation/scenemodelanimator.h"

#include "animation/animatedmodel.h"
#include "animation/animationset.h"
#include "animation/blendedcontroller.h"
#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using animation::BlendedRotationController;
using animation::BlendedVector3Controller;
using animation::SceneModelAnimator;
using vko::idstring;
using vko::testing::ChannelCapture;

// The values are used as bone indices into the human set and its poses, so their order has to
// match that set's bones.
enum Bone { ROOT, HIPS, SPINE, ARM, HAND, THIGH, KNEE, FOOT };

// Shared by the tests and never set back, so a later test does not see an earlier frame number
// again.
uint32_t frame = 1;
uint32_t read_frame() { return frame; }

// A model with one object for each of the names it is made with.
class Model : public animation::AnimatedModel {
public:
    explicit Model(std::initializer_list<const char *> names)
    {
        for (const char *name : names)
            _objects[idstring(name)] = std::make_unique<vko::Object3D>();
    }
    bool is_updated_at_lod(idstring) const override { return true; }
    vko::Object3D *object(idstring name) const override
    {
        const auto found = _objects.find(name);
        // Null for a name the model was not made with, which is how the tests stand in for a bone
        // without a scene object.
        return found == _objects.end() ? nullptr : found->second.get();
    }

private:
    std::map<idstring, std::unique_ptr<vko::Object3D>> _objects;
};

struct AnimatorTest : ::testing::Test {
    AnimatorTest()
    {
        animation::set_frame_reader(read_frame);
        tree.manager.load_animation_definitions("data/animation/def");
    }
    // The reader is global state and outlives the fixture, so it is taken out again here.
    ~AnimatorTest() override { animation::set_frame_reader(nullptr); }

    // Dereferenced without a check: the definitions loaded in the constructor have to contain this
    // set.
    animation::AnimationSet &human() { return *tree.manager.animation_set(idstring("human")); }
    vko::Controller *channel(const Model &model, const char *name, size_t slot)
    {
        return model.object(idstring(name))->controller(slot);
    }

    vko::testing::AnimationTree tree;
    // As a fixture member it outlives the animators made in the test bodies, whose destructors
    // still look up its objects.
    Model everything{"root", "hips", "spine", "arm", "hand", "thigh", "knee", "foot"};
};

TEST_F(AnimatorTest, BlendedChannelsAreKindsOfTheEngineChannels)
{
    animation::AnimationBlender blender(*human().animatable_set());
    BlendedVector3Controller position(blender, SPINE);
    BlendedRotationController rotation(blender, SPINE);
    struct Case {
        const vko::Controller *channel;
        uint32_t id;
        uint32_t kinds[4];
        // A kind that belongs to the other channel: 0x564E7A11 leads the rotation channel's list
        // and must be refused by the position channel, and 0x1F014604 the other way round.
        uint32_t not_kind;
    } cases[] = {
        {&position, 0x0623BEA6, {0x1F014604, 0x7A136AF5, 0x2EB43C77, 0x63BE3013}, 0x564E7A11},
        {&rotation, 0xB91080E4, {0x564E7A11, 0x7A136AF5, 0x2EB43C77, 0x63BE3013}, 0x1F014604},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.channel->type_id(), c.id);
        EXPECT_TRUE(c.channel->is_kind_of(c.id));
        for (uint32_t kind : c.kinds)
            EXPECT_TRUE(c.channel->is_kind_of(kind)) << std::hex << kind;
        EXPECT_FALSE(c.channel->is_kind_of(c.not_kind));
        EXPECT_FALSE(c.channel->is_animated());
        EXPECT_EQ(c.channel->start_time(), 0.0f);
        EXPECT_EQ(c.channel->end_time(), 0.0f);
        EXPECT_EQ(c.channel->name(), idstring());
    }
    // Not valid yet: the values stay as they were.
    vko::Vector3 p{1, 2, 3};
    position.evaluate(0.0f, p);
    EXPECT_EQ(p, (vko::Vector3{1, 2, 3}));
    vko::Matrix4 m = vko::Matrix4::identity();
    // A mark that is not part of the identity, to show whether the matrix was written to.
    m.m[3][0] = 5.0f;
    rotation.evaluate_matrix(0.0f, m);
    EXPECT_EQ(m.m[3][0], 5.0f);
    // Valid: the pose's.
    animation::AnimationReference walk(human().animation(idstring("walk")));
    blender.play(0, *walk.get(), 0.0f, 1.0f, 0.3f);
    blender.update(0.0f);
    // The time passed in plays no part: at 9 the channel still answers the pose of the blender's
    // last update, made at 0.
    position.evaluate(9.0f, p);
    EXPECT_EQ(p, blender.pose()[SPINE].position);
    vko::GQuat q;
    rotation.evaluate(9.0f, q);
    EXPECT_EQ(q, blender.pose()[SPINE].rotation);
    rotation.evaluate_matrix(0.0f, m);
    // The 5 put in above is gone: a valid record replaces the whole matrix, not just its rotation.
    EXPECT_EQ(m, vko::rotation_matrix(q));
}

TEST_F(AnimatorTest, EnablingInstallsChannelsOnceOnTheObjectsThereAre)
{
    Model model{"root", "hips", "spine", "knee"}; // no arm, hand, thigh or foot
    vko::ConstVector3Controller kept;
    // Fills the position slot before the animator comes, as a scene with its own controller would.
    model.object(idstring("knee"))->set_controller(0, &kept);
    ChannelCapture wrn(vko::WRN);
    SceneModelAnimator animator(human(), model);
    EXPECT_FALSE(animator.enabled());
    animator.disable(); // not enabled: nothing
    animator.enable();
    // The comparison is with the whole text, so it also shows that the four bones without an
    // object are passed over without a warning.
    EXPECT_EQ(wrn.text(),
              "[AnimationManager] Object knee is animated but also has controllers in vesko scene.\n");
    vko::Controller *installed = channel(model, "spine", 0);
    ASSERT_NE(installed, nullptr);
    EXPECT_TRUE(installed->is_kind_of(BlendedVector3Controller::TYPE_ID));
    EXPECT_TRUE(channel(model, "spine", 1)->is_kind_of(BlendedRotationController::TYPE_ID));
    animator.enable();
    // The same pointer as before: the second call put in no new controller.
    EXPECT_EQ(channel(model, "spine", 0), installed);
    EXPECT_EQ(channel(model, "knee", 0), &kept);

    animator.disable();
    EXPECT_FALSE(animator.enabled());
    EXPECT_EQ(channel(model, "spine", 0), nullptr);
    EXPECT_EQ(channel(model, "spine", 1), nullptr);
    EXPECT_EQ(channel(model, "knee", 0), &kept); // not its own
    // kept is destroyed before model, as it was declared later, so the object has to let go of it
    // here.
    model.object(idstring("knee"))->set_controller(0, nullptr);
}

TEST_F(AnimatorTest, ObjectsAreSwitchedByNameOrAlias)
{
    SceneModelAnimator animator(human(), everything);
    animator.enable();
    // The cases run on one animator, each starting where the one before ended, so their order
    // matters. The knee goes off with the legs and comes back alone, while the thigh stays off
    // until limbs turns it on. The hand was never switched off, so limbs meets its channels and
    // warns.
    struct Case {
        const char *name;
        bool enable;
        std::map<std::string, bool> blended;
        const char *warned;
    } cases[] = {
        {"legs", false, {{"hips", false}, {"thigh", false}, {"knee", false}, {"foot", false}, {"spine", true}}, ""},
        {"knee", true, {{"knee", true}, {"thigh", false}}, ""},
        {"torso", false, {{"spine", false}, {"arm", false}, {"hand", true}}, ""},
        {"limbs", // the hand has its channels already
         true,
         {{"arm", true}, {"hand", true}, {"thigh", true}, {"spine", false}},
         "[AnimationManager] Object hand is animated but also has controllers in vesko scene.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that the text holds that case's warnings alone.
        ChannelCapture wrn(vko::WRN);
        if (c.enable)
            animator.enable_object(idstring(c.name));
        else
            animator.disable_object(idstring(c.name));
        for (const auto &[object, blended] : c.blended)
            EXPECT_EQ(channel(everything, object.c_str(), 0) != nullptr, blended) << object;
        EXPECT_EQ(wrn.text(), c.warned);
    }
}

TEST_F(AnimatorTest, PositionBeforeTheFirstUpdateIsTheSnappedRoot)
{
    SceneModelAnimator animator(human(), everything);
    animator.enable();
    animator.play(idstring("walk"), 0, 0.0f);
    animator.play(idstring("nothing"), 0, 0.0f); // not in the set: plays nothing
    // A second blender plays the same animation and is snapped by hand, which gives the expected
    // root without going through the animator.
    animation::AnimationBlender reference(*human().animatable_set());
    animation::AnimationReference walk(human().animation(idstring("walk")));
    reference.play(0, *walk.get(), 0.0f, 1.0f, 0.0f);
    reference.snap_root();
    const vko::Vector3 expected = reference.root_transform().translation();
    EXPECT_EQ(animator.position(), expected);
    // One instance, not two: the unknown name added nothing to the layer.
    EXPECT_EQ(animator.blender().layers()[0]->instances.size(), 1u);
}

TEST_F(AnimatorTest, PositionFollowsTheAlignmentObjectWhenItsChannelsAreGone)
{
    SceneModelAnimator animator(human(), everything);
    animator.enable();
    vko::Object3D &hips = *everything.object(idstring("hips"));
    vko::Matrix4 placed = vko::Matrix4::identity();
    // The hips are the alignment bone here, and this place shows up whenever position falls back
    // to the object's world matrix.
    placed.set_translation({10, 20, 30});
    hips.set_world_matrix(placed);
    hips.update_world_transform();
    ++frame;
    // This update still marks the animator as evaluated, so position goes to the channel instead
    // of the blender's root; the channel has nothing valid and leaves the world position as it
    // was.
    animator.update(0.1f); // nothing plays: the record is not valid
    EXPECT_EQ(animator.position(), (vko::Vector3{10, 20, 30}));
    animator.play(idstring("walk"), 0, 0.0f);
    ++frame;
    animator.update(0.1f);
    EXPECT_EQ(animator.position(), animator.blender().pose()[HIPS].position); // the local pose
    // Takes the channels away but not the alignment object, so position reads the world matrix
    // again. That matrix still holds the old place, because updating the animator moves the
    // blender and not the objects.
    animator.disable_bone(HIPS);
    EXPECT_EQ(animator.position(), (vko::Vector3{10, 20, 30}));
}

TEST_F(AnimatorTest, WithoutAnAlignmentObjectPositionAndRotationAreNeutral)
{
    // There are no hips, so enabling finds no alignment object.
    Model model{"spine"};
    SceneModelAnimator animator(human(), model);
    animator.enable();
    // Needed to get past the snapped root, which would otherwise answer both questions without an
    // error.
    animator.update(0.0f);
    ChannelCapture err(vko::ERR);
    EXPECT_EQ(animator.position(), vko::Vector3());
    EXPECT_EQ(animator.rotation(), vko::GQuat::identity());
    EXPECT_EQ(err.text(), "[SceneModelAnimator] Position is not well defined without alignment bone.\n"
                          "[SceneModelAnimator] Rotation is not well defined without alignment bone.\n");
}

TEST_F(AnimatorTest, SkippedFramesJoinTheNextFullOneUnlessDisabled)
{
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // A new animator for each pass; the destructor of the first one clears the slots, so the
        // second can install its own channels.
        SceneModelAnimator animator(human(), everything);
        animator.enable();
        animator.play(idstring("walk"), 0, 0.0f);
        animator.play(idstring("idle"), 1, 0.0f);
        // Instances are numbered from 1 in the order they were played: walk is 1 and idle is 2.
        animator.blender().find_instance(2)->set_speed(0.5f);
        if (!enabled)
            animator.disable();
        ++frame;
        animator.advance_time(0.1f);
        animator.add_modifier_time(0.1f);
        ++frame;
        animator.advance_time(0.1f);
        animator.add_modifier_time(0.1f);
        ++frame;
        animator.update(0.033f);
        // Two skipped frames of 0.1 and the full one of 0.033 make 0.233; idle at half speed gets
        // to 0.1165. While disabled, none of the three calls moves the time.
        const float advanced = enabled ? 0.233f : 0.0f;
        EXPECT_NEAR(animator.blender().find_instance(1)->time(), advanced, 1e-5f);
        EXPECT_NEAR(animator.blender().find_instance(2)->time(), 0.5f * advanced, 1e-5f);
        // Only add_modifier_time feeds this, twice 0.1; the 0.033 of the update is not in it, and
        // being disabled makes no difference.
        EXPECT_FLOAT_EQ(animator.blender().pending_modifier_time(), 0.2f);
        // Answers false here and still uses up the pending time, as the next line shows.
        EXPECT_FALSE(animator.run_modifiers(0.0f));
        EXPECT_EQ(animator.blender().pending_modifier_time(), 0.0f);
    }
}

TEST_F(AnimatorTest, DestroyingLeavesNoChannelOnTheObjects)
{
    // On the heap, so that it can be destroyed while the model's objects live on to be looked at.
    auto animator = std::make_unique<SceneModelAnimator>(human(), everything);
    animator->enable();
    animator->play(idstring("walk"), 0, 0.0f);
    animator->update(0.0f);
    animator.reset();
    for (const char *name : {"root", "hips", "spine", "foot"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(channel(everything, name, 0), nullptr);
        EXPECT_EQ(channel(everything, name, 1), nullptr);
        everything.object(idstring(name))->update_animation(); // would read a dead blender
    }
}

} // namespace
