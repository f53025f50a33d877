/*
 * Checks the animation groups and the script-made objects of a scene through its public methods.
 * The group tests share a fixture whose clock runs on a timer stepped by hand, so every expected
 * time can be worked out exactly. The object tests build fresh scenes with drawers of their own
 * and follow lights and cameras from creation through re-typing, freezing, deletion or unload,
 * looking at the light sets, the animatables and the logged warnings. Tables of cases drive most
 * of them, with a trace naming the case that failed.
 */
#include "scene/scenemanager.h"

#include "tests/support/channelcapture.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/scene/animatable.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/time/timer.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using vko::idstring;

// A channel whose keys end at the given time.
vko::LinearFloatController ending_at(float end)
{
    // Two keys, value 0 at time 0 and value 1 at the end time, are enough to give the channel a
    // length.
    vko::LinearFloatController channel;
    channel.keys.set_key({0, 0});
    channel.keys.set_key({end, 1});
    return channel;
}

// A scene whose group "door" holds an animatable 4 s long, its clock moved
// to a timer the test steps.
class AnimationGroups : public ::testing::Test {
protected:
    AnimationGroups()
    {
        // The channel has to be in place before the animatable joins, because the group measures
        // its length at that moment.
        animatable.set_controller(0, &channel);
        scene.add_to_animation_group(idstring("door"), animatable);
        // Only after joining does timer() give the group's clock; from here on its time moves by
        // timer.advance alone.
        animatable.timer()->timer = &timer;
    }

    ps3_name_collision::SceneManager scene{"", false};
    vko::Timer timer;
    // Declared before the animatable that is given its address, so the animatable is destroyed
    // first.
    vko::LinearFloatController channel = ending_at(4);
    vko::Animatable animatable;
};

TEST_F(AnimationGroups, ScriptStepsDriveTheGroupsClock)
{
    const idstring door("door");
    using Steps = std::function<void(ps3_name_collision::SceneManager &, vko::Timer &)>;
    // Time and playing are what the scene should report once the steps have run on a group that
    // stands at 0.
    struct Case {
        const char *what;
        Steps steps;
        float time;
        bool playing;
    } cases[] = {
        {"a new group stands stopped at 0", [](auto &, auto &t) { t.advance(1); }, 0, false},
        {"speed 2 after set_time 1 gives 1 + 2 x elapsed",
         [&](auto &s, auto &t) {
             // From 1, half a second at speed 2 adds 1, giving 2, which is short of the length 4
             // and so still playing.
             s.set_animation_time(door, 1);
             s.play_animation(door, 2);
             t.advance(0.5f);
         },
         2, true},
        {"set_time on a stopped group does not start it",
         [&](auto &s, auto &t) {
             s.set_animation_time(door, 3);
             t.advance(1);
         },
         3, false},
        {"play_to a time behind stops there",
         [&](auto &s, auto &t) {
             // The target 1 lies behind the current time 3, so the clock goes to it without
             // running backwards through the half second.
             s.set_animation_time(door, 3);
             s.play_animation(door, 1);
             s.play_animation_to(door, 1);
             t.advance(0.5f);
         },
         1, false},
        {"play_to a target reached stands at it",
         [&](auto &s, auto &t) {
             // Three seconds at speed 1 would reach 3; asking for the time settles the clock at
             // 1.5.
             s.play_animation(door, 1);
             s.play_animation_to(door, 1.5f);
             t.advance(3);
         },
         1.5f, false},
        {"play_to with speed 0 takes the target",
         [&](auto &s, auto &t) {
             // At speed 0 the clock could never travel to 2.5, so it is expected to take the
             // target itself.
             s.play_animation(door, 0);
             s.play_animation_to(door, 2.5f);
             t.advance(1);
         },
         2.5f, false},
        {"stop rewinds to 0",
         [&](auto &s, auto &t) {
             // The clock has reached 2 when it is stopped; the further second shows that it stays
             // at 0 afterwards.
             s.play_animation(door, 1);
             t.advance(2);
             s.stop_animation(door);
             t.advance(1);
         },
         0, false},
        {"past its length a running group is not playing",
         [&](auto &s, auto &t) {
             // Nothing stops the clock at the length: it reads 5 on a group 4 long, and only the
             // comparison with the length makes it not playing.
             s.play_animation(door, 1);
             t.advance(5);
         },
         5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rewinds the shared group, so each case starts stopped at 0. The timer is not reset and
        // keeps adding up, so the cases may rely only on the time that passes within their own
        // steps.
        scene.stop_animation(door);
        c.steps(scene, timer);
        EXPECT_FLOAT_EQ(scene.animation_time(door), c.time);
        EXPECT_EQ(scene.is_animation_playing(door), c.playing);
    }
}

TEST_F(AnimationGroups, AGroupGrowsToItsLongestMember)
{
    EXPECT_TRUE(scene.has_animation(idstring("door")));
    EXPECT_FLOAT_EQ(scene.animation_length(idstring("door")), 4);
    vko::PlaybackClock *clock = animatable.timer();

    // The cases build on each other, as a group never shrinks: it starts at 4, a member of 2
    // leaves it there, one of 7 raises it, and the last finds it at 7. Changing their order
    // changes the expected lengths.
    struct Case {
        const char *what;
        float end; // of the member's channel; none below 0
        float length;
    } cases[] = {{"shorter", 2, 4}, {"longer", 7, 7}, {"ending before 0", -3, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::LinearFloatController other_channel = ending_at(c.end);
        // Gone at the end of each round; the group keeps a length and a clock but no pointer to
        // its members, so the length it grew to remains.
        vko::Animatable other;
        other.set_controller(0, &other_channel);
        scene.add_to_animation_group(idstring("door"), other);
        EXPECT_EQ(other.timer(), clock);
        EXPECT_FLOAT_EQ(scene.animation_length(idstring("door")), c.length);
    }
    // Without a channel the member measures 0, and the new name gets a clock separate from the one
    // of "door".
    vko::Animatable empty;
    scene.add_to_animation_group(idstring("lift"), empty);
    EXPECT_FLOAT_EQ(scene.animation_length(idstring("lift")), 0);
    EXPECT_NE(empty.timer(), clock);
}

TEST_F(AnimationGroups, AnUnknownGroupWarnsAndReadsZero)
{
    const idstring gate("gate");
    // Captures the warning channel from here on, so the text compared below holds what these calls
    // logged and nothing earlier.
    vko::testing::ChannelCapture warnings(vko::WRN);
    EXPECT_FALSE(scene.has_animation(gate));
    scene.play_animation(gate, 1);
    scene.play_animation_to(gate, 1);
    scene.set_animation_time(gate, 1);
    scene.stop_animation(gate);
    EXPECT_EQ(scene.animation_time(gate), 0);
    EXPECT_EQ(scene.animation_length(gate), 0);
    EXPECT_FALSE(scene.is_animation_playing(gate));
    std::string expected;
    // Seven warnings for the four commands and three queries, one each; has_animation looks in the
    // map itself and logs nothing.
    for (int i = 0; i < 7; ++i)
        expected += "[SceneManager] Could not find animation with name gate\n";
    EXPECT_EQ(warnings.text(), expected);
    // The failed lookups must not have added the group as a side effect.
    EXPECT_FALSE(scene.has_animation(gate));
}

TEST(SceneObjects, CreatedLightsJoinTheSetOfTheirKind)
{
    // The far range and the set go together: only the ambient cube has 1000 and joins the ambient
    // cubes, while the other kinds have 5000 and join the lights.
    struct Case {
        const char *type;
        int32_t kind;
        uint32_t flags;
        float far_range;
        bool ambient_cube;
    } cases[] = {
        {"spot|shadow_caster|plane_projection", vko::Light::SPOT, vko::Light::SHADOW_CASTER, 5000, false},
        {"omni", vko::Light::OMNI, 0, 5000, false},
        {"ambient_cube", vko::Light::AMBIENT_CUBE, 0, 1000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ps3_name_collision::SceneManager scene("", false);
        vko::Light *light = scene.create_light(c.type);
        EXPECT_EQ(light->kind(), c.kind);
        // Masked, so other flags that the type's words may set do not affect the comparison.
        EXPECT_EQ(light->flags() & vko::Light::SHADOW_CASTER, c.flags);
        EXPECT_FLOAT_EQ(light->far_range(), c.far_range);
        const vko::LightSet &set = c.ambient_cube ? scene.ambient_cubes() : scene.lights();
        const vko::LightSet &other = c.ambient_cube ? scene.lights() : scene.ambient_cubes();
        EXPECT_EQ(set.lights(), std::vector<vko::Light *>{light});
        EXPECT_TRUE(other.lights().empty());
        EXPECT_EQ(scene.animatables(), std::vector<vko::Animatable *>{light});

        // Read before the deletion, which must count as exactly one change of the set. The light
        // leaves the set and the animatables at once, without waiting for its memory to be freed.
        const uint32_t version = set.version();
        scene.delete_light(light);
        EXPECT_TRUE(set.lights().empty());
        EXPECT_EQ(set.version(), version + 1);
        EXPECT_TRUE(scene.animatables().empty());
    }
}

// A light re-typed after it joined a set (Light:set_properties) leaves the
// set that holds it when it is deleted or the scene unloads, so that no set
// keeps a deleted light.
TEST(SceneObjects, ARetypedLightLeavesTheSetThatHoldsIt)
{
    struct Case {
        const char *made, *retyped;
        bool unload; // else delete_light
    } cases[] = {
        {"omni", "ambient_cube", false},
        {"ambient_cube", "omni", false},
        {"omni", "ambient_cube", true},
        {"ambient_cube", "spot", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.made) + " to " + c.retyped + (c.unload ? ", unloaded" : ", deleted"));
        ps3_name_collision::SceneManager scene("", false);
        vko::Light *light = scene.create_light(c.made);
        // Chosen before the re-typing, because afterwards the light's kind names the other set and
        // not the one that holds it.
        const vko::LightSet &held = light->kind() == vko::Light::AMBIENT_CUBE ? scene.ambient_cubes() : scene.lights();
        const uint32_t version = held.version();
        light->set_properties(c.retyped);
        if (c.unload)
            scene.unload();
        else
            scene.delete_light(light);
        EXPECT_TRUE(scene.lights().lights().empty());
        EXPECT_TRUE(scene.ambient_cubes().lights().empty());
        // Deleting and unloading share this check, so the version only has to grow and not by
        // exactly one.
        EXPECT_GT(held.version(), version);
    }
}

// The global shadow caster is held weakly: a light deleted while a scene
// holds it (its own, or one of a scene that unloads) leaves none.
TEST(SceneObjects, AGlobalShadowCasterThatIsDeletedLeavesNone)
{
    // A light deleted by its scene waits in this queue, whereas an unload deletes at once;
    // emptying the queue brings both cases to the same point.
    vko::DeleteQueue &collected = vko::GarbageCollector::instance().thread_queue();
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "deleted by its scene" : "its scene unloaded");
        ps3_name_collision::SceneManager scene("", false);
        ps3_name_collision::SceneManager other("", false);
        // In the second case the light belongs to the other scene, so the holder gets no call of
        // its own when the light goes.
        ps3_name_collision::SceneManager &maker = own ? scene : other;
        vko::Light *light = maker.create_light("spot");
        scene.set_global_shadow_caster(light);
        EXPECT_EQ(scene.global_shadow_caster(), light);
        if (own)
            scene.delete_light(light);
        else
            other.unload();
        // Until this runs, a light given to delete_light still exists, and the weak pointer could
        // still return it.
        collected.delete_all();
        EXPECT_EQ(scene.global_shadow_caster(), nullptr);
    }
}

TEST(SceneObjects, OnlyObjectsTheSceneCreatedAreDeleted)
{
    ps3_name_collision::SceneManager scene("", false);
    ps3_name_collision::SceneManager other("", false);
    vko::Camera *camera = scene.create_camera();
    vko::Light *light = scene.create_light("omni");
    vko::Camera *foreign_camera = other.create_camera();
    vko::Light *foreign_light = other.create_light("omni");
    EXPECT_TRUE(camera->local_matrix() == vko::Matrix4::identity());
    // Both kinds share one list, in the order of creation.
    EXPECT_EQ(scene.animatables(), (std::vector<vko::Animatable *>{camera, light}));

    vko::testing::ChannelCapture warnings(vko::WRN);
    scene.delete_camera(foreign_camera);
    scene.delete_light(foreign_light);
    // Null is treated like any object the scene did not make: it is refused with the same warning.
    scene.delete_camera(nullptr);
    EXPECT_EQ(warnings.text(), "[SceneManager] delete_camera: the object was not created by this scene\n"
                               "[SceneManager] delete_light: the object was not created by this scene\n"
                               "[SceneManager] delete_camera: the object was not created by this scene\n");
    // The refused calls must leave both scenes as they were, including the light set of the scene
    // that owns the foreign light.
    EXPECT_EQ(scene.animatables().size(), 2u);
    EXPECT_EQ(other.animatables().size(), 2u);
    EXPECT_EQ(other.lights().lights().size(), 1u);

    scene.delete_camera(camera);
    EXPECT_EQ(scene.animatables(), std::vector<vko::Animatable *>{light});
    // Freezing ends the animation only: the light leaves the animatables but still counts among
    // the scene's lights.
    scene.freeze(*light);
    EXPECT_TRUE(scene.animatables().empty());
    EXPECT_EQ(scene.lights().lights().size(), 1u);
}

} // namespace
