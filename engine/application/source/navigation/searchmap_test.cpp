// Search maps through their script methods and their per-frame step: when
// the grid is rebuilt, the box, slots freed and taken again last in first
// out, followed objects re-filed when they moved far enough and dropped
// when deleted, the find's order, limit, shape and clean-up, item handles
// and what they answer, and the refusals of arguments.

#include "navigation/searchmap.h"

#include "navigation/scriptsearch.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/error.h"

#include "tests/support/unitworld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::Object3D;
using vko::SearchMap;
using vko::Vector3;

// Checks a search map through its C++ calls and through Lua snippets that use the global named
// map. The fixture owns the map and the scene objects, so a case deletes an object by taking it
// out of the objects list. Two tests run tables of cases and give each case a new map; the last
// one shares a single map between its refused calls and then checks that they left nothing behind.
// Placing an object updates its world transform at once, because the map reads the world matrix.
void place(Object3D &object, const Vector3 &at)
{
    vko::Matrix4 m;
    m.set_translation(at);
    object.set_local_matrix(m);
    object.update_world_transform();
}

class SearchMaps : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        vko::ScriptReference<SearchMap>::record_class();
        vko::ScriptReference<vko::SearchMapObject>::record_class();
        vko::ScriptReference<Object3D>::record_class();
        UnitBodies::SetUp();
        fresh_map();
    }
    void TearDown() override
    {
        map.reset();
        objects.clear();
        UnitBodies::TearDown();
    }
    // A new map as the global "map".
    void fresh_map()
    {
        // The name appears in the log line that one of the cases counts. Assigning destroys the
        // previous map, and the global is then pointed at the new one.
        map = std::make_unique<SearchMap>(vko::idstring("props"));
        map->push(state());
        lua_setglobal(state(), "map");
    }
    // An object at the position, known to scripts as the global.
    Object3D &object(const char *global, const Vector3 &at)
    {
        // Held by pointer, so the reference returned stays valid when the list grows. A global
        // reused for several objects names just the last one, while the list still owns the
        // others.
        objects.push_back(std::make_unique<Object3D>());
        place(*objects.back(), at);
        objects.back()->push(state());
        lua_setglobal(state(), global);
        return *objects.back();
    }
    // The slots a find answers, in order.
    std::vector<int32_t> find(const Vector3 &p, float r, int64_t max_results = 1000000)
    {
        // Returned as a copy: the list behind it is shared and the next find overwrites it.
        return map->find("sphere", p, r, max_results);
    }
    void add_positions(int count, const Vector3 &at)
    {
        for (int i = 0; i < count; ++i)
            map->insert(item_at(at), true);
    }
    static vko::SearchMapObject item_at(const Vector3 &at)
    {
        vko::SearchMapObject item;
        item.position = at;
        return item;
    }

    std::unique_ptr<SearchMap> map;
    std::vector<std::unique_ptr<Object3D>> objects;
};

TEST_F(SearchMaps, TheGridIsRebuiltOnlyAfterGrowthOrManyItemsOutside)
{
    struct Case {
        const char *what;
        int count;
        Vector3 at;
        int32_t built_for; // the live count at the last rebuild
    };
    // The z cases stay below the 301 items that growth needs, so a rebuild there can come only
    // from outside_count passing 200.
    const Case cases[] = {
        {"300 inside: 300 > 2 x 100 + 100 does not hold", 300, {10, 10, 10}, 100},
        {"301 inside", 301, {10, 10, 10}, 301},
        {"200 beyond the box in z only", 200, {10, 10, 1500}, 100},
        {"201 beyond the box in z only", 201, {10, 10, 1500}, 201},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_map();
        EXPECT_EQ(map->last_build_count(), 100);
        EXPECT_EQ(map->grid().cells_x() * map->grid().cells_y(), 4);
        add_positions(c.count, c.at);
        EXPECT_EQ(map->last_build_count(), 100) << "adding never rebuilds";
        // The find has to come before the checks below, since it is what triggers the rebuild. The
        // items share one point, so a radius of 1 reaches the whole count.
        EXPECT_EQ(find(c.at, 1).size(), size_t(c.count));
        EXPECT_EQ(map->last_build_count(), c.built_for);
        const bool rebuilt = c.built_for != 100;
        // Without a rebuild the 200 items at z 1500 are still counted as outside, while the 300
        // inside give 0.
        EXPECT_EQ(map->outside_count(), rebuilt ? 0 : c.at.z > 1000 ? c.count : 0);
        // Rebuilt over the box of the filed positions: one point, one cell.
        EXPECT_EQ(map->grid().max(), rebuilt ? c.at : Vector3(1000, 1000, 1000));
    }
}

TEST_F(SearchMaps, Rules)
{
    struct Case {
        const char *what;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"the first add sets the box, later ones widen it",
         [&] {
             EXPECT_LT(map->box_max().x, map->box_min().x) << "empty at first";
             map->insert(item_at({5, 6, 7}), true);
             EXPECT_EQ(map->box_min(), Vector3(5, 6, 7));
             EXPECT_EQ(map->box_max(), Vector3(5, 6, 7));
             map->insert(item_at({-1, 10, 7}), true);
             EXPECT_EQ(map->box_min(), Vector3(-1, 6, 7));
             EXPECT_EQ(map->box_max(), Vector3(5, 10, 7));
         }},
        {"freed slots are taken last in, first out",
         [&] {
             add_positions(6, {0, 0, 0});
             // Six items take slots 0 to 5. Freeing 3 and then 5 leaves 5 on top, so the adds take
             // 5, then 3, and then, with none free, the new slot 6.
             EXPECT_EQ(run("map:remove(3) map:remove(5)"
                           "return map:add(Vector3(1, 0, 0)) .. ' ' .. map:add(Vector3(2, 0, 0)) .. ' ' .."
                           " map:add_position(Vector3(3, 0, 0))"),
                       "5 3 6");
             EXPECT_EQ(map->item(5)->position, Vector3(1, 0, 0));
             EXPECT_EQ(map->item(3)->position, Vector3(2, 0, 0));
         }},
        {"removing twice is removing once",
         [&] {
             add_positions(4, {0, 0, 0});
             map->remove(2);
             map->remove(2);
             EXPECT_EQ(map->size(), 3u);
             // If the second removal had put slot 2 on the free list again, the next two inserts
             // would both get 2; instead the second one opens slot 4.
             EXPECT_EQ(map->insert(item_at({0, 0, 0}), true), 2);
             EXPECT_EQ(map->insert(item_at({0, 0, 0}), true), 4);
             EXPECT_EQ(find({0, 0, 0}, 1).size(), 5u) << "each filed once";
         }},
        {"a find lists the nearest first and keeps to max_results",
         [&] {
             for (float x : {40.0f, 10.0f, 30.0f, -20.0f, 50.0f})
                 map->insert(item_at({x, 0, 0}), true);
             // Distances by slot are 40, 10, 30, 20 and 50. Radius 45 leaves out slot 4, and -20
             // ranks by distance, not by x, so slot 3 comes second.
             EXPECT_EQ(find({0, 0, 0}, 45), std::vector<int32_t>({1, 3, 2, 0}));
             EXPECT_EQ(find({0, 0, 0}, 45, 2), std::vector<int32_t>({1, 3}));
             EXPECT_EQ(find({0, 0, 0}, 45, 0), std::vector<int32_t>{});
             EXPECT_EQ(find({0, 0, 0}, 10), std::vector<int32_t>{}) << "the radius is strict";
             EXPECT_EQ(run("return #map:find('sphere', Vector3(0, 0, 0), 45, 0)"), "0");
             // A fractional limit is cut to a whole number, so 2.9 allows two items.
             EXPECT_EQ(run("return #map:find('sphere', Vector3(0, 0, 0), 45, 2.9)"), "2");
             EXPECT_EQ(run("return #map:find('sphere', Vector3(0, 0, 0), 45)"), "4");
         }},
        {"only spheres are searched",
         [&] {
             map->insert(item_at({0, 0, 0}), true);
             EXPECT_EQ(run("return #map:find('box', Vector3(0, 0, 0), 45)"), "0");
             EXPECT_EQ(environment.count_lines_starting("ERR|[SearchMap] Only sphere shape supported."), 1u);
             EXPECT_EQ(map->size(), 1u);
         }},
        {"a small move stays filed, a larger one is re-filed",
         [&] {
             Object3D &box = object("box", {100, 100, 0});
             const int32_t slot = map->add(&box, {});
             // Each step starts from where the last one left the item: 0.05 and 0.09 are within
             // the slack of 0.1, while 0.2 in y is beyond it.
             const struct {
                 Vector3 to;
                 Vector3 filed;
             } steps[] = {{{100.05f, 100, 0}, {100, 100, 0}},
                          {{100, 100, -0.09f}, {100, 100, 0}},
                          {{100, 100.2f, 0}, {100, 100.2f, 0}},
                          {{-400, 600, 5}, {-400, 600, 5}}};
             for (const auto &step : steps) {
                 place(box, step.to);
                 map->update_followed();
                 EXPECT_EQ(map->item(slot)->position, step.filed);
                 // In the first two steps the object is more than 0.01 from the point searched,
                 // yet the item is found, because the find measures from the filed position.
                 EXPECT_EQ(find(step.filed, 0.01f), std::vector<int32_t>({slot})) << "found where it is filed";
             }
         }},
        {"the per-frame step reaches an entry as its cursor walks down",
         [&] {
             // 25 followed: the first frame looks at entries 24 to 5.
             for (int i = 0; i < 25; ++i)
                 map->add(&object("o", {float(i), 0, 0}), {});
             place(*objects[0], {0, 50, 0});
             place(*objects[24], {24, 50, 0});
             map->update_followed();
             EXPECT_EQ(map->item(24)->position, Vector3(24, 50, 0));
             EXPECT_EQ(map->item(0)->position, Vector3(0, 0, 0));
             // The cursor was left at entry 4, so this call comes to entry 0 on its fifth step.
             map->update_followed();
             EXPECT_EQ(map->item(0)->position, Vector3(0, 50, 0));
         }},
        {"a static object is never re-filed, but leaves once deleted",
         [&] {
             object("crate_object", {10, 10, 10});
             // The last argument makes the item static: it keeps its object but is not put on the
             // followed list, so the find further down is what notices the deletion.
             EXPECT_EQ(run("return map:add(crate_object, nil, nil, true)"), "0");
             place(*objects[0], {500, 500, 500});
             for (int i = 0; i < 3; ++i)
                 map->update_followed();
             EXPECT_EQ(map->item(0)->position, Vector3(10, 10, 10));
             // Found at the filed place, but position() asks the object and gets 500.
             EXPECT_EQ(run("return map:find('sphere', Vector3(10, 10, 10), 1)[1]:position().x"), "500");
             objects.clear();
             EXPECT_EQ(find({10, 10, 10}, 1), std::vector<int32_t>{});
             EXPECT_EQ(map->size(), 0u);
             EXPECT_EQ(map->item(0), nullptr);
         }},
        {"the per-frame step drops deleted objects and stale slots",
         [&] {
             for (int i = 0; i < 3; ++i)
                 map->add(&object("o", {float(i), 0, 0}), {});
             objects.erase(objects.begin() + 1);
             map->remove(2);
             // One call clears both: the cursor starts at entry 2, whose slot is already free,
             // then comes to entry 1, whose object is gone, and then looks at entry 0, which
             // stays.
             map->update_followed();
             EXPECT_EQ(map->size(), 1u);
             EXPECT_EQ(map->item(1), nullptr);
             EXPECT_EQ(find({1, 0, 0}, 5), std::vector<int32_t>({0}));
         }},
        {"a followed object that turns non-finite stays where it was, with one line",
         [&] {
             Object3D &box = object("box", {7, 0, 0});
             const int32_t slot = map->add(&box, {});
             place(box, {std::numeric_limits<float>::quiet_NaN(), 0, 0});
             for (int i = 0; i < 3; ++i)
                 map->update_followed();
             EXPECT_EQ(map->item(slot)->position, Vector3(7, 0, 0));
             EXPECT_EQ(environment.count_lines_starting("ERR|[SearchMap] The object of item 0 in map \"props\" is at"),
                       1u);
             // Back at a finite place, the item is filed again, 2 units from where it had been
             // waiting.
             place(box, {9, 0, 0});
             map->update_followed();
             EXPECT_EQ(find({9, 0, 0}, 0.5f), std::vector<int32_t>({slot}));
         }},
        {"a scene model's object at a position that is not finite is not filed, with one line",
         [&] {
             Object3D &lost = object("lost", {0, std::numeric_limits<float>::infinity(), 0});
             EXPECT_EQ(map->add(&lost, {}), -1);
             EXPECT_EQ(environment.count_lines_starting("ERR|[SearchMap] An object at"), 1u);
             EXPECT_EQ(map->slot_count(), 0u);
             EXPECT_LT(map->box_max().x, map->box_min().x) << "the box stays empty";
             place(lost, {3, 0, 0});
             EXPECT_EQ(map->add(&lost, {}), 0);
             EXPECT_EQ(find({3, 0, 0}, 1), std::vector<int32_t>({0}));
         }},
        {"handles to items end when the slot list grows, not when a slot is taken again",
         [&] {
             run("map:add(Vector3(1, 0, 0), nil, 'first')"
                 "held = map:find('sphere', Vector3(1, 0, 0), 1)[1]");
             EXPECT_EQ(run("return held:script_data()"), "first");
             // The freed slot 0 is the one the add takes, so the held handle now shows the second
             // item.
             EXPECT_EQ(run("map:remove(0) map:add(Vector3(2, 0, 0), nil, 'second')"
                           "return held:alive() and held:script_data()"),
                       "second");
             EXPECT_EQ(run("return held == map:find('sphere', Vector3(2, 0, 0), 1)[1]"), "true");
             // Enough adds to make the slot vector outgrow its storage, which moves the items and
             // ends the handle.
             EXPECT_EQ(run("for i = 1, 64 do map:add(Vector3(5, 5, 5)) end return held:alive()"), "false");
         }},
        {"items answer their object, position, unit and script value",
         [&] {
             Object3D &box = object("box", {1, 2, 3});
             unit("crate", {0, 0, 0});
             run("map:add(box, crate, {tag = 'b'})"
                 "map:add(Vector3(4, 5, 6), crate, 12)"
                 "held = map:find('sphere', Vector3(1, 2, 3), 1)[1]");
             place(box, {1, 2, 3.25f}); // not re-filed yet: found where it was, answering where it is
             EXPECT_EQ(run("local f = map:find('sphere', Vector3(1, 2, 3), 1)[1]"
                           "return tostring(f:get_object() == box) .. ' ' .. f:position().z .. ' ' .."
                           " tostring(f:unit() == crate) .. ' ' .. f:script_data().tag"),
                       "true 3.25 true b");
             EXPECT_EQ(run("local f = map:find('sphere', Vector3(4, 5, 6), 1)[1]"
                           "return tostring(f:get_object()) .. ' ' .. tostring(f:unit() == crate) .. ' ' .."
                           " f:script_data() .. ' ' .. f:position().z"),
                       "nil true 12 6");
             units.clear();
             objects.clear();
             // The filed z is still 3, as no update_followed ran after the move to 3.25; with the
             // object deleted, position() falls back to it.
             EXPECT_EQ(run("return tostring(held:get_object()) .. ' ' .. held:position().z .. ' ' .."
                           " tostring(map:find('sphere', Vector3(4, 5, 6), 1)[1]:unit())"),
                       "nil 3 nil");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new map per case makes slot numbers start at 0, and clearing the objects makes
        // objects[0] the first one the case creates.
        fresh_map();
        objects.clear();
        c.check();
    }
}

TEST_F(SearchMaps, ArgumentsOutsideTheirRangeAreScriptErrors)
{
    // Two items make [0, 2) the range of valid slots in the messages below.
    run("map:add(Vector3(0, 0, 0)) map:add(Vector3(1, 0, 0))");
    object("doomed", {});
    // Deletes the object while the global doomed still refers to it, for the case that adds it.
    objects.clear();
    const std::pair<const char *, const char *> cases[] = {
        {"map:remove(2)", "[SearchMap] remove: slot 2 is outside [0, 2)"},
        {"map:remove(-1)", "[SearchMap] remove: slot -1 is outside [0, 2)"},
        {"map:remove('one')", "[SearchMap] remove: slot \"one\" is outside [0, 2)"},
        {"map:find('sphere', Vector3(0, 0, 0), 5, -1)", "[SearchMap] max_results -1 is negative"},
        {"map:add(5)", "[SearchMap] add: 5 is neither an Object3D nor a Vector3"},
        {"map:add({})", "[SearchMap] add: a table is neither an Object3D nor a Vector3"},
        {"map:add()", "[SearchMap] add: nothing is neither an Object3D nor a Vector3"},
        {"map:add(World)", "[SearchMap] add: a World is neither an Object3D nor a Vector3"},
        {"map:add(doomed)", "[SearchMap] add: an Object3D that is gone is neither an Object3D nor a Vector3"},
        {"map:add(Vector3(0, 0, 1 / 0))", "[SearchMap] The position (0 ,0 ,inf) is not finite"},
        {"map:find('sphere', 5, 5)", "Vector3"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        EXPECT_THAT(error_of(code),
                    testing::HasSubstr(expected));
    }
    // The infinite position is refused before a slot is taken for it, so the count is still the
    // two from the start.
    EXPECT_EQ(map->slot_count(), 2u);
    EXPECT_EQ(map->size(), 2u);
}

} // namespace
