// Level-of-detail renderables: how steps are ordered, which step a view
// distance and a detail level pick, the requested level, the skin fade and
// the script's step access.

#include "render/lodrenderable.h"

#include "scene/scenemodel.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "world/dynamicobjectdata.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/render/model.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using vko::LodRenderable;

class Counted : public vko::RenderableObject3D {
public:
    void render(vko::RenderDevice *) override { ++renders; }
    int renders = 0;
};

// A camera at the origin looking along +y: the view distance of the anchor
// is its y.
class LodFixture : public ::testing::Test {
protected:
    LodFixture()
    {
        camera.update_animation();
        environment.current().camera = &camera;
    }

    // The distance reaches the lod only in tests that made the anchor its orientation object.
    // Otherwise the lod measures from its first suitable step, or has nothing to measure from.
    void place_at(float distance)
    {
        anchor.set_position(vko::Vector3(0, distance, 0));
        anchor.update_animation();
    }

    // The fade start of 0 leaves fading off. The returned reference stays valid when more steps
    // are added, because the vector holds pointers and growing it does not move the objects.
    Counted &add(float max_distance, int32_t min_level = 0, int32_t max_level = 10)
    {
        objects.push_back(std::make_unique<Counted>());
        lod.add_step(objects.back().get(), max_distance, min_level, max_level, 0);
        return *objects.back();
    }

    vko::RenderingEnvironment environment{false};
    vko::Camera camera;
    ps3_name_collision::SceneModel scene_model;
    std::vector<std::unique_ptr<Counted>> objects;
    vko::Object3D anchor;
    // Declared last, so it is destroyed first, while the scene model, the steps' objects and the
    // anchor it points to still exist.
    LodRenderable lod{&scene_model};
};

// The steps are added as 50, 20 and unbounded and end up as 20, 50 and unbounded. A step's minimum
// is the maximum of the one before it, and the first starts at minus the unbounded value.
TEST_F(LodFixture, StepsStaySortedByMaximumWithTheLastUnbounded)
{
    add(50);
    add(20);
    add(LodRenderable::LAST_STEP_MAXIMUM);
    const auto &steps = lod.steps();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].max_distance, 20.0f);
    EXPECT_EQ(steps[1].max_distance, 50.0f);
    EXPECT_EQ(steps[2].max_distance, 3.4028235e38f);
    EXPECT_EQ(steps[0].min_distance, -3.4028235e38f);
    EXPECT_EQ(steps[1].min_distance, 20.0f);
    EXPECT_EQ(steps[2].min_distance, 50.0f);
    EXPECT_EQ(steps[0].object, objects[1].get());
}

// The later step starts where the earlier one ends, which leaves it a minimum and a maximum of 20.
TEST_F(LodFixture, AStepOfAnEqualMaximumGoesAfterTheLast)
{
    add(20);
    add(20);
    ASSERT_EQ(lod.steps().size(), 2u);
    EXPECT_EQ(lod.steps()[1].object, objects[1].get());
    EXPECT_EQ(lod.steps()[1].min_distance, 20.0f);
}

TEST_F(LodFixture, TheFirstRenderableStepBecomesTheOrientationObject)
{
    add(20);
    EXPECT_EQ(lod.orientation_object(), objects[0].get());
    EXPECT_EQ(lod.parent(), objects[0].get());
}

// A current step is kept up to and including its maximum, so 20 still answers near. A first choice
// wants a distance below the maximum: 20 < 20 fails and 20 < 50 holds, which gives far.
TEST_F(LodFixture, ACurrentStepKeepsItsMaximumWhileAFreshChoiceNeedsLess)
{
    lod.set_orientation_object(&anchor);
    Counted &near = add(20);
    Counted &far = add(50);
    place_at(15);
    EXPECT_EQ(lod.select_step(false), &near);
    place_at(20);
    EXPECT_EQ(lod.select_step(false), &near); // current, d = its maximum

    // A second lod is needed because the first one already has a current step, and with one the
    // fresh rule cannot be seen at the same distance.
    LodRenderable fresh(&scene_model);
    fresh.set_orientation_object(&anchor);
    fresh.add_step(&near, 20, 0, 10, 0);
    fresh.add_step(&far, 50, 0, 10, 0);
    EXPECT_EQ(fresh.select_step(false), &far); // 20 is not below 20
}

TEST_F(LodFixture, BeyondTheLastMaximumNothingIsSelectedOrDrawn)
{
    lod.set_orientation_object(&anchor);
    Counted &only = add(20);
    place_at(30);
    EXPECT_EQ(lod.select_step(false), nullptr);
    lod.render(nullptr);
    EXPECT_EQ(only.renders, 0);
    // No select_step call follows the move, so this draw shows that render makes the choice
    // itself.
    place_at(10);
    lod.render(nullptr);
    EXPECT_EQ(only.renders, 1);
}

// Distance 10 fits the first step, whose band 0 to 1 does not hold level 3, so the search moves to
// the band 2 to 5. The request sent to the scene model still comes from the step the distance
// picked.
TEST_F(LodFixture, ALevelOutsideTheDistanceStepsBandPicksTheFirstThatHoldsIt)
{
    lod.set_orientation_object(&anchor);
    add(20, 0, 1);
    Counted &coarse = add(50, 2, 5);
    place_at(10);
    // Update levels 0 to 7: an object updated from level 7 on.
    const std::map<vko::idstring, vko::ObjectSettings> levels{{vko::idstring("far"), {.min_update_lod = 7}}};
    scene_model.build_lod_steps(levels);
    scene_model.set_lod(3);
    EXPECT_EQ(lod.select_step(false), &coarse);
    EXPECT_EQ(scene_model.requested_lod(), 1); // the distance step's maximum

    // Without the reset the last check would pass on the 1 left over from above. With it, the
    // check shows that a request is made even when no step is selected.
    scene_model.update_after_physics(); // a new frame asks anew
    scene_model.set_lod(7); // no band holds it
    EXPECT_EQ(lod.select_step(false), nullptr);
    EXPECT_EQ(scene_model.requested_lod(), 1);
}

// At 100 a measured choice gives null, as the last call shows, so near can only come from the
// remembered step.
TEST_F(LodFixture, KeepCurrentAnswersTheCurrentStepWithoutMeasuring)
{
    lod.set_orientation_object(&anchor);
    Counted &near = add(20);
    place_at(10);
    ASSERT_EQ(lod.select_step(false), &near);
    place_at(100);
    EXPECT_EQ(lod.select_step(true), &near);
    EXPECT_EQ(lod.select_step(false), nullptr);
}

// The weight is the remaining distance over the fade length: at 40, (50 - 40) / (50 - 30) = 0.5.
// Distances up to the fade start give 1.
TEST_F(LodFixture, TheSkinFadesFromTheFadeStartToTheMaximum)
{
    lod.set_orientation_object(&anchor);
    vko::Model model;
    vko::SkinBones skin;
    model.bones = &skin;
    lod.add_step(&model, 50, 0, 10, 30);
    const struct Case {
        float distance;
        float weight;
    } cases[] = {{20, 1.0f}, {30, 1.0f}, {40, 0.5f}, {50, 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.distance);
        // A value no case expects, so a weight left over from the previous case cannot pass for a
        // new one.
        skin.set_blend_weight(-1);
        place_at(c.distance);
        lod.select_step(false);
        EXPECT_FLOAT_EQ(skin.blend_weight(), c.weight);
    }
    // The skin is declared after the model and so destroyed before it; the model must not keep
    // pointing to it.
    model.bones = nullptr;
}

// Renderable but not a RenderableObject3D, so a step can hold it while get_object cannot return it
// and it cannot serve as the orientation object.
class NotAnObject : public vko::Renderable {
public:
    void render(vko::RenderDevice *) override {}
};

TEST_F(LodFixture, GetObjectOfAStepOfAnotherKindLogsAndAnswersNull)
{
    NotAnObject other;
    lod.set_name(vko::idstring("tree_lod"));
    add(20);
    lod.add_step(&other, 50, 0, 10, 0);
    vko::testing::ChannelCapture err(vko::ERR);
    EXPECT_EQ(lod.get_object(0), objects[0].get());
    EXPECT_EQ(lod.get_object(1), nullptr);
    EXPECT_EQ(err.text(), "[LodRenderable] Lod step: 1 not of type RenderableObject3D in object: tree_lod\n");
}

// The lod answers from a stored flag, so the model's own flag is set before the step is added.
TEST_F(LodFixture, AShadowCastingModelStepMakesTheLodAShadowCaster)
{
    vko::Model model;
    add(20);
    EXPECT_FALSE(lod.shadow_caster());
    model.flags = vko::Model::CASTS_SHADOWS;
    lod.add_step(&model, 50, 0, 10, 0);
    EXPECT_TRUE(lod.shadow_caster());
}

TEST_F(LodFixture, WithoutAnOrientationObjectNothingIsSelectedAndTheVolumeRaises)
{
    NotAnObject other; // never the orientation object
    lod.add_step(&other, 20, 0, 10, 0);
    place_at(10);
    EXPECT_EQ(lod.select_step(false), nullptr);
    EXPECT_EQ(vko::testing::message_of([&] { lod.local_bounding_volume(); }),
              "lodrenderableobject:32 _orientation_object No orientation object");
}

class LodScripts : public vko::testing::MathScriptTest {
protected:
    // The lod exists before the base set-up runs, and is pushed only after it, when there is a
    // script state to push to.
    void SetUp() override
    {
        lod = std::make_unique<LodRenderable>(&scene_model); // records the class
        lod->add_step(&step, 20, 0, 10, 0);
        lod->add_step(&other, 50, 0, 10, 0);
        MathScriptTest::SetUp();
        lod->push(state());
        host->main().set_global("lod");
    }
    // The host belongs to the base class and would otherwise outlive this fixture's members, so it
    // is dropped here while the lod its script global refers to still exists.
    void TearDown() override { host.reset(); }

    ps3_name_collision::SceneModel scene_model;
    Counted step;
    NotAnObject other;
    std::unique_ptr<LodRenderable> lod;
};

// Counted declares no script class of its own and reports its base's name. With two steps, index 2
// is one past the end and raises, whereas index 1 holds an object of another kind and answers nil.
TEST_F(LodScripts, NumObjectsAndGetObjectAnswerTheSteps)
{
    expect_results({
        {"return lod.type_name", "LodRenderable"},
        {"return lod:num_objects()", "2"},
        {"return lod:get_object(0).type_name", "RenderableObject3D"},
        {"return lod:get_object(1) == nil", "true"},
    });
    EXPECT_NE(vko::testing::message_of([&] { run("lod:get_object(2)"); }).find("out of range"), std::string::npos);
}

} // namespace
