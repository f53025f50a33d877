// A unit's animation frame over a real scene-model animator of the test
// character: with nothing playing every object keeps its file pose while
// the frames evaluate, a walk and a turn move the unit by their root
// motion, frames skipped for level of detail only gather the time, and the
// delayed modifiers wait for the pass after physics.

#include "world/unit.h"

#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/scenemodelanimator.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "scene/scenemodel.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/probemodifier.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ps3_name_collision::SceneModel;
using vko::GQuat;
using vko::idstring;
using vko::Unit;
using vko::Vector3;

// Seconds in one test frame. The expected times below are multiples of it, so six advancing frames
// play 0.6 s.
constexpr float FRAME = 0.1f;

// The frame number the animation code gets through read_frame. It runs on from test to test
// instead of starting again at 1.
uint32_t frame = 1;
uint32_t read_frame() { return frame; }

// "strider": the human's bones with the hips as root and alignment bone,
// so that its animations carry the unit through the world.
const char *const STRIDER = R"(<anim_def>
    <animatable_set name="strider">
        <bone name="hips" root="true" alignment="true"/>
        <bone name="spine"/><bone name="arm"/>
    </animatable_set>
    <animation_set name="strider" animatable_set="strider">
        <anim name="walk" file="data/animation/anims/walk.blb"/>
        <anim name="turn" file="data/animation/anims/turn.blb"/>
        <anim name="idle" file="data/animation/anims/idle.blb"/>
    </animation_set>
</anim_def>)";

// Fixture with a strider animation tree beside the units of UnitBodies. The units belong to the
// base and so outlive this class's own members, which is why TearDown has to detach the animators
// while the tree they blend from still stands.
class UnitAnimation : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        animation::set_frame_reader(read_frame);
        tree.emplace(); // after the World's files: the tree's are the ones read
        // The file has to be written before the directory is loaded below, or the set "strider"
        // would be unknown to the manager.
        tree->files.dir.write("data/animation/def/strider.xml", STRIDER);
        tree->manager.load_animation_definitions("data/animation/def");
    }
    void TearDown() override
    {
        for (auto &made : units) { // the animators go before the sets they blend
            made->set_state_machine(nullptr); // and the state machines before their blenders
            // A test may have taken the model away, as the "no model" case does.
            if (made->scene_model() != nullptr)
                made->scene_model()->set_animator(nullptr);
        }
        UnitBodies::TearDown();
        // Taken away last, so that whatever the base tears down can still ask for the frame
        // number.
        animation::set_frame_reader(nullptr);
    }

    // A unit at (100, 0, 0) turned about z, its model of the named objects:
    // the first the unparented root, the others a chain below it, each 10
    // higher; the set's animator enabled over it.
    Unit &animated(const char *set, const std::vector<const char *> &names)
    {
        Unit &made = unit("u", {});
        SceneModel &model = *made.scene_model();
        std::vector<vko::Animatable *> list;
        vko::Object3D *parent = nullptr;
        for (const char *name : names) {
            // The fixture owns the objects and the model gets plain pointers to them. They are
            // held by unique_ptr so that those pointers stay good when the vector grows.
            objects.push_back(std::make_unique<vko::Object3D>());
            vko::Object3D &object = *objects.back();
            object.set_name(idstring(name));
            if (parent != nullptr) {
                object.set_local_position({0, 0, 10});
                object.link(parent);
            }
            model.add_object(idstring(name), &object);
            // Filled from the root downwards, so each parent stands before its child in the update
            // list.
            list.push_back(&object);
            parent = &object;
        }
        // Counts back from the end, because objects may still hold those of an earlier call: with
        // 7 objects and 3 names the root is number 4. At least one name is needed, as none would
        // index past the end.
        model.set_root(objects[objects.size() - names.size()].get());
        model.set_update_list(std::move(list));
        made.set_local_rotation(TURNED);
        made.set_local_position({100, 0, 0});
        auto animator = std::make_unique<animation::SceneModelAnimator>(
            *tree->manager.animation_set(idstring(set)), model);
        animator->enable();
        model.set_animator(std::move(animator));
        return made;
    }
    // Runs whole frames with no physics step between the two halves. The frame number goes up
    // after both, so the update and the pass after physics of one frame read the same number.
    void frames(Unit &u, int count)
    {
        for (int i = 0; i < count; ++i, ++frame) {
            u.update(0.0f, FRAME);
            u.update_after_physics(FRAME);
        }
    }
    // Copies the local matrices in list order. Being local, a parent's movement does not show up
    // in its children.
    static std::vector<vko::Matrix4> poses(const std::vector<std::unique_ptr<vko::Object3D>> &list)
    {
        std::vector<vko::Matrix4> out;
        for (const auto &object : list)
            out.push_back(object->local_matrix());
        return out;
    }

    // The components run x, y, z, w and hold the half angle, hence 0.25 for a turn of 0.5.
    static inline const GQuat TURNED{0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f)}; // 0.5 rad about z
    // Optional so that SetUp can build it after the base's SetUp; a plain member would already be
    // built with the fixture.
    std::optional<vko::testing::AnimationTree> tree;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
};

// Compares each component by itself, so that a failure names the axis.
void expect_near(const Vector3 &a, const Vector3 &b)
{
    EXPECT_NEAR(a.x, b.x, 1e-3f);
    EXPECT_NEAR(a.y, b.y, 1e-3f);
    EXPECT_NEAR(a.z, b.z, 1e-3f);
}

void expect_near(const std::vector<vko::Matrix4> &a, const std::vector<vko::Matrix4> &b)
{
    // Stops the loop from reading past the shorter list. The assertion leaves this helper alone;
    // the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column)
                EXPECT_NEAR(a[i].m[row][column], b[i].m[row][column], 1e-4f) << i << " " << row << " " << column;
}

// Runs 10 s of frames, long enough for a small error per frame to add up, and compares the result
// with the pose taken before the first of them.
TEST_F(UnitAnimation, NothingPlayingKeepsTheFilePoseWhileTheFramesEvaluate)
{
    const struct {
        const char *set;
        std::vector<const char *> objects;
    } cases[] = {
        {"human", {"root", "hips", "spine", "arm"}}, // alignment bone below the root bone
        {"strider", {"hips", "spine", "arm"}},       // the root bone aligns
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.set) + " from " + c.objects.front());
        // The units of the previous case are gone by now, so no model still points at these
        // objects.
        objects.clear();
        Unit &u = animated(c.set, c.objects);
        const std::vector<vko::Matrix4> file_pose = poses(objects);
        frames(u, 100);
        // Without this check the pose would also be kept by an animator that did nothing at all.
        EXPECT_TRUE(u.scene_model()->animator()->evaluated());
        expect_near(poses(objects), file_pose);
        // Exact equality, unlike the pose above: with no root motion the unit's own place must not
        // change by even a rounding step.
        EXPECT_EQ(u.local_position(), Vector3(100, 0, 0));
        EXPECT_EQ(u.local_rotation(), TURNED);
        expect_near(u.position(), {100, 0, 0});
        // The same order as in TearDown, done by hand because the next case builds its own unit
        // and objects: first the animator, then the unit.
        u.scene_model()->set_animator(nullptr);
        units.clear();
    }
}

TEST_F(UnitAnimation, AWalkAndATurnMoveTheUnitByTheirRootMotion)
{
    // The turn is multiplied onto the starting rotation. For the "turn" case that is 0.942 rad on
    // top of 0.5, about 1.442 rad about z in all.
    const auto turned_by = [](float angle) {
        return GQuat{0.0f, 0.0f, std::sin(angle / 2), std::cos(angle / 2)} * TURNED;
    };
    const struct {
        const char *animation;
        Vector3 moved; // in the unit's own frame
        GQuat rotation;
    } cases[] = {
        {"walk", {0, 75, 0}, TURNED},                    // 0.6 s of 150 in 1.2 s
        {"turn", {0, 0, 0}, turned_by(float(M_PI) / 2 * 0.6f)}, // a quarter turn in 1 s
        {"idle", {0, 0, 0}, TURNED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.animation);
        objects.clear();
        Unit &u = animated("strider", {"hips", "spine", "arm"});
        animation::SceneModelAnimator &animator = *u.scene_model()->animator();
        animator.play(idstring(c.animation), 0, 0.0f);
        frames(u, 7); // the first keeps the start time: 0.6 s played
        // Asserted first, because the distances and angles in the table hold for 0.6 s and no
        // other time.
        ASSERT_NEAR(animator.blender().layers()[0]->instances[0]->time(), 0.6f, 1e-5f);
        // Root motion follows the unit's heading at the start. For the walk, (0, 75, 0) turned by
        // 0.5 rad is about (-35.96, 65.82, 0), so the unit ends near (64.04, 65.82, 0).
        const Vector3 world_moved = TURNED.rotate(c.moved);
        expect_near(u.local_position(), Vector3(100, 0, 0) + world_moved);
        // A quaternion and its negative are the same rotation, so a dot product of 1 or -1 both
        // mean a match. The tolerance lets through an error of about 0.009 rad.
        EXPECT_NEAR(std::fabs(u.local_rotation().dot(c.rotation)), 1.0f, 1e-5f);
        // The root object shows where the unit now stands.
        expect_near(u.scene_model()->root()->local_position(), u.local_position());
        u.scene_model()->set_animator(nullptr);
        units.clear();
    }
}

// With an interval of 3, two frames are skipped and the third is full and plays all 0.3 s at once.
// The unit stands still until then and catches up in one step.
TEST_F(UnitAnimation, SkippedFramesGatherTheTimeForTheNextFullOne)
{
    Unit &u = animated("strider", {"hips", "spine", "arm"});
    animation::SceneModelAnimator &animator = *u.scene_model()->animator();
    animator.play(idstring("walk"), 0, 0.0f);
    frames(u, 1); // full: the walk starts
    u.set_animation_update_interval(3);
    // The steps are consecutive frames of one walk, each building on the one before, so their
    // order cannot be changed. The last distance is 0.3 s of a walk covering 150 in 1.2 s, which
    // is 37.5.
    const struct {
        const char *name;
        float time, pending, modifier_time;
        Vector3 at;
    } steps[] = {
        {"skipped", 0.0f, 0.1f, 0.1f, {100, 0, 0}},
        {"skipped again", 0.0f, 0.2f, 0.2f, {100, 0, 0}},
        {"full", 0.3f, 0.0f, 0.0f, Vector3(100, 0, 0) + TURNED.rotate({0, 37.5f, 0})},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        frames(u, 1);
        EXPECT_NEAR(animator.blender().layers()[0]->instances[0]->time(), s.time, 1e-5f);
        EXPECT_NEAR(animator.blender().pending_layer_time(), s.pending, 1e-6f);
        EXPECT_NEAR(animator.blender().pending_modifier_time(), s.modifier_time, 1e-6f);
        expect_near(u.local_position(), s.at);
    }
    // A disabled animator: neither kind of frame touches it.
    animator.disable();
    // Three frames at an interval of 3 take in both skipped and full ones, wherever the count
    // stands.
    frames(u, 3);
    EXPECT_NEAR(animator.blender().layers()[0]->instances[0]->time(), 0.3f, 1e-5f);
    EXPECT_EQ(animator.blender().pending_layer_time(), 0.0f);
}

// Differs from the plain probe in this one answer, so a difference in when the two are called can
// come from nothing else.
class DelayedProbe : public vko::testing::ProbeModifierInstance {
public:
    using ProbeModifierInstance::ProbeModifierInstance;
    bool is_delayed() const override { return true; }
};

TEST_F(UnitAnimation, TheDelayedModifiersRunInTheUnitsPassAfterPhysics)
{
    Unit &u = animated("strider", {"hips", "spine", "arm"});
    animation::AnimationBlender &blender = u.scene_model()->animator()->blender();
    vko::testing::ProbeModifier definition(blender.animatable_set());
    vko::Node node;
    vko::Node::parse(node, R"(<modifier name="probe"/>)");
    definition.load(node);
    // Both probes live on this test's stack and the blender is given their addresses, so they must
    // be detached before the test ends.
    vko::testing::ProbeModifierInstance plain(definition);
    DelayedProbe delayed(definition);
    blender.add_modifier(&plain, 0.0f, true);
    blender.add_modifier(&delayed, 0.0f, true);
    // What a probe records in one complete pass: the 3 matches the strider's count of bones, and
    // the blend is given the frame's 0.1 s.
    const std::vector<std::string> pass{"prepare 3", "blend 0.100000", "apply 3"};
    const struct {
        const char *name;
        uint32_t interval;
        // The plain probe has one column because it is compared twice with the same list: the pass
        // after physics must not run it again.
        std::vector<std::string> plain_before, delayed_before, delayed_after;
    } cases[] = {
        {"full", 1, pass, {}, pass},
        {"skipped", 2, {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The frame before was a full one, so an interval of 2 makes the next one skipped.
        u.set_animation_update_interval(c.interval);
        plain.calls.clear();
        delayed.calls.clear();
        // The two halves are called singly instead of through frames(), so that the calls can be
        // looked at between them; the frame number is then raised by hand.
        u.update(0.0f, FRAME);
        EXPECT_EQ(plain.calls, c.plain_before);
        EXPECT_EQ(delayed.calls, c.delayed_before);
        u.update_after_physics(FRAME);
        EXPECT_EQ(plain.calls, c.plain_before);
        EXPECT_EQ(delayed.calls, c.delayed_after);
        ++frame;
    }
    u.scene_model()->set_animator(nullptr); // hands the probes back while they live
}


// "walker": a looping walk and a short wave above it, the walk at start.
const char *const WALKER = R"(<state_machines><state_machine name="walker">
    <segment name="base"/><segment name="upper"/><default state="walk"/>
    <state type="loop" name="walk"><anim name="walk"/></state>
    <state type="once" name="wave" segment="upper"><anim name="turn"/></state>
</state_machine></state_machines>)";

class UnitStateMachine : public UnitAnimation {
protected:
    // Loads WALKER at the first call and afterwards returns whatever machine the manager has under
    // that name. After a reload that is the new one, which AMachineReadAnewReplacesTheInstance
    // relies on.
    animation::StateMachine &machine()
    {
        if (animation::StateMachine *found = tree->manager.state_machine(idstring("walker")))
            return *found;
        vko::Node root;
        vko::Node::parse(root, WALKER);
        tree->manager.apply_state_machines(root);
        return *tree->manager.state_machine(idstring("walker"));
    }
};

TEST_F(UnitStateMachine, ItsUpdateRunsInFullAndSkippedFramesBeforeTheAnimator)
{
    Unit &u = animated("strider", {"hips", "spine", "arm"});
    u.set_state_machine(&machine());
    animation::StateMachineInstance &instance = *u.state_machine_instance();
    EXPECT_EQ(instance.segment_state(idstring("base")), idstring("walk")); // the default state at once
    const animation::AnimationBlender &blender = u.scene_model()->animator()->blender();
    // Compared by address: the blender points into this very instance.
    EXPECT_EQ(blender.trigger_receiver(), &instance.unit_trigger);
    frames(u, 1); // the entry frame: neither moves on
    u.set_animation_update_interval(3);
    frames(u, 2);
    // Two skipped frames: the machine's clock has moved on by 0.2 s while the animation below
    // still stands at 0. The full frame after them brings both to 0.3 s.
    EXPECT_NEAR(instance.segment_real_time(idstring("base")), 0.2f, 1e-5f);
    EXPECT_NEAR(blender.layers()[0]->instances[0]->time(), 0.0f, 1e-5f);
    frames(u, 1);
    EXPECT_NEAR(instance.segment_real_time(idstring("base")), 0.3f, 1e-5f);
    EXPECT_NEAR(blender.layers()[0]->instances[0]->time(), 0.3f, 1e-5f);
    EXPECT_TRUE(instance.collected_actions.empty()); // handed on after every frame
}

TEST_F(UnitStateMachine, AModelThatCannotPlayItGetsNoInstance)
{
    const struct {
        const char *name;
        bool model;
        const char *line;
    } cases[] = {
        {"no animator", true, "[AnimationStateMachine] Unit noname has a state machine, but the scene model has no "
                              "animation set.\n"},
        {"no model", false,
         "[AnimationStateMachine] Unit noname's scene model must be defined before state machine.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh unit has a model but no animator, which is already the first case; the second
        // takes the model away too.
        Unit &u = unit("u", {});
        if (!c.model)
            u.set_scene_model(nullptr);
        // Made anew for each case, so the text starts empty. The machine is fetched while it
        // listens, so WALKER has to load without an error line of its own.
        vko::testing::ChannelCapture err(vko::ERR);
        u.set_state_machine(&machine());
        EXPECT_EQ(u.state_machine_instance(), nullptr);
        EXPECT_EQ(err.text(), c.line);
    }
}

TEST_F(UnitStateMachine, AMachineReadAnewReplacesTheInstance)
{
    Unit &u = animated("strider", {"hips", "spine", "arm"});
    animation::StateMachine &first = machine();
    u.set_state_machine(&first);
    // Puts a state into "upper", which has no default, so that an instance carried over from the
    // old machine would show it below.
    u.state_machine_instance()->play(idstring("wave"));
    frames(u, 1);
    EXPECT_EQ(u.state_machine_instance()->machine, &first);
    vko::Node root;
    vko::Node::parse(root, WALKER);
    // The same text read again makes a new machine under the same name. From here on, first serves
    // for comparing addresses.
    tree->manager.apply_state_machines(root);
    frames(u, 1);
    // Fetched again instead of kept from before, since the frame above replaces the instance.
    animation::StateMachineInstance &fresh = *u.state_machine_instance();
    EXPECT_NE(fresh.machine, &first);
    EXPECT_EQ(fresh.machine, &machine());
    EXPECT_EQ(fresh.segment_state(idstring("upper")), idstring()); // a fresh start: the defaults only
    EXPECT_EQ(fresh.segment_state(idstring("base")), idstring("walk"));
}

} // namespace
