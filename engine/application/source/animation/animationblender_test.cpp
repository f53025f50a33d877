/*
 * Plays animations, modifiers and cut scenes on an AnimationBlender and checks the resulting pose,
 * fades, lookups and root transform. Most tests feed it animations that stand still at hand-picked
 * places, so the expected mix is plain arithmetic, with Eigen as the independent reference for
 * rotations and matrices. Time has two parts here: the frame number, handed to the blender through
 * a global reader, and the dt passed to an update. An instance does not move in the frame it was
 * made in, so a test that wants motion must raise the frame number first. Animations and modifiers
 * belong to the tests, which have to keep them alive for as long as a blender refers to them.
 */
#include "animation/animationblender.h"

#include "animation/animationset.h"
#include "tests/support/animationtree.h"
#include "tests/support/errortext.h"
#include "tests/support/probemodifier.h"
#include "veskox/config/node.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using animation::AnimationBase;
using animation::AnimationBlender;
using animation::AnimationReference;
using animation::BonePose;
using vko::GQuat;
using vko::Vector3;
using vko::idstring;

// Indices into the pose and the per-bone weights, so their order must match the bones of the
// "human" set. ROOT is a root bone and HIPS the alignment bone; both are bound to the root
// transform, which is why checks of raw samples use the bones after them.
enum Bone { ROOT, HIPS, SPINE, ARM, HAND, THIGH, KNEE, FOOT, BONES };

// Shared by all the tests and never set back between them. They rely on whether it changed since
// an instance was made, not on its value.
uint32_t frame = 1;
uint32_t read_frame() { return frame; }

// An animation whose every bone stands still at one position and rotation,
// or moves at a constant velocity; weights per bone (1 by default).
class StillAnimation final : public AnimationBase {
public:
    // Sizes the weights from the set, so any bone index of that set is valid. The set is kept by
    // pointer and must outlive the animation.
    StillAnimation(const animation::AnimatableSet &set, Vector3 position, GQuat rotation, float length = 1.0f)
        : _set(&set), _position(position), _rotation(rotation), _length(length), _weights(set.num_bones(), 1.0f)
    {
    }
    // The fixture owns these objects through unique_ptr. Deleting here, when the last instance
    // lets go, would free them twice.
    void on_last_release() override {}
    const animation::AnimatableSet *animatable_set() const override { return _set; }
    idstring name() const override { return idstring("still"); }
    // Linear in time, neither clamped nor wrapped at the length, and the same for whichever bone
    // is asked.
    Vector3 sample_position(int32_t, float t) const override { return _position + velocity * t; }
    GQuat sample_rotation(int32_t, float) const override { return _rotation; }
    // Tied to the weight, so that setting a bone's weight to 0 also takes its channel away and the
    // two answers cannot disagree.
    bool has_channel(int32_t bone) const override { return _weights[size_t(bone)] != 0.0f; }
    float bone_weight(int32_t bone) const override { return _weights[size_t(bone)]; }
    float length() const override { return _length; }
    const vko::Matrix4 &loop_transform() const override { return loop; }

    void set_weight(int32_t bone, float weight) { _weights[size_t(bone)] = weight; }
    Vector3 velocity;
    vko::Matrix4 loop = vko::Matrix4::identity();

private:
    const animation::AnimatableSet *_set;
    Vector3 _position;
    GQuat _rotation;
    float _length;
    std::vector<float> _weights;
};

GQuat axis_angle(const Vector3 &axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis, angle);
    return q;
}

// Eigen's constructor takes w first, although its coeffs() are stored as x, y, z, w.
Eigen::Quaternionf eigen(const GQuat &q) { return {q.w, q.x, q.y, q.z}; }
// Copies entry by entry without transposing, so products in Eigen keep the blender's own order of
// factors and its translation in the last row.
Eigen::Matrix4f eigen(const vko::Matrix4 &m)
{
    Eigen::Matrix4f e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            e(r, c) = m.m[r][c];
    return e;
}

void expect_near(const Vector3 &a, const Vector3 &b)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f);
    EXPECT_NEAR(a.y, b.y, 1e-4f);
    EXPECT_NEAR(a.z, b.z, 1e-4f);
}
// Compares the sign as well: -q fails against q. Where either sign will do, use
// expect_same_rotation.
void expect_near(const GQuat &a, const Eigen::Quaternionf &b)
{
    EXPECT_NEAR(a.x, b.x(), 1e-4f);
    EXPECT_NEAR(a.y, b.y(), 1e-4f);
    EXPECT_NEAR(a.z, b.z(), 1e-4f);
    EXPECT_NEAR(a.w, b.w(), 1e-4f);
}
// q and -q are one rotation.
void expect_same_rotation(const GQuat &a, const Eigen::Quaternionf &b)
{
    // For unit quaternions the dot product is the cosine of half the angle between them, so 1 or
    // -1 means the same rotation. The tolerance lets through an angle of about 0.009 radians.
    EXPECT_NEAR(std::fabs(eigen(a).dot(b)), 1.0f, 1e-5f);
}
void expect_near(const vko::Matrix4 &a, const Eigen::Matrix4f &b)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a.m[r][c], b(r, c), 1e-3f) << r << "," << c;
}

// The frame reader is global, so each test installs it and takes it away again. The destructor
// body runs before the members are destroyed, so the fixture's blender goes away with the frame
// number reading 0.
struct BlenderTest : ::testing::Test {
    BlenderTest() { animation::set_frame_reader(read_frame); }
    ~BlenderTest() override { animation::set_frame_reader(nullptr); }

    animation::AnimationSet &human() { return *tree.manager.animation_set(idstring("human")); }
    const animation::AnimatableSet &bones() { return *human().animatable_set(); }
    // The next frame's evaluation.
    void evaluate(float dt)
    {
        // Raised before the update, because instances made since the last evaluation would
        // otherwise still be in their first frame and ignore dt.
        ++frame;
        blender.update(dt);
    }
    // Reads the record as it stands, unlike pose_position, which evaluates first if nothing was
    // evaluated yet.
    const BonePose &pose(int32_t bone) { return blender.pose()[size_t(bone)]; }
    // Kept by the test, so that they outlive the blender's instances.
    StillAnimation &still(Vector3 position, GQuat rotation = GQuat::identity())
    {
        // Held by pointer, so references handed out earlier stay good when the vector grows.
        stills.push_back(std::make_unique<StillAnimation>(bones(), position, rotation));
        return *stills.back();
    }

    // Answers a bool just so that it can initialize a member and thereby run between the tree and
    // the blender.
    bool load()
    {
        tree.manager.load_animation_definitions("data/animation/def");
        return true;
    }

    vko::testing::AnimationTree tree;
    // The order of these members matters. The definitions must be loaded before the blender's
    // initializer calls bones(), and the blender, declared last, is destroyed first, while the
    // animations its instances refer to still exist.
    bool loaded = load();
    std::vector<std::unique_ptr<StillAnimation>> stills;
    AnimationBlender blender{bones()};
};

TEST_F(BlenderTest, PlayingAtOnceGivesTheStartSampleBeforeAndAfterTheFirstEvaluation)
{
    struct Case {
        const char *animation;
        float start;
    } cases[] = {{"walk", 0.0f}, {"walk", 0.6f}, {"idle", 0.25f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.animation) + " at " + std::to_string(c.start));
        AnimationBlender fresh(bones());
        AnimationReference played(human().animation(idstring(c.animation)));
        // A blend-in of 0 puts both the instance's and the layer's fade at 1 at once. The key is 1
        // in each case because every blender counts its own keys.
        const int32_t key = fresh.play(0, *played.get(), 0.0f, 1.0f, c.start);
        EXPECT_EQ(key, 1);
        EXPECT_EQ(fresh.layers()[0]->fade.weight, 1.0f);
        EXPECT_EQ(fresh.fade_state(key).weight, 1.0f);
        // No root bones here: those pass through the root transform, so their pose need not equal
        // the raw sample.
        for (int32_t bone : {SPINE, ARM, HAND, THIGH}) {
            SCOPED_TRACE(bone);
            const Vector3 expected = played->sample_position(bone, c.start);
            // Normalized because the pose holds a unit quaternion, while a raw sample may be
            // slightly off unit length.
            const Eigen::Quaternionf rotation = eigen(played->sample_rotation(bone, c.start)).normalized();
            expect_near(fresh.pose_position(bone), expected); // evaluates once with no time
            fresh.update(0.1f);                               // the frame it was made in: no move
            expect_near(fresh.pose_position(bone), expected);
            expect_near(fresh.pose_rotation(bone), rotation);
        }
    }
}

// A layer of weight w leaves 1 - w of what lies below it. At 0.25 the position is 0.75 * (10, 0,
// 0) + 0.25 * (0, 20, 0) = (7.5, 5, 0).
TEST_F(BlenderTest, LayersCoverLowerOnesByTheirWeight)
{
    const GQuat q0 = axis_angle({0, 0, 1}, 0.4f), q1 = axis_angle({1, 0, 0}, 1.1f);
    StillAnimation &low = still({10, 0, 0}, q0);
    StillAnimation &high = still({0, 20, 0}, q1);
    struct Case {
        float weight; // of layer 1
        float share;  // of layer 1 in the pose
    } cases[] = {{1.0f, 1.0f}, {0.25f, 0.25f}, {0.0f, 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.weight);
        AnimationBlender mix(bones());
        mix.play(0, low, 0.0f, 1.0f, 0.0f);
        mix.play(1, high, 0.0f, 1.0f, 0.0f);
        // Playing has already raised the layer to 1. A fade of length 0 sets the wanted weight at
        // once, without touching the instance's own fade.
        mix.layer(1).fade.start_toward(c.weight, 0.0f);
        ++frame;
        mix.update(0.0f);
        const BonePose &spine = mix.pose()[SPINE];
        ASSERT_TRUE(spine.valid);
        expect_near(spine.position, Vector3{10, 0, 0} * (1 - c.share) + Vector3{0, 20, 0} * c.share);
        // The expected rotation is a weighted sum of the coefficients, normalized afterwards, not
        // a slerp. The dot product of q0 and q1 is positive, so neither needs its sign turned
        // first.
        const Eigen::Quaternionf expected(eigen(q0).coeffs() * (1 - c.share) + eigen(q1).coeffs() * c.share);
        expect_near(spine.rotation, expected.normalized());
    }
}

// Weights are taken relative to their sum: 0.3 / 0.4 of (4, 0, 0) plus 0.1 / 0.4 of (0, 8, 0)
// gives (3, 2, 0).
TEST_F(BlenderTest, InstancesOfALayerAverageByTheirFadeWeights)
{
    StillAnimation &first = still({4, 0, 0});
    StillAnimation &second = still({0, 8, 0});
    // The lowest layer has nothing beneath it to let through, so its weight must not shrink the
    // result. Even 0.001, still above NO_WEIGHT, gives the full average.
    for (float layer_weight : {1.0f, 0.5f, 0.001f}) {
        SCOPED_TRACE(layer_weight);
        AnimationBlender mix(bones());
        mix.play(0, first, 0.0f, 0.3f, 0.0f);
        mix.play(0, second, 0.0f, 0.1f, 0.0f);
        mix.layer(0).fade.start_toward(layer_weight, 0.0f);
        ++frame;
        mix.update(0.0f);
        expect_near(mix.pose()[SPINE].position, Vector3{3, 2, 0});
    }
}

// A plain sum would be 0.5 * q - 0.5 * q = 0, with nothing left to normalize. One of the two has
// to be turned to the other's sign before adding.
TEST_F(BlenderTest, OppositeQuaternionsOfOneRotationDoNotCancel)
{
    const GQuat q = axis_angle({0, 1, 0}, 0.7f);
    StillAnimation &plus = still({}, q);
    StillAnimation &minus = still({}, -q);
    blender.play(0, plus, 0.0f, 0.5f, 0.0f);
    blender.play(0, minus, 0.0f, 0.5f, 0.0f);
    evaluate(0.0f);
    expect_near(pose(SPINE).rotation, eigen(q));
}

// The first update shares the frame the instance was made in, so its 0.1 is not applied and the
// time stays at the start, 0.5. The second comes a frame later and gives 0.6.
TEST_F(BlenderTest, InstancesMoveFromTheFrameAfterTheyWereMade)
{
    StillAnimation &moving = still({});
    const int32_t key = blender.play(0, moving, 0.0f, 1.0f, 0.5f);
    blender.update(0.1f);
    EXPECT_EQ(blender.find_instance(key)->time(), 0.5f);
    evaluate(0.1f);
    EXPECT_FLOAT_EQ(blender.find_instance(key)->time(), 0.6f);
    EXPECT_EQ(blender.find_instance(key + 1), nullptr);
}

// The first fade of 0.5 has run 0.2 when the layer is asked to fade again, so 0.3 must remain.
// Starting afresh would leave 0.5, and a caller repeating the request every frame would never see
// the layer end.
TEST_F(BlenderTest, FadingALayerOutAgainKeepsTheRunningFadeAndZeroCutsAtOnce)
{
    StillAnimation &played = still({1, 1, 1});
    const int32_t key = blender.play(0, played, 0.0f, 1.0f, 0.0f);
    blender.fade_out_layer(0, 0.5f);
    evaluate(0.2f);
    blender.fade_out_layer(0, 0.5f);
    const animation::Fade kept = blender.fade_state(key);
    EXPECT_FLOAT_EQ(kept.duration - kept.elapsed, 0.3f);
    EXPECT_FLOAT_EQ(blender.layers()[0]->fade.duration - blender.layers()[0]->fade.elapsed, 0.3f);
    EXPECT_GT(kept.weight, 0.0f);

    // Length 0 is the exception that overrides a running fade. The weights drop at once, but the
    // instance itself stays until the next advance of the layers, for which an evaluation with no
    // time is enough.
    blender.fade_out_layer(0, 0.0f);
    EXPECT_EQ(blender.fade_state(key).weight, 0.0f);
    EXPECT_EQ(blender.layers()[0]->fade.weight, 0.0f);
    evaluate(0.0f);
    EXPECT_EQ(blender.find_instance(key), nullptr);
    EXPECT_FALSE(blender.any_playing());
    EXPECT_EQ(blender.fade_state(key).curve, 1);
    EXPECT_EQ(blender.fade_state(key).duration, 0.0f);
}

// NaN compares false with every number, so a check such as "length <= 0" does not catch it. It has
// to end like a length of 0, both fading in and fading out, or the weights would turn into NaN
// too.
TEST_F(BlenderTest, AFadeOfNoRealLengthEndsAtOnce)
{
    StillAnimation &played = still({1, 2, 3});
    const int32_t key = blender.play(0, played, std::nanf(""), 1.0f, 0.0f);
    evaluate(0.1f);
    EXPECT_EQ(blender.fade_state(key).weight, 1.0f);
    EXPECT_EQ(blender.layers()[0]->fade.weight, 1.0f);
    expect_near(pose(SPINE).position, {1, 2, 3});
    blender.fade_out_layer(0, std::nanf(""));
    evaluate(0.1f);
    EXPECT_EQ(blender.find_instance(key), nullptr);
    EXPECT_EQ(blender.layers()[0]->fade.weight, 0.0f);
}

// A cached lookup must notice every way the blender lets an instance go
// (a layer fading out, clear) and never answer one another blender holds.
TEST_F(BlenderTest, ACachedLookupFollowsTheBlenderLettingInstancesGo)
{
    const int32_t kept = blender.play(0, still({1, 1, 1}), 0.0f, 1.0f, 0.0f);
    const int32_t faded = blender.play(1, still({2, 2, 2}), 0.0f, 1.0f, 0.0f);
    animation::InstanceCache kept_cache;
    animation::InstanceCache faded_cache;
    // The first lookup finds the cache empty, searches and fills it; the later ones start from
    // what it holds.
    EXPECT_EQ(blender.find_instance(kept, kept_cache), blender.find_instance(kept));
    EXPECT_EQ(blender.find_instance(faded, faded_cache), blender.find_instance(faded));

    // Letting one instance go outdates both caches. The faded key must now answer null instead of
    // its old pointer, and the kept key must be searched again and lead to the same instance.
    blender.fade_out_layer(1, 0.0f);
    evaluate(0.0f);
    EXPECT_EQ(blender.find_instance(faded, faded_cache), nullptr);
    EXPECT_EQ(blender.find_instance(kept, kept_cache), blender.find_instance(kept));

    AnimationBlender other{bones()};
    const int32_t other_key = other.play(0, still({3, 3, 3}), 0.0f, 1.0f, 0.0f);
    ASSERT_EQ(other_key, kept); // both count keys from 1
    // The key is the same in both blenders, so a cache compared by key alone would answer with the
    // wrong blender's instance. This lookup refills the cache from the other blender, and the next
    // one has to switch back.
    EXPECT_EQ(other.find_instance(kept, kept_cache), other.find_instance(other_key));
    EXPECT_NE(blender.find_instance(kept, kept_cache), other.find_instance(other_key));

    blender.clear();
    EXPECT_EQ(blender.find_instance(kept, kept_cache), nullptr);
    other.clear();
}

// The time runs to the length plus 0.1. Wrapping takes one length off, leaving 0.1, and sets the
// previous time to 0, the start of the new round.
TEST_F(BlenderTest, WrappingMovesTheRootByOneLoopTransform)
{
    AnimationReference walk(human().animation(idstring("walk")));
    const int32_t key = blender.play(0, *walk.get(), 0.0f, 1.0f, 0.0f);
    animation::AnimationInstance &instance = *blender.find_instance(key);
    evaluate(0.0f);
    evaluate(walk->length() + 0.1f);
    const Eigen::Matrix4f before = eigen(instance.root_transform());
    instance.wrap();
    // Translations sit in the last row, so the left factor applies first: one loop in the
    // animation's own space, then the root as it was. Swapping the factors would move the root
    // along the wrong axes once it is turned.
    Eigen::Matrix4f expected = eigen(walk->loop_transform()) * before;
    // The last column holds no translation and is constant, so it is set outright instead of being
    // left to the product's rounding.
    expected.col(3) = Eigen::Vector4f(0, 0, 0, 1);
    expect_near(instance.root_transform(), expected);
    EXPECT_NEAR(instance.time(), 0.1f, 1e-5f);
    EXPECT_EQ(instance.previous_time(), 0.0f);
}

// Writes down when the blender lets go of it.
class RemovedProbe : public vko::testing::ProbeModifierInstance {
public:
    using ProbeModifierInstance::ProbeModifierInstance;
    void on_removed() override { calls.push_back("removed"); }
};

// Definitions are ordered by when they were read, so the order of calls to this function decides
// the order of their modifiers. The name goes into the XML as it is and must not contain quotes or
// markup characters.
vko::testing::ProbeModifier &defined(std::vector<std::unique_ptr<vko::testing::ProbeModifier>> &kept,
                                     const animation::AnimatableSet &set, const char *name)
{
    kept.push_back(std::make_unique<vko::testing::ProbeModifier>(set));
    vko::Node node;
    vko::Node::parse(node, std::string("<modifier name=\"") + name + "\"/>");
    kept.back()->load(node);
    return *kept.back();
}

TEST_F(BlenderTest, AModifierOfAListedDefinitionReenablesTheListedOneUnlessDuplicatesAreAllowed)
{
    std::vector<std::unique_ptr<vko::testing::ProbeModifier>> definitions;
    vko::testing::ProbeModifier &early = defined(definitions, bones(), "early");
    vko::testing::ProbeModifier &late = defined(definitions, bones(), "late");
    // Without duplicates the listed instance is enabled again with the new blend-in of 0.5, and
    // the newcomer, though enabled as well, is handed back at once, which leaves 2 listed. With
    // duplicates all 3 stay and the first is not touched again.
    struct Case {
        bool duplicates;
        size_t listed;
        std::vector<std::string> first, second;
    } cases[] = {
        {false, 2, {"enable 0.000000", "enable 0.500000"}, {"enable 0.500000", "removed"}},
        {true, 3, {"enable 0.000000"}, {"enable 0.500000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.duplicates);
        AnimationBlender mix(bones());
        RemovedProbe later(late), first(early), second(early);
        // The later definition is added first, so that finding it at the back shows the list
        // follows the definitions and not the calls.
        mix.add_modifier(&later, 0.0f, c.duplicates);
        mix.add_modifier(&first, 0.0f, c.duplicates);
        mix.add_modifier(&second, 0.5f, c.duplicates);
        EXPECT_EQ(first.calls, c.first);
        EXPECT_EQ(second.calls, c.second);
        ASSERT_EQ(mix.modifiers().size(), c.listed);
        EXPECT_EQ(mix.modifiers().front(), &first); // by serial, after equal ones
        EXPECT_EQ(mix.modifiers().back(), &later);
        // The probes are declared after the blender and so are destroyed before it. Clearing here
        // hands them back while they still exist.
        mix.clear();
        EXPECT_TRUE(mix.modifiers().empty());
        EXPECT_EQ(later.calls.back(), "removed");
    }
}

// The error comes before the list is changed, so no null entry is left for a later run of the
// modifiers.
TEST_F(BlenderTest, ANullModifierIsRefused)
{
    const std::string text =
        vko::testing::message_of<vko::ErrorWithCStack>([&] { blender.add_modifier(nullptr, 0.0f, false); });
    EXPECT_NE(text.find("Animation blender modifier is null"), std::string::npos) << text;
    EXPECT_NE(text.find("519"), std::string::npos) << text;
    EXPECT_TRUE(blender.modifiers().empty());
}

TEST_F(BlenderTest, ABoneNoAnimationWeighsKeepsItsValuesButARootTakesTheRootTransform)
{
    StillAnimation &upper = still({5, 5, 5});
    for (int32_t bone : {ROOT, HIPS, THIGH})
        upper.set_weight(bone, 0.0f);
    // Filled in beforehand so that both effects show: the record is marked not valid, yet its
    // position is left alone instead of being zeroed.
    BonePose &thigh = blender.pose()[THIGH];
    thigh.position = {7, 8, 9};
    thigh.valid = 1;
    vko::Matrix4 root;
    root.set_rotation_translation(axis_angle({0, 0, 1}, 0.5f), {100, 0, 0});
    blender.set_root_transform(root);
    blender.play(0, upper, 0.0f, 1.0f, 0.0f);
    evaluate(0.0f);
    EXPECT_EQ(pose(THIGH).valid, 0);
    expect_near(pose(THIGH).position, {7, 8, 9});
    EXPECT_EQ(pose(ROOT).valid, 1);
    expect_near(pose(ROOT).position, {100, 0, 0});
    // The rotation has passed through a matrix and back, which may turn the quaternion's sign.
    expect_same_rotation(pose(ROOT).rotation, eigen(axis_angle({0, 0, 1}, 0.5f)));
    EXPECT_EQ(pose(SPINE).valid, 1);
}

// A cut scene that puts every bone at one transform.
struct FixedCutScene : animation::CutScenePose {
    void write_pose(const AnimationBlender &, std::span<BonePose> pose) override
    {
        for (BonePose &record : pose) {
            record.position = position;
            record.rotation = rotation;
            record.valid = 1;
        }
    }
    Vector3 position{30, 40, 50};
    GQuat rotation = axis_angle({0, 1, 0}, 0.3f);
};

// The two evaluations would bring the instance to time 1.0 if its layer still advanced; it has to
// stay at 0. All bones share one transform here, so the expected root is the same whichever record
// it is taken from.
TEST_F(BlenderTest, ACutSceneHoldsTheLayersAndTheRootFollowsItsRecord)
{
    StillAnimation &played = still({});
    const int32_t key = blender.play(0, played, 0.0f, 1.0f, 0.0f);
    FixedCutScene cutscene;
    blender.start_cutscene(&cutscene);
    evaluate(0.5f);
    evaluate(0.5f);
    EXPECT_EQ(blender.find_instance(key)->time(), 0.0f);
    EXPECT_TRUE(blender.evaluated());
    vko::Matrix4 expected;
    expected.set_rotation_translation(cutscene.rotation, cutscene.position);
    expect_near(blender.root_transform(), eigen(expected));

    using vko::testing::message_of;
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { blender.start_cutscene(&cutscene); })
                  .find("Can not play more than one cutscene."),
              std::string::npos);
    blender.stop_cutscene();
    EXPECT_EQ(blender.cutscene(), nullptr);
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { blender.stop_cutscene(); }).find("No cutscene is playing."),
              std::string::npos);
}

// Moves and turns the alignment bone by what the test asks.
class ShiftingInstance : public animation::ModifierInstance {
public:
    using ModifierInstance::ModifierInstance;
    // The change is relative to the pose found, so each run adds another step. The test runs it
    // once per blender.
    void apply(std::span<BonePose> pose) override
    {
        pose[HIPS].position = pose[HIPS].position + move;
        pose[HIPS].rotation = turn * pose[HIPS].rotation;
    }
    Vector3 move;
    GQuat turn = GQuat::identity();
};

// A move alone or a turn alone must leave the root exactly as it was; when both change, the root
// becomes the alignment bone's new transform.
TEST_F(BlenderTest, OnlyAModifierThatMovesAndTurnsTheAlignmentBoneReanchorsTheRoot)
{
    std::vector<std::unique_ptr<vko::testing::ProbeModifier>> definitions;
    vko::testing::ProbeModifier &definition = defined(definitions, bones(), "shift");
    struct Case {
        const char *name;
        Vector3 move;
        GQuat turn;
        bool reanchors;
    } cases[] = {
        {"moves", {1, 0, 0}, GQuat::identity(), false},
        {"turns", {}, axis_angle({0, 0, 1}, 0.2f), false},
        {"both", {1, 0, 0}, axis_angle({0, 0, 1}, 0.2f), true},
    };
    StillAnimation &played = still({0, 0, 10});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnimationBlender mix(bones());
        mix.play(0, played, 0.0f, 1.0f, 0.0f);
        ++frame;
        mix.update(0.0f);
        const vko::Matrix4 before = mix.root_transform();
        ShiftingInstance shift(definition);
        shift.move = c.move;
        shift.turn = c.turn;
        // Added after the update, so that it first runs in the call below, against a root
        // transform already settled by the layers.
        mix.add_modifier(&shift, 0.0f, false);
        EXPECT_FALSE(mix.run_modifiers(0.1f));
        const BonePose &hips = mix.pose()[HIPS];
        vko::Matrix4 moved;
        moved.set_rotation_translation(hips.rotation, hips.position);
        // Compared exactly, without tolerance: the root is either the matrix built from the bone's
        // record or untouched, not something in between.
        EXPECT_EQ(mix.root_transform() == moved, c.reanchors);
        EXPECT_EQ(mix.root_transform() == before, !c.reanchors);
        // The shift instance is destroyed before the blender, so it has to be off the list by
        // then.
        mix.clear();
    }
}

// The time set aside adds to the update's own dt and is then scaled by the speed: (0.1 + 0.1 +
// 0.033) * 2 = 0.466. It must be back at 0 afterwards, or the next evaluation would count it
// again.
TEST_F(BlenderTest, PendingTimeJoinsTheNextEvaluation)
{
    StillAnimation &played = still({});
    const int32_t key = blender.play(0, played, 0.0f, 1.0f, 0.0f);
    blender.find_instance(key)->set_speed(2.0f);
    ++frame;
    blender.advance_time(0.1f);
    blender.advance_time(0.1f);
    blender.update(0.033f);
    EXPECT_NEAR(blender.find_instance(key)->time(), 2.0f * 0.233f, 1e-5f);
    EXPECT_EQ(blender.pending_layer_time(), 0.0f);
}

// The three are moved together and without a new evaluation, so the pose can be read right after
// the call.
TEST_F(BlenderTest, TranslateMovesInstancesRootBonesAndTheRoot)
{
    StillAnimation &played = still({0, 0, 10});
    const int32_t key = blender.play(0, played, 0.0f, 1.0f, 0.0f);
    evaluate(0.0f);
    const Vector3 root = blender.root_transform().translation();
    const Vector3 instance = blender.find_instance(key)->root_transform().translation();
    const Vector3 bone = pose(ROOT).position;
    blender.translate({1, 2, 3});
    expect_near(blender.root_transform().translation(), root + Vector3{1, 2, 3});
    expect_near(blender.find_instance(key)->root_transform().translation(), instance + Vector3{1, 2, 3});
    expect_near(pose(ROOT).position, bone + Vector3{1, 2, 3});
    // The argument is a fraction of the length. The still animation has length 1, so half of it is
    // the time 0.5.
    blender.set_time_all(0.5f);
    EXPECT_EQ(blender.find_instance(key)->time(), 0.5f);
}

} // namespace
