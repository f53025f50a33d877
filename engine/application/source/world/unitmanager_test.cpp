// The unit manager makes the highlighter, a unit the World deletes leaves
// it, the manager walks its units by slot, keeps the awake ones in a list
// and tests a few units a frame for models that stopped.

#include "world/unitmanager.h"

#include "scene/cullingmanager.h"
#include "scene/scenemodel.h"
#include "world/unit.h"
#include "world/unithighlighter.h"

#include "physics/slotmask.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/script/scriptcollectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

namespace {

// Names the units a walk hands over, and counts its ends.
class Walked : public vko::Collector<vko::Unit *> {
public:
    void collect(vko::Unit *const &unit) override { names += unit->name().s() + " "; }
    void done() override { ++finished; }
    std::string names;
    int finished = 0;
};

class SlotWalks : public ::testing::Test {
protected:
    vko::Unit &add(const char *name, int32_t slot, bool enabled = true)
    {
        auto unit = std::make_unique<vko::Unit>();
        unit->set_name(vko::idstring(name));
        unit->set_slot(slot);
        unit->set_enabled(enabled);
        return manager.add_unit(std::move(unit));
    }
    std::string walk(const vko::SlotMask &slots, bool disabled_too)
    {
        Walked walked;
        if (disabled_too)
            manager.collect_weak_units(walked, slots);
        else
            manager.collect_units(walked, slots);
        EXPECT_EQ(walked.finished, 1);
        return walked.names;
    }

    vko::CullingManager culling;
    vko::UnitManager manager{culling};
};

TEST_F(SlotWalks, SlotsInOrderSpawnOrderWithinAndDisabledUnitsOnlyInTheWeakWalk)
{
    add("c3", 3);
    add("a1", 1);
    add("off1", 1, false);
    add("b1", 1);
    add("z63", 63);
    vko::SlotMask one_and_three(1);
    one_and_three.set(3);
    const struct {
        const char *name;
        vko::SlotMask slots;
        bool disabled_too;
        const char *expected;
    } cases[] = {
        {"all slots", vko::SlotMask::all(), false, "a1 b1 c3 z63 "},
        {"all slots with disabled", vko::SlotMask::all(), true, "a1 off1 b1 c3 z63 "},
        {"slots 1 and 3", one_and_three, false, "a1 b1 c3 "},
        {"an empty slot", vko::SlotMask(2), true, ""},
        {"no slots", vko::SlotMask(), true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.slots, c.disabled_too), c.expected);
    }
}

TEST_F(SlotWalks, AMovedUnitIsWalkedInItsNewSlotAndARemovedOneNowhere)
{
    vko::Unit &a = add("a", 1);
    vko::Unit &b = add("b", 2);
    add("c", 2);
    a.set_slot(2); // to the end of slot 2
    EXPECT_EQ(walk(vko::SlotMask::all(), false), "b c a ");
    EXPECT_TRUE(manager.units_in_slot(1).empty());
    manager.delete_unit(&b);
    EXPECT_EQ(walk(vko::SlotMask::all(), false), "c a ");
    EXPECT_EQ(manager.units_in_slot(2).size(), 2u);
    EXPECT_TRUE(manager.units_in_slot(64).empty());
    vko::Unit outside; // of no manager: its slot changes alone
    outside.set_slot(5);
    EXPECT_TRUE(manager.units_in_slot(5).empty());
}

// Deleting runs through the holes the deleted units leave; whichever way
// they go, the others keep their spawn order in both lists, and a unit
// spawned afterwards comes last.
TEST_F(SlotWalks, DeletingManyUnitsKeepsTheRestInSpawnOrder)
{
    const struct {
        const char *name;
        std::vector<int> deleted;
        const char *expected;
    } cases[] = {
        {"from the front", {0, 1, 2, 3, 4, 5}, "u6 u7 new "},
        {"from the back", {7, 6, 5, 4, 3, 2}, "u0 u1 new "},
        {"every other one", {0, 2, 4, 6}, "u1 u3 u5 u7 new "},
        {"all of them", {3, 0, 7, 1, 6, 2, 5, 4}, "new "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<vko::Unit *> spawned;
        for (int i = 0; i < 8; ++i)
            spawned.push_back(&add(("u" + std::to_string(i)).c_str(), 4));
        for (int i : c.deleted)
            manager.delete_unit(spawned[size_t(i)]);
        manager.delete_unit(spawned[size_t(c.deleted[0])]); // once more: not the manager's any longer
        add("new", 4);
        EXPECT_EQ(walk(vko::SlotMask::all(), false), c.expected);
        std::string listed;
        for (vko::Unit *unit : manager.units())
            listed += unit->name().s() + " ";
        EXPECT_EQ(listed, c.expected);
        EXPECT_EQ(manager.units_in_slot(4).size(), manager.units().size());
        for (vko::Unit *unit : manager.units())
            manager.delete_unit(unit);
        EXPECT_TRUE(manager.units().empty());
        EXPECT_EQ(walk(vko::SlotMask::all(), true), "");
    }
}

TEST_F(SlotWalks, WeakHandlesOfWalkedUnitsLetGoOfDeletedUnits)
{
    vko::Unit &a = add("a", 1);
    add("b", 1);
    std::vector<vko::WeakPointer<vko::Unit>> handles;
    vko::VectorCollector<vko::WeakPointer<vko::Unit>> kept(handles);
    vko::WeakConvertCollector<vko::Unit> weak(kept);
    manager.collect_units(weak, vko::SlotMask::all());
    weak.collect(nullptr);
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(handles[0].get(), &a);
    EXPECT_EQ(handles[2].get(), nullptr);
    manager.delete_unit(&a);
    EXPECT_EQ(handles[0].get(), nullptr);
    EXPECT_EQ(handles[1]->name(), vko::idstring("b"));
}

} // namespace

namespace {

// Units whose models are moving until the next look finds them still, or,
// kept moving, until their counter runs out.
class AwakeUnits : public ::testing::Test {
protected:
    vko::Unit &add(const std::string &name, bool kept_moving = false)
    {
        auto unit = std::make_unique<vko::Unit>();
        unit->set_name(vko::idstring(name));
        unit->set_scene_model(std::make_unique<ps3_name_collision::SceneModel>());
        unit->scene_model()->mark_dirty(kept_moving ? 1000 : 0);
        vko::Unit &added = manager.add_unit(std::move(unit));
        added.refresh_awake();
        return added;
    }
    std::string awake() const
    {
        std::string names;
        for (vko::Unit *unit : manager.awake_units())
            names += unit->name().s() + " ";
        return names;
    }

    void TearDown() override
    {
        manager.delete_all_units();
        vko::GarbageCollector::instance().main_queue().delete_all();
    }

    vko::CullingManager culling;
    vko::UnitManager manager{culling};
};

TEST_F(AwakeUnits, TheListFollowsTheUnitsAwakeRefreshAndLosesDeletedUnits)
{
    vko::Unit &a = add("a");
    vko::Unit &b = add("b");
    add("c");
    EXPECT_EQ(awake(), "a b c ");
    manager.set_awake(a, false);
    manager.set_awake(b, true); // already there: no second entry
    EXPECT_EQ(awake(), "b c ");
    manager.set_awake(a, true); // woken again: at the end
    EXPECT_EQ(awake(), "b c a ");
    manager.delete_unit(&b);
    EXPECT_EQ(awake(), "c a ");
    vko::Unit outside; // of no manager: never listed
    manager.set_awake(outside, true);
    EXPECT_EQ(awake(), "c a ");
}

// "ua ... ub " for the units a to b.
std::string names(int from, int to)
{
    std::string text;
    for (int i = from; i <= to; ++i)
        text += "u" + std::to_string(i) + " ";
    return text;
}

std::vector<int> span(int from, int to)
{
    std::vector<int> numbers;
    for (int i = from; i <= to; ++i)
        numbers.push_back(i);
    return numbers;
}

// Twenty units a frame, in spawn order and round again: a model that
// stopped lets its unit leave the list within one round, one kept moving
// (u20) stays; units deleted halfway through a round, enough to close the
// list up, make the test skip no other unit.
TEST_F(AwakeUnits, TheMovingTestTakesTwentyUnitsAFrameInTurn)
{
    std::vector<int> behind_and_ahead = span(0, 19);
    for (int i : span(30, 41))
        behind_and_ahead.push_back(i);
    const struct {
        const char *name;
        int units;
        std::vector<int> deleted_after_first_frame;
        std::vector<std::string> awake_after_frames;
    } cases[] = {
        {"fewer than twenty", 7, {}, {"", ""}},
        {"forty-five", 45, {}, {names(20, 44), "u20 " + names(40, 44), "u20 ", "u20 "}},
        {"deleted ahead of the test", 45, span(21, 36), {"u20 " + names(37, 44), "u20 "}},
        {"deleted until the list closes up", 60, behind_and_ahead,
         {names(20, 29) + names(42, 59), "u20 " + names(52, 59), "u20 "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<vko::Unit *> units;
        for (int i = 0; i < c.units; ++i)
            units.push_back(&add("u" + std::to_string(i), i == 20));
        ASSERT_EQ(manager.awake_units().size(), size_t(c.units));
        for (size_t frame = 0; frame < c.awake_after_frames.size(); ++frame) {
            SCOPED_TRACE(frame);
            manager.test_moving();
            if (frame == 0)
                for (int i : c.deleted_after_first_frame)
                    manager.delete_unit(units[size_t(i)]);
            EXPECT_EQ(awake(), c.awake_after_frames[frame]);
        }
        manager.delete_all_units();
    }
}

TEST_F(AwakeUnits, TheRefreshAfterInitLooksAtEveryUnitAtOnce)
{
    for (int i = 0; i < 30; ++i)
        add("u" + std::to_string(i), i == 3);
    manager.refresh_units();
    EXPECT_EQ(awake(), "u3 ");
}

// Deleting takes a unit out of every list and the highlighter; a second
// deletion, or deleting all, leaves nothing behind.
TEST_F(AwakeUnits, DeletedUnitsLeaveEveryList)
{
    vko::Unit &a = add("a");
    add("b");
    const vko::WeakPointer<vko::Unit> handle(&a);
    manager.unit_highlighter()->add_config({vko::idstring("selected"), {}});
    manager.unit_highlighter()->add_unit(&a, vko::idstring("selected"));
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE(time);
        manager.delete_unit(&a);
        EXPECT_EQ(handle.get(), nullptr);
        EXPECT_EQ(manager.units().size(), 1u);
        EXPECT_EQ(manager.units_in_slot(0).size(), 1u);
        EXPECT_TRUE(manager.unit_highlighter()->entries().empty());
        EXPECT_EQ(awake(), "b ");
    }
    for (int i = 0; i < 5; ++i)
        add("more");
    manager.delete_all_units();
    EXPECT_FALSE(manager.deleting_all());
    EXPECT_TRUE(manager.units().empty());
    EXPECT_TRUE(manager.awake_units().empty());
    EXPECT_TRUE(manager.units_in_slot(0).empty());
}

// A deleted unit's model outlives it until the end of the frame empties the
// collector's queue (ASan reports a model freed with its unit).
// Whether one unit or all go, a deleted unit's model leaves culling at once
// (detached) and waits for the frame's end.
TEST_F(AwakeUnits, ADeletedUnitsModelIsDetachedAndWaitsForTheFramesEnd)
{
    vko::DeleteQueue &queue = vko::GarbageCollector::instance().main_queue();
    const struct {
        const char *how;
        std::function<void(vko::Unit &)> remove;
    } ways[] = {
        {"one unit", [&](vko::Unit &unit) { manager.delete_unit(&unit); }},
        {"all units", [&](vko::Unit &) { manager.delete_all_units(); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        queue.delete_all();
        vko::Unit &unit = add("a");
        ps3_name_collision::SceneModel *model = unit.scene_model();
        model->add_graphic_group(vko::idstring(), culling.create_group(nullptr, 1, true, nullptr, nullptr), true);
        ASSERT_EQ(culling.groups().size(), 1u);
        way.remove(unit);
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_EQ(model->unit(), nullptr) << "the model no longer names its unit";
        EXPECT_TRUE(model->detached());
        EXPECT_TRUE(culling.groups().empty());
        queue.delete_all();
        EXPECT_EQ(queue.size(), 0u);
    }
}

// A unit whose destruction asks the manager to delete another unit, as a
// unit's last words may.
class AskingUnit : public vko::Unit {
public:
    AskingUnit(vko::UnitManager &manager, vko::Unit *&other, bool &other_listed)
        : _manager(manager), _other(other), _other_listed(other_listed)
    {
    }
    ~AskingUnit() override
    {
        _manager.delete_unit(_other);
        const std::vector<vko::Unit *> units = _manager.units();
        _other_listed = std::find(units.begin(), units.end(), _other) != units.end();
    }

private:
    vko::UnitManager &_manager;
    vko::Unit *&_other;
    bool &_other_listed;
};

// A deletion asked for while one unit goes happens at once; while all go,
// it waits (the unit goes with all the others).
TEST_F(AwakeUnits, DeletionsAskedWhileAllUnitsGoWait)
{
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "all" : "one");
        vko::Unit *other = nullptr;
        bool other_listed = false;
        vko::Unit &asking = manager.add_unit(std::make_unique<AskingUnit>(manager, other, other_listed));
        other = &add("other");
        if (all)
            manager.delete_all_units();
        else
            manager.delete_unit(&asking);
        EXPECT_EQ(other_listed, all);
        EXPECT_TRUE(manager.units().empty());
    }
}

} // namespace
