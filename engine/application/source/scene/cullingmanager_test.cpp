// Groups leave the culling manager's list by swapping with the last, enter
// it while visible, and hold each renderable once.

#include "scene/cullingmanager.h"

#include "veskox/math/matrix4.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"

#include <gtest/gtest.h>

namespace {

TEST(CullingManager, RemovingAGroupPutsTheLastInItsPlace)
{
    int a = 0, b = 0, c = 0, other = 0;
    auto group = [](int &g) { return reinterpret_cast<vko::CullingGroup *>(&g); };
    struct Case {
        int *removed;
        std::vector<vko::CullingGroup *> left;
    };
    const Case cases[] = {
        {&a, {group(c), group(b)}},
        {&c, {group(a), group(b)}},
        {&other, {group(a), group(b), group(c)}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.left.size());
        vko::CullingManager manager;
        manager.add_group(group(a));
        manager.add_group(group(b));
        manager.add_group(group(c));
        manager.remove_group(group(*cs.removed));
        EXPECT_EQ(manager.groups(), cs.left);
    }
}

TEST(CullingManager, CreatedGroupsAreInTheStructureWhileVisible)
{
    struct Case {
        const char *what;
        bool active;
        bool visible;
        bool in_structure;
    } cases[] = {
        {"visible", true, true, true},
        {"hidden", true, false, false},
        {"visible in an inactive manager", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::CullingManager manager;
        manager.set_active(c.active);
        std::unique_ptr<vko::CullingGroup> group = manager.create_group(nullptr, 1, c.visible, nullptr, nullptr);
        EXPECT_EQ(group->parent(), &manager.root());
        EXPECT_EQ(group->visible(), c.in_structure);
        EXPECT_EQ(manager.groups(), c.in_structure ? std::vector<vko::CullingGroup *>{group.get()}
                                                   : std::vector<vko::CullingGroup *>{});
        group.reset();
        EXPECT_TRUE(manager.groups().empty());
    }
}

TEST(CullingManager, GroupsHoldEachRenderableOnceAndShowTheVisibleOnes)
{
    vko::CullingManager manager;
    auto first = manager.create_group(nullptr, 1, true, nullptr, nullptr);
    auto second = manager.create_group(nullptr, 1, true, first.get(), nullptr);
    vko::LineObject3D a, b, c;
    EXPECT_TRUE(first->add(&a));
    EXPECT_TRUE(first->add(&b));
    EXPECT_FALSE(second->add(&a)) << "a is in a group already";
    EXPECT_TRUE(second->add(&c));
    EXPECT_EQ(second->parent(), first.get());
    b.set_visibility(false);
    EXPECT_EQ(manager.visible_renderables(), (std::vector<vko::Renderable *>{&a, &c}));

    second->set_visible(false, true);
    EXPECT_FALSE(c.visible()) << "members follow when asked";
    EXPECT_EQ(manager.visible_renderables(), std::vector<vko::Renderable *>{&a});
    second->set_visible(true, false);
    EXPECT_FALSE(c.visible());
    EXPECT_EQ(manager.groups().size(), 2u);

    vko::CullingManager other_manager;
    vko::CullingGroup other(other_manager);
    other.add(&a);
    first->remove_members_of(other);
    EXPECT_EQ(first->renderables(), std::vector<vko::Renderable *>{&b});
    EXPECT_TRUE(second->add(&a)) << "a left the manager's groups";

    manager.clear();
    EXPECT_TRUE(manager.groups().empty());
    EXPECT_TRUE(manager.visible_renderables().empty());
}

TEST(CullingManager, TheFramesLightBoundsReachTheFarRange)
{
    vko::CullingManager manager;
    vko::LightSet lights, cubes;
    vko::Light lamp, cube;
    vko::Matrix4 placed = vko::Matrix4::identity();
    placed.set_translation(vko::Vector3(100, 0, 0));
    lamp.set_local_matrix(placed);
    lamp.update_animation();
    lamp.set_far_range(50);
    cube.set_far_range(10);
    lights.add_light(&lamp);
    cubes.add_light(&cube);
    manager.update(lights, cubes);
    ASSERT_EQ(manager.light_bounds().size(), 2u);
    EXPECT_EQ(manager.light_bounds()[0].light, &lamp);
    EXPECT_TRUE(manager.light_bounds()[0].min == vko::Vector3(50, -50, -50));
    EXPECT_TRUE(manager.light_bounds()[0].max == vko::Vector3(150, 50, 50));
    EXPECT_TRUE(manager.light_bounds()[1].max == vko::Vector3(10, 10, 10));
    manager.clear();
    EXPECT_TRUE(manager.light_bounds().empty());
}

} // namespace
