// The World's octree: which nodes a build makes of the units' groups (one
// leaf, a split, a centre on a split plane, nothing), what it leaves out,
// its script side, and that rendering the World through the built tree
// draws what the flat list draws.

#include "world/cullingoctree.h"

#include "scene/scenemodel.h"
#include "world/unit.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/camera.h"
#include "veskox/utility/debugstream.h"

#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using vko::Unit;
using vko::Vector3;

// Where Drawn::render notes itself; null except while a test collects, and then rendering leaves
// no trace.
std::vector<vko::Renderable *> *g_rendered = nullptr;

// A scene object with a centred box that notes when it is drawn.
struct Drawn : vko::RenderableObject3D {
    // The second argument is half the box's size: half (1, 1, 1) at x 5 spans 4 to 6. The world
    // transform is updated at once because add_unit reads the world box.
    Drawn(const Vector3 &at, const Vector3 &half)
    {
        bounds.min = -half;
        bounds.max = half;
        bounds.radius = half.length();
        bounds.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
        set_local_position(at);
        update_world_transform();
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return bounds; }
    void render(vko::RenderDevice *) override
    {
        if (g_rendered != nullptr)
            g_rendered->push_back(this);
    }
    vko::BoundingVolume bounds;
};

// Makes units in the fixture's world whose scene models hold exactly the groups a test asks for,
// so that boxes and item counts are known in advance.
class Octree : public vko::testing::UnitBodies {
public:
    // A unit whose scene model has one group per box given.
    Unit &boxed(const std::vector<std::pair<Vector3, Vector3>> &boxes)
    {
        // The unit stands at its first box, or at the origin without boxes; the drawn objects
        // carry world positions of their own.
        Unit &made = managed_unit(boxes.empty() ? Vector3() : boxes.front().first);
        ps3_name_collision::SceneModel &model = *made.scene_model();
        for (const auto &[at, half] : boxes) {
            // One group per box makes one octree item per box, since add_unit makes its items by
            // group.
            auto group = world->culling_manager().create_group(nullptr, 1, true, nullptr, nullptr);
            auto drawn = std::make_shared<Drawn>(at, half);
            group->add(drawn.get());
            // The group is handed a plain pointer, so the model takes a share in the object to
            // keep it alive after this loop.
            model.own(drawn);
            model.add_graphic_group(vko::idstring(), std::move(group), true);
        }
        return made;
    }
    Unit &boxed(const Vector3 &at, const Vector3 &half = Vector3(1, 1, 1)) { return boxed({{at, half}}); }

    // The last group of the unit's model, or null if it has none; for a unit with one box, simply
    // its group.
    vko::CullingGroup *group_of(Unit &unit)
    {
        std::vector<vko::CullingGroup *> groups;
        unit.scene_model()->groups(groups);
        return groups.empty() ? nullptr : groups.back();
    }
    ::CullingOctree &octree() { return *world->culling_octree(); }
};

// Units of one unit box each inside low..high, the two corners among them
// so that the root box is exactly low..high.
void fill(std::function<Unit &(const Vector3 &, const Vector3 &)> make, size_t n, const Vector3 &low,
          const Vector3 &high)
{
    // A centre one unit inside the corner with half size one touches the corner exactly: from low
    // 0, the box runs from 0 to 2.
    make(low + Vector3(1, 1, 1), Vector3(1, 1, 1));
    make(high - Vector3(1, 1, 1), Vector3(1, 1, 1));
    // The seed is fixed, so every run places the units alike.
    std::mt19937 random(7);
    // Stays clear of the borders, so these boxes cannot widen the root: over 2000 units the
    // centres lie between 200 and 1800.
    std::uniform_real_distribution<float> f(0.1f, 0.9f);
    for (size_t i = 2; i < n; ++i)
        make(Vector3(low.x + (high.x - low.x) * f(random), low.y + (high.y - low.y) * f(random),
                     low.z + (high.z - low.z) * f(random)),
             Vector3(1, 1, 1));
}

TEST_F(Octree, BuildsLeavesAndSplitsAsItsThresholdsSay)
{
    start();
    struct Case {
        const char *what;
        std::function<void(Octree &)> make;
        bool root_group;
        size_t children;
        size_t root_items;
    };
    // Makes n units from the origin to high and adds each to the octree; building is left to the
    // loop below.
    const auto boxes = [](Octree &t, size_t n, const Vector3 &high) {
        fill(
            [&](const Vector3 &at, const Vector3 &half) -> Unit & {
                Unit &made = t.boxed(at, half);
                t.octree().add_unit(made);
                return made;
            },
            n, Vector3(), high);
    };
    // The cases sit on both sides of each limit. 100 items do not split however large the box, and
    // 101 do not at exactly 6000. With 4001 in z the squares sum to 36008001, a diagonal of about
    // 6000.67, and the root splits.
    const Case cases[] = {
        {"no items", [](Octree &) {}, false, 0, 0},
        {"100 items in a huge box", [&](Octree &t) { boxes(t, 100, Vector3(90000, 90000, 90000)); }, true, 0, 100},
        // 2000² + 4000² + 4000² = 6000²
        {"101 items, diagonal 6000 exactly", [&](Octree &t) { boxes(t, 101, Vector3(2000, 4000, 4000)); }, true, 0,
         101},
        {"101 items, diagonal above 6000", [&](Octree &t) { boxes(t, 101, Vector3(2000, 4000, 4001)); }, true, 8, 0},
        {"a unit without groups",
         [](Octree &t) { t.octree().add_unit(t.boxed(std::vector<std::pair<Vector3, Vector3>>{})); }, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(*this);
        octree().build_tree();
        const ::CullingOctree::Node *root = octree().root();
        // A build without items still makes a root, only one without a group.
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->group != nullptr, c.root_group);
        size_t children = 0;
        for (const auto &child : root->children)
            children += child != nullptr;
        EXPECT_EQ(children, c.children);
        // A root that split has handed its items down and keeps none.
        EXPECT_EQ(root->items.size(), c.root_items);
        EXPECT_TRUE(octree().items().empty()) << "the build takes them";
        // The tree still stands while its units are deleted, so the next case's build also has to
        // free a tree whose units are gone.
        world->unit_manager()->delete_all_units();
        frames(1);
    }
}

// The centre on the split plane of x goes to both x halves; the group stays
// in the last one built.
TEST_F(Octree, AnItemOnASplitPlaneIsInBothChildrenItsGroupInTheLast)
{
    start();
    // The box halves at x 1000, y 2000 and z 2000.5, so a centre at (1000, 1000, 1000) is on the x
    // plane only and in the lower half of the other two.
    fill([&](const Vector3 &at, const Vector3 &half) -> Unit & { return boxed(at, half); }, 101, Vector3(),
         Vector3(2000, 4000, 4001));
    Unit &on_plane = boxed(Vector3(1000, 1000, 1000));
    octree().add_unit(on_plane); // the others were not added: the fill's corners
    // The unit on the plane is skipped here, or it would be an item twice.
    for (Unit *unit : world->unit_manager()->units())
        if (unit != &on_plane)
            octree().add_unit(*unit);
    octree().build_tree();
    const ::CullingOctree::Node &root = *octree().root();
    ASSERT_NE(root.children[0], nullptr);
    vko::CullingGroup *group = group_of(on_plane);
    const auto holds = [&](const ::CullingOctree::Node &node) {
        for (const auto &item : node.items)
            if (item.group == group)
                return true;
        return false;
    };
    // The children's diagonal is about 3000, so they are leaves and still keep their items to look
    // through.
    EXPECT_TRUE(holds(*root.children[0]));
    EXPECT_TRUE(holds(*root.children[1]));
    // Child 2 is the upper half in y, from 2000 on, and the centre's y is 1000.
    EXPECT_FALSE(holds(*root.children[2]));
    // Children are built in index order, so child 1 sets the pass list after child 0.
    EXPECT_EQ(group->pass_list(), &root.children[1]->pass_list);
    // Leaves register under their parent's pass list, the root under the manager's.
    EXPECT_EQ(root.children[1]->group->pass_list(), &root.pass_list);
    EXPECT_EQ(root.group->pass_list(), &world->culling_manager().root_pass_list());
    EXPECT_EQ(root.group->sub_pass_list(), &root.pass_list);
}

TEST_F(Octree, ABoxThatIsNotFiniteIsLeftOutWithOneLine)
{
    start();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two bad groups in one unit: a warning for each group instead of each unit would make the
    // count below 2.
    Unit &bad = boxed({{Vector3(nan, 0, 0), Vector3(1, 1, 1)}, {Vector3(nan, 1, 0), Vector3(1, 1, 1)}});
    Unit &good = boxed(Vector3(5, 5, 5));
    vko::testing::ChannelCapture warnings(vko::WRN);
    octree().add_unit(bad);
    octree().add_unit(good);
    EXPECT_EQ(vko::testing::count_of(warnings.text(), "[CullingOctree] Unit " + bad.name().s() + " has no finite box\n"),
              1u)
        << warnings.text();
    ASSERT_EQ(octree().items().size(), 1u);
    EXPECT_EQ(octree().items()[0].group, group_of(good));
    octree().build_tree();
    // A single item never splits, so the root itself is the leaf that takes the group.
    EXPECT_EQ(group_of(good)->pass_list(), &octree().root()->pass_list);
}

// A second build puts the groups of the first that were not added again
// back into the manager's root list; the World's unload takes the tree.
TEST_F(Octree, RebuildAndUnloadLeaveNoGroupInAFreedList)
{
    start();
    Unit &a = boxed(Vector3(0, 0, 0));
    Unit &b = boxed(Vector3(100, 0, 0));
    octree().add_unit(a);
    octree().add_unit(b);
    octree().build_tree();
    EXPECT_EQ(group_of(a)->pass_list(), &octree().root()->pass_list);
    // Only b is handed in again, because the first build emptied the item list; a has to find its
    // way back by the freeing of the old tree.
    octree().add_unit(b);
    octree().build_tree();
    EXPECT_EQ(group_of(a)->pass_list(), &world->culling_manager().root_pass_list());
    EXPECT_EQ(group_of(b)->pass_list(), &octree().root()->pass_list);
    group_of(a)->set_visible(false, true); // touches its list: the root one
    group_of(a)->set_visible(true, true);
    // The octree object stays after the unload; only its tree goes, and a frame must run without
    // it.
    world->unload();
    frames(1);
    EXPECT_EQ(octree().root(), nullptr);
}

TEST_F(Octree, ScriptsReachItThroughTheWorld)
{
    start();
    Unit &a = boxed(Vector3(0, 0, 0));
    // Pushes the unit's handle, which the next line pops into a global for the scripts below.
    a.push(state());
    lua_setglobal(state(), "a");
    EXPECT_EQ(run("return World:culling_octree().type_name"), "CullingOctree");
    run("World:culling_octree():add_unit(a)\n"
        "World:culling_octree():build_tree()\n");
    EXPECT_EQ(group_of(a)->pass_list(), &octree().root()->pass_list);
    // A number is no userdata, so the binding reports the type it got without trying to resolve a
    // unit.
    const std::string message = error_of("World:culling_octree():add_unit(42)");
    EXPECT_NE(message.find("CullingOctree:add_unit: argument 1 (number) is not a live Unit"), std::string::npos)
        << message;
}

// Rendered as a viewport renders it, the World draws the same renderables
// through the built tree as through the flat list, for 50 views.
TEST_F(Octree, RenderingThroughTheTreeDrawsWhatTheFlatListDraws)
{
    start();
    std::mt19937 random(146);
    // The world is about 20000 wide but only 2000 high, as z is scaled by 0.1.
    std::uniform_real_distribution<float> place(-10000, 10000), size(5, 150), unit(-1, 1);
    for (int i = 0; i < 2000; ++i)
        boxed(Vector3(place(random), place(random), place(random) * 0.1f),
              Vector3(size(random), size(random), size(random)));
    frames(1);
    vko::RenderingEnvironment environment(false);
    vko::Camera camera;
    // Shorter than the world is wide, so distance alone already culls part of it.
    camera.set_far_range(8000);
    environment.current().camera = &camera;
    std::vector<vko::Matrix4> views;
    for (int v = 0; v < 50; ++v) {
        Vector3 f(unit(random), unit(random), unit(random) * 0.3f);
        // A vector too short to give a steady direction is replaced by the x axis: (0.05, 0.05,
        // 0.01) has a length of about 0.07.
        f = f.length() < 0.1f ? Vector3(1, 0, 0) : f.normalized();
        const Vector3 r = vko::cross(f, Vector3(0, 0, 1)).normalized();
        views.emplace_back(r, vko::cross(r, f), f, Vector3(place(random), place(random), 0));
    }
    const auto draw = [&](const vko::Matrix4 &view) {
        std::vector<vko::Renderable *> rendered;
        g_rendered = &rendered;
        camera.set_local_matrix(view);
        camera.update_animation();
        world->render(nullptr);
        g_rendered = nullptr;
        // A set, because the tree may visit the objects in another order than the flat list.
        return std::set<vko::Renderable *>(rendered.begin(), rendered.end());
    };
    // The flat results must be taken before the build, which moves the groups out of the manager's
    // root list.
    std::vector<std::set<vko::Renderable *>> flat;
    size_t drawn = 0;
    for (const vko::Matrix4 &view : views) {
        flat.push_back(draw(view));
        drawn += flat.back().size();
    }
    // Without these two bounds the comparison could pass with views that draw nothing, or
    // everything.
    EXPECT_GT(drawn, 0u);
    EXPECT_LT(drawn, 50u * 2000u) << "the views cull";
    for (Unit *each : world->unit_manager()->units())
        octree().add_unit(*each);
    octree().build_tree();
    ASSERT_NE(octree().root()->children[0], nullptr) << "a tree, not one leaf";
    for (size_t v = 0; v < views.size(); ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(draw(views[v]), flat[v]);
    }
    // The camera is a local destroyed before the environment, which must not keep a pointer to it.
    environment.current().camera = nullptr;
}

} // namespace
