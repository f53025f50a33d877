// A scene's life: construction with shared or own drawers, the update's
// drawer rules, unload.

#include "scene/scenemanager.h"

#include "scene/cullingmanager.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/light.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(SceneLifecycle, UnloadingAnEmptySceneLeavesItUsableWithANewCullingGroup)
{
    ps3_name_collision::SceneManager scene("", false);
    EXPECT_EQ(scene.culling_manager().groups(), std::vector<vko::CullingGroup *>{&scene.culling_group()});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        scene.create_light("omni");
        scene.create_light("ambient_cube");
        scene.create_camera();
        const uint32_t lights_version = scene.lights().version();
        // A new group comes visible; the old one is hidden to tell them apart
        // (a freed group's address may be the new one's).
        ASSERT_TRUE(scene.culling_group().visible());
        scene.culling_group().set_visible(false, false);
        scene.unload();
        EXPECT_FALSE(scene.loaded());
        EXPECT_TRUE(scene.animatables().empty());
        EXPECT_TRUE(scene.lights().lights().empty());
        EXPECT_TRUE(scene.ambient_cubes().lights().empty());
        EXPECT_EQ(scene.lights().version(), lights_version + 1) << "the light left with a change";
        EXPECT_TRUE(scene.culling_group().visible()) << "the old group was kept";
        EXPECT_EQ(scene.culling_manager().groups(), std::vector<vko::CullingGroup *>{&scene.culling_group()});
        EXPECT_EQ(scene.global_shadow_caster(), nullptr);
    }
    scene.update(0.1f);
}

// The engine's drawers of places 1, 2, 3 and 5 and its line buffer, or four
// line objects and a line buffer of the scene's own.
TEST(SceneLifecycle, ASceneSharingDrawersTakesTheEnginesAndDeletesNone)
{
    vko::Vesko root;
    const uint32_t places[4] = {0, 1, 2, 4};
    for (bool shares : {true, false}) {
        SCOPED_TRACE(shares);
        auto scene = std::make_unique<ps3_name_collision::SceneManager>("", shares);
        EXPECT_EQ(scene->shares_drawers(), shares);
        for (int32_t i = 0; i < 4; ++i) {
            vko::LineObject3D &own = root.own_debug_line_object(places[i]);
            EXPECT_EQ(&scene->line_object(i) == &own, shares) << i;
            EXPECT_EQ(scene->line_object(i).shader_parameters().query_2(), i == 1 ? 0 : 1) << i;
        }
        EXPECT_EQ(&scene->debug_line_buffer() == &root.own_debug_line_buffer(), shares);
        scene.reset();
        for (uint32_t place : places) {
            root.own_debug_line_object(place).add_line(vko::Vector3(), vko::Vector3(1, 0, 0), 0xFFFFFFFF);
            EXPECT_EQ(root.own_debug_line_object(place).thread_lines().size(), 2u) << "alive: " << place;
            root.own_debug_line_object(place).clear();
        }
    }
}

// While the first pause flag is set, the lines of places 1 and 2 stay and
// refuse more; place 5 is cleared every update, place 3 never.
TEST(SceneLifecycle, ThePauseFlagKeepsTheLinesOfPlacesOneAndTwo)
{
    static bool paused = false;
    ps3_name_collision::SceneManager::paused_reader = [] { return paused; };
    ps3_name_collision::SceneManager scene("", false);
    auto draw = [&] {
        for (int32_t i = 0; i < 4; ++i)
            scene.line_object(i).add_line(vko::Vector3(), vko::Vector3(0, 0, 1), 0xFF00FF00);
    };
    auto line_counts = [&] {
        std::vector<size_t> counts;
        for (int32_t i = 0; i < 4; ++i)
            counts.push_back(scene.line_object(i).thread_lines().size() / 2);
        return counts;
    };
    struct Case {
        const char *what;
        bool paused;
        std::vector<size_t> after_update;
        std::vector<size_t> after_drawing;
    } cases[] = {
        {"running", false, {0, 0, 1, 0}, {1, 1, 2, 1}},
        {"paused", true, {1, 1, 2, 0}, {1, 1, 3, 1}},
        {"still paused", true, {1, 1, 3, 0}, {1, 1, 4, 1}},
        {"running again", false, {0, 0, 4, 0}, {1, 1, 5, 1}},
    };
    draw();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        paused = c.paused;
        scene.update(0.1f);
        EXPECT_EQ(line_counts(), c.after_update);
        draw();
        EXPECT_EQ(line_counts(), c.after_drawing);
    }
    ps3_name_collision::SceneManager::paused_reader = nullptr;
}

// A render draws the members of the visible groups that are visible
// themselves, and the scene's own lines, as the current scene.
TEST(SceneLifecycle, RenderingDrawsTheVisibleMembersAsTheCurrentScene)
{
    vko::RenderingEnvironment environment(false);
    vko::LineObject3D shown, hidden, in_hidden_group; // groups listen to their members: these outlive them
    ps3_name_collision::SceneManager scene("", false);
    hidden.set_visibility(false);
    scene.culling_group().add(&shown);
    scene.culling_group().add(&hidden);
    std::unique_ptr<vko::CullingGroup> other = scene.culling_manager().create_group(nullptr, 1, false, nullptr, nullptr);
    other->add(&in_hidden_group);

    scene.render(nullptr);
    EXPECT_EQ(environment.current().scene_1, &scene);
    struct Case {
        const char *what;
        const vko::LineObject3D *lines;
        bool drawn;
    } cases[] = {
        {"visible member", &shown, true},
        {"hidden member", &hidden, false},
        {"member of a hidden group", &in_hidden_group, false},
        {"the scene's lines", &scene.line_object(0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.lines->current_buffer() != nullptr, c.drawn);
    }
}

} // namespace
