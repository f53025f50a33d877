// The search service as scripts see it: one object per name and kind, made
// on first request, the find forwarded to a map, the frame's update of
// every map, and clearing and destruction that end every handle.

#include "navigation/scriptsearch.h"

#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"

#include "tests/support/mathscripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::idstring;

// Makes one service per test and publishes its handle as the script global Search, so the C++
// member and the script name reach the same object.
class Search : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<vko::ScriptSearch>::record_class();
        vko::ScriptReference<vko::SearchMap>::record_class();
        vko::ScriptReference<vko::SearchMapObject>::record_class();
        vko::ScriptReference<vko::SearchGraph>::record_class();
        vko::ScriptReference<vko::NavGraph>::record_class();
        vko::ScriptReference<vko::Object3D>::record_class();
        MathScriptTest::SetUp();
        // Made after the base SetUp, since its handle is pushed into the state that call prepares;
        // lua_setglobal then takes the handle off the stack.
        search = std::make_unique<vko::ScriptSearch>();
        search->push(state());
        lua_setglobal(state(), "Search");
    }
    void TearDown() override
    {
        // The service goes before the host is reset. A test may already have deleted it, and
        // resetting an empty unique_ptr does nothing.
        search.reset();
        host.reset();
    }

    std::unique_ptr<vko::ScriptSearch> search;
};

TEST_F(Search, EachNameAndKindIsOneObjectMadeOnFirstRequest)
{
    // A nil name and a missing one read as the same name, so both reach one map. The last case
    // uses one name for all three kinds and gets three classes.
    const std::pair<const char *, const char *> cases[] = {
        {"return Search:map('a') == Search:map('a')", "true"},
        {"return Search:map('a') == Search:map('b')", "false"},
        {"return Search:map(nil) == Search:map(nil)", "true"},
        {"return Search:map(nil) == Search:map()", "true"},
        {"return Search:graph('a') == Search:graph('a')", "true"},
        {"return Search:nav('a') == Search:nav('a')", "true"},
        {"return Search:map('a').type_name .. ' ' .. Search:graph('a').type_name .. ' ' .. Search:nav('a').type_name",
         "SearchMap SearchGraph NavGraph"},
    };
    expect_results(cases);
    EXPECT_EQ(&search->map(idstring("a")), &search->map(idstring("a")));
    EXPECT_EQ(search->map(idstring("a")).name(), idstring("a"));
    // The two types are unrelated, so the addresses are compared as plain pointers.
    EXPECT_NE(static_cast<void *>(&search->nav(idstring("a"))), static_cast<void *>(&search->graph(idstring("a"))));
}

TEST_F(Search, EachClassAnswersItsOwnIdAndTheWeakPointersId)
{
    // These stand on their own and belong to no service; their ids don't depend on how they were
    // made.
    vko::SearchMap map;
    vko::SearchMapObject item;
    vko::SearchGraph graph;
    vko::NavGraph nav;
    const struct {
        const char *name;
        const vko::CanHaveWeakPointer &object;
        uint32_t id;
    } cases[] = {{"ScriptSearch", *search, 0xF2FD4145},
                 {"SearchMap", map, 0xB3566A1B},
                 {"SearchMapObject", item, 0x708ECD0E},
                 {"SearchGraph", graph, 0x9CDD5D38},
                 {"NavGraph", nav, 0x582AB0AC}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object.type_id(), c.id);
        EXPECT_TRUE(c.object.is_a(c.id));
        EXPECT_TRUE(c.object.is_a(vko::CanHaveWeakPointer::TYPE_ID));
        EXPECT_FALSE(c.object.is_a(vko::Object3D::TYPE_ID));
    }
}

TEST_F(Search, AFindOfANewNameFindsNothingAndLeavesItsMap)
{
    // find_map makes nothing, so it can show that the map is absent before the find and present
    // after it.
    EXPECT_EQ(search->find_map(idstring("fresh")), nullptr);
    EXPECT_EQ(run("return #Search:find('fresh', 'sphere', Vector3(0, 0, 0), 1000)"), "0");
    const vko::SearchMap *made = search->find_map(idstring("fresh"));
    ASSERT_NE(made, nullptr);
    // Compared only after made was fetched, since map would itself have made the missing object.
    EXPECT_EQ(made, &search->map(idstring("fresh")));
    EXPECT_EQ(made->size(), 0u);
}

TEST_F(Search, FindIsTheMapsFind)
{
    // The script data is the order of adding: x = 30, 10, 20, 500 become 1, 2, 3, 4. Nearest first
    // within 100 gives 10, 20, 30, which is "2 3 1", and 500 is out of reach.
    run("local m = Search:map('props')"
        "for i, x in ipairs({30, 10, 20, 500}) do m:add(Vector3(x, 0, 0), nil, i) end");
    const std::pair<const char *, const char *> cases[] = {
        {"local out = {}"
         "for _, item in ipairs(Search:find('props', 'sphere', Vector3(0, 0, 0), 100)) do"
         "  out[#out + 1] = item:script_data() end "
         "return table.concat(out, ' ')",
         "2 3 1"},
        {"return #Search:find('props', 'sphere', Vector3(0, 0, 0), 100, 1)", "1"},
        {"return #Search:find('props', 'box', Vector3(0, 0, 0), 100)", "0"},
    };
    expect_results(cases);
    // The refusal carries the map's name and not the service's, which shows that the arguments are
    // checked by the map.
    EXPECT_THAT(error_of("Search:find('props', 'sphere', Vector3(0, 0, 0), 100, -2)"),
                testing::HasSubstr("[SearchMap] max_results -2 is negative"));
}

TEST_F(Search, TheUpdateFollowsTheObjectsOfEveryMap)
{
    vko::Object3D a, b;
    // Both objects are added before they move, so a z of 40 in an item can only come from the
    // service's update. Two maps are used to show that the update does not stop at the first.
    search->map(idstring("one")).add(&a, {});
    search->map(idstring("two")).add(&b, {});
    vko::Matrix4 m;
    m.set_translation({0, 0, 40});
    for (vko::Object3D *object : {&a, &b}) {
        object->set_local_matrix(m);
        // Brings the world transform up to date with the new local matrix before the maps look at
        // the objects.
        object->update_world_transform();
    }
    search->nav(idstring("one")); // a graph to update as well
    search->update();
    for (const char *name : {"one", "two"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(search->map(idstring(name)).item(0)->position, vko::Vector3(0, 0, 40));
    }
}

TEST_F(Search, ClearingEndsEveryHandleAndLaterRequestsMakeNewObjects)
{
    // The old map gets a point so that a later size of 0 proves a new map rather than the old one
    // under the same name.
    run("old_map = Search:map('a') old_map:add(Vector3(1, 1, 1))"
        "old_graph = Search:graph('a') old_nav = Search:nav('a')");
    search->clear();
    const std::pair<const char *, const char *> cases[] = {
        {"return tostring(old_map:alive()) .. ' ' .. tostring(old_graph:alive()) .. ' ' .. tostring(old_nav:alive())",
         "false false false"},
        {"return Search:nav('a'):alive() and Search:nav('a') ~= old_nav", "true"},
        {"return #Search:find('a', 'sphere', Vector3(1, 1, 1), 10)", "0"},
    };
    // The script's own requests have made the new map by now, and the size below is read from that
    // one.
    expect_results(cases);
    EXPECT_EQ(search->map(idstring("a")).size(), 0u);

    // New handles, as those above have already ended; these must end by the destructor instead of
    // a call to clear.
    run("kept = Search:map('b') kept_nav = Search:nav('b')");
    search.reset();
    EXPECT_EQ(run("return tostring(kept:alive()) .. ' ' .. tostring(kept_nav:alive())"), "false false");
}

} // namespace
