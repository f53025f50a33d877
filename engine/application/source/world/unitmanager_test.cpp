// The unit manager makes the highlighter, and a unit the World deletes
// leaves it.

#include "world/unitmanager.h"

#include "render/cullingmanager.h"
#include "unithighlighter.h"
#include "world/unit.h"

#include "veskox/utility/garbagecollector.h"

#include <gtest/gtest.h>

namespace {

TEST(UnitManager, ADeletedUnitLeavesTheHighlighter)
{
    vko::CullingManager culling;
    vko::UnitManager manager(culling);
    vko::UnitHighlighter &highlighter = *manager.unit_highlighter();
    EXPECT_TRUE(highlighter.configs().empty());
    EXPECT_TRUE(highlighter.name_filter().empty());
    highlighter.add_config({vko::idstring("selected"), {}});
    vko::Unit kept, deleted;
    highlighter.add_unit(&deleted, vko::idstring("selected"));
    highlighter.add_unit(&kept, vko::idstring("selected"));
    manager.forget_unit(&deleted);
    ASSERT_EQ(highlighter.entries().size(), 1u);
    EXPECT_EQ(&highlighter.entries()[0]->unit(), &kept);
    vko::GarbageCollector::instance().main_queue().delete_all();
    EXPECT_EQ(culling.groups().size(), 1u);
}

} // namespace
