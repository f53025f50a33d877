// The World's culling entries follow its units: after spawning, hiding,
// deleting and unloading, the entries are exactly the renderables of the
// visible units, as the frames see them.

#include "scene/cullingmanager.h"
#include "scene/scenemodel.h"
#include "veskox/render/model.h"
#include "world/unit.h"

#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace {

using vko::Unit;
using vko::Vector3;

class UnitCulling : public vko::testing::UnitBodies {
protected:
    // A unit whose scene model has one group of two models, as a crate's
    // look.
    Unit &crate(const Vector3 &at)
    {
        Unit &made = managed_unit(at);
        ps3_name_collision::SceneModel &model = *made.scene_model();
        auto group = world->culling_manager().create_group(nullptr, 1, true, nullptr, nullptr);
        // Taken before the group is moved into the model, as the pointer is empty after that.
        vko::CullingGroup &look = *group;
        model.add_graphic_group(vko::idstring(), std::move(group), true);
        for (const char *name : {"g_box", "g_lid"}) {
            auto part = std::make_shared<vko::Model>();
            part->set_name(vko::idstring(name));
            look.add(part.get());
            model.add_renderable(part.get());
            // The group and the renderable list were given plain pointers; this share of the
            // ownership keeps the part alive after the loop.
            model.own(part);
        }
        crates.push_back(&made);
        return made;
    }

    // The entries' renderables and the visible crates' ones, each sorted.
    void expect_entries_of_visible_crates(const char *step)
    {
        SCOPED_TRACE(step);
        std::vector<vko::Renderable *> entries = world->culling_manager().visible_renderables();
        std::vector<vko::Renderable *> expected;
        for (Unit *unit : crates)
            if (unit->visible())
                for (vko::Renderable *renderable : unit->scene_model()->renderables())
                    expected.push_back(renderable);
        // The order of the entries does not matter, but their number does: as sorted lists, not
        // sets, a renderable entered twice would fail the comparison.
        std::sort(entries.begin(), entries.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected);
    }

    // Plain pointers to the world's units. Deleted ones must be taken out before the next check,
    // which calls visible() on every crate left.
    std::vector<Unit *> crates;
};

TEST_F(UnitCulling, EntriesAreTheVisibleCratesRenderablesAfterEachStep)
{
    // Ten rows of twenty, 300 apart: crate 45 stands at (1500, 600, 200).
    for (int i = 0; i < 200; ++i)
        crate(Vector3(float(i % 20) * 300, float(i / 20) * 300, 200));
    frames(1);
    expect_entries_of_visible_crates("spawned");
    EXPECT_EQ(world->culling_manager().visible_renderables().size(), 400u);

    for (size_t i = 0; i < 50; ++i)
        crates[i]->set_visible(false);
    frames(1);
    expect_entries_of_visible_crates("hidden");

    for (size_t i = 50; i < 100; ++i)
        world->delete_unit(crates[i]);
    crates.erase(crates.begin() + 50, crates.begin() + 100);
    frames(2);
    expect_entries_of_visible_crates("deleted");
    // Of the 150 crates left 50 are still hidden, so 100 show two renderables each.
    EXPECT_EQ(world->culling_manager().visible_renderables().size(), 200u);

    crates[0]->set_visible(true);
    frames(1);
    expect_entries_of_visible_crates("shown again");

    world->unload();
    // With no crates the expected list is empty, so the next check demands that no entry outlives
    // the unload.
    crates.clear();
    frames(1);
    expect_entries_of_visible_crates("unloaded");
    crate(Vector3(0, 0, 200));
    frames(1);
    expect_entries_of_visible_crates("spawned after the unload");
}

} // namespace
