// Navpoint vectors as scripts use them: chains and loops as points are
// added, comparison that ignores the kind, copies, handles that end when the
// list moves or empties, refused indices, the closest segment against a
// brute-force search, the order of points, and a vector that its last
// handle frees.

#include "navigation/navpoint.h"

#include "tests/support/mathscripts.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using vko::Navpoint;
using vko::NavpointVector;
using vko::Vector3;

// Every point's prev and next, by the index that its x holds.
const char *const HELPERS = R"(
function at(i) return Vector3(i, 0, 0) end
function index(p) return p and p:pos().x or -1 end
function links(v)
    local out = {}
    for i = 0, v:size() - 1 do
        local p = v:get(i)
        out[#out + 1] = index(p:prev()) .. ':' .. index(p:next())
    end
    return table.concat(out, ' ')
end
function adds(v, from, to) for i = from, to do v:add(nil, at(i)) end end
)";

// Hands Lua whatever count push_new returns, so the script receives the handle of a new, empty
// vector.
int new_vector(lua_State *L) { return NavpointVector::push_new(L); }

// Needs an open Lua state, so both fixtures call it after their base SetUp; the guarded wrapper is
// what scripts see under the global name.
void open_helpers(lua_State *L)
{
    vko::script::push_guarded_function(L, &new_vector);
    lua_setglobal(L, "new_vector");
}

// Records both classes before the base SetUp, then installs new_vector and the HELPERS functions,
// which need the state that SetUp prepares. Each test then speaks to the vectors mostly through
// short script texts.
class Navpoints : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<Navpoint>::record_class();
        vko::ScriptReference<NavpointVector>::record_class();
        MathScriptTest::SetUp();
        open_helpers(state());
        run(HELPERS);
    }
    // Borrows the C++ object behind a script global. The pop leaves the stack as it was, so the
    // pointer is good only while the script still holds a handle to that vector.
    NavpointVector *vector(const char *global)
    {
        lua_getglobal(state(), global);
        NavpointVector *found = NavpointVector::from_script(state(), -1);
        lua_pop(state(), 1);
        return found;
    }
};

TEST_F(Navpoints, AddsLinkChainsThatCloseIntoLoops)
{
    // In the first case the adds leave 0, 1 and 2 as an open chain; closing it makes 2 the prev of
    // 0 and 0 the next of 2, and point 3 starts a new chain with prev -1. Closing with no chain
    // open changes nothing, as the empty and the twice closed vectors show, and a single closed
    // point links to itself. A group given as a number reads as the empty group.
    const std::pair<const char *, const char *> cases[] = {
        {"local v = new_vector() adds(v, 0, 2) v:close_loop() adds(v, 3, 5) return links(v)",
         "2:1 0:2 1:0 -1:4 3:5 4:-1"},
        {"local v = new_vector() adds(v, 0, 1) v:clear() v:close_loop() adds(v, 0, 1) return links(v)", "-1:1 0:-1"},
        {"local v = new_vector() adds(v, 0, 2) v:close_loop() v:close_loop() return links(v)", "2:1 0:2 1:0"},
        {"local v = new_vector() adds(v, 0, 0) v:close_loop() return links(v)", "0:0"},
        {"local v = new_vector() return v:size() .. ' ' .. links(v)", "0 "},
        // A copy has no open chain; its source keeps its own.
        {"local v = new_vector() adds(v, 0, 1) local c = v:copy() adds(c, 2, 3) adds(v, 2, 2)"
         "return links(c) .. ' / ' .. links(v)",
         "-1:1 0:-1 -1:3 2:-1 / -1:1 0:2 1:-1"},
        {"local v = new_vector() v:add(nil, at(0)) v:add(nil, at(1), 'door') v:add(nil, at(2), 7)"
         "return '[' .. v:get(0):group() .. '] [' .. v:get(1):group() .. '] [' .. v:get(2):group() .. ']'",
         "[] [door] []"},
        {"local p = new_vector():add(nil, Vector3(1, 2, 3)) return near(p:pos()) .. ' ' .. tostring(p:unit())",
         "1.0000 2.0000 3.0000 nil"},
        {"local p = new_vector():add(nil, at(0)) local k = {p:is_normal(), p:is_goal(), p:is_enter()}"
         "p:set_goal() k[4] = p:is_goal() p:set_enter() k[5] = p:is_enter() k[6] = p:is_goal()"
         "p:set_normal() k[7] = p:is_normal()"
         "for i = 1, 7 do k[i] = tostring(k[i]) end return table.concat(k, ' ')",
         "true false false true true false true"},
        {"local v = new_vector() adds(v, 0, 2) return index(v:back()) .. ' ' .. index(v:get(1))", "2 1"},
    };
    expect_results(cases);
}

// The points in w are of the normal kind while the stored one is made a goal, so the first match
// can only hold if the kind is left out of the comparison.
TEST_F(Navpoints, ContainsComparesUnitPositionAndGroupButNotTheKind)
{
    // The globals are shared by the cases, and w grows as they run. Its point 0 equals goal, so
    // the last case answers false because the handle has ended, not because the values differ.
    run("v = new_vector() goal = v:add(nil, Vector3(1, 2, 3), 'g') goal:set_goal() w = new_vector()");
    const std::pair<const char *, const char *> cases[] = {
        {"return v:contains(w:add(nil, Vector3(1, 2, 3), 'g'))", "true"},
        {"return v:contains(goal)", "true"},
        {"return v:contains(w:add(nil, Vector3(1, 2, 3), 'h'))", "false"},
        {"return v:contains(w:add(nil, Vector3(1, 2, 3)))", "false"},
        {"return v:contains(w:add(nil, Vector3(1, 2, 3.0001), 'g'))", "false"},
        {"return v:contains(nil)", "false"},
        {"local dead = w:get(0) w:clear() return v:contains(dead)", "false"},
    };
    expect_results(cases);
}

// A point handle follows the storage of the list: it survives adds that fit the capacity and ends
// when the points move.
TEST_F(Navpoints, HandlesEndWhenTheListMovesOrEmpties)
{
    run("v = new_vector() first = v:add(nil, at(0)) copy = v:copy()");
    // The reference stays good through the growth below, since only the points move and the vector
    // object stays where it is.
    NavpointVector &v = *vector("v");
    // Fills the list exactly to its capacity, whatever that is, so that no add in this loop moves
    // the points and the one after it must.
    while (v.size() < v.points.capacity())
        run("v:add(nil, at(v:size()))");
    EXPECT_EQ(run("return first:alive()"), "true");
    run("v:add(nil, at(v:size()))");
    EXPECT_EQ(run("return first:alive()"), "false");
    const std::pair<const char *, const char *> cases[] = {
        // The copy's points are its own.
        {"return copy:get(0) ~= v:get(0) and copy:get(0):alive()", "true"},
        {"second = v:get(0) v:clear() return tostring(second:alive()) .. ' ' .. v:size()", "false 0"},
    };
    expect_results(cases);
    // These rely on the cases above: v has just been cleared, so its range is [0, 0), while copy
    // still has the single point it was made with, so its range is [0, 1).
    const std::pair<const char *, const char *> refusals[] = {
        {"v:get(0)", "[NavpointVector] get: index 0 is outside [0, 0)"},
        {"copy:get(99)", "[NavpointVector] get: index 99 is outside [0, 1)"},
        {"copy:get(-1)", "[NavpointVector] get: index -1 is outside [0, 1)"},
        {"v:back()", "[NavpointVector] back: the vector is empty"},
        {"v:add(nil, 5)", "Vector3"},
    };
    expect_errors(refusals);
}

// Expected values are squared. Before a and past b the nearest point is that end, 3 and 4 away on
// two axes, so 9 + 16 = 25; beside the middle it is the foot at (5, 0, 0), again 25. With a equal
// to b the projection has no length to divide by, and the distance to that one point is expected.
TEST(NavpointSegments, DistancesToASegmentAndItsEnds)
{
    const struct {
        const char *name;
        Vector3 p, a, b;
        float expected;
    } cases[] = {
        {"before a", {-3, 4, 0}, {0, 0, 0}, {10, 0, 0}, 25},
        {"past b", {13, 0, 4}, {0, 0, 0}, {10, 0, 0}, 25},
        {"beside the middle", {5, 3, 4}, {0, 0, 0}, {10, 0, 0}, 25},
        {"in height", {0, 0, 7}, {-1, 0, 0}, {1, 0, 0}, 49},
        {"on it", {2, 2, 2}, {0, 0, 0}, {4, 4, 4}, 0},
        {"a segment of no length", {3, 4, 0}, {0, 0, 0}, {0, 0, 0}, 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(NavpointVector::segment_distance_squared(c.p, c.a, c.b), c.expected);
    }
}

// Takes the least squared distance over 4001 evenly spaced points, both ends included, in double
// precision. It shares no code with segment_distance_squared, so the two can't go wrong in the
// same way.
double brute_distance_squared(const Vector3 &p, const Vector3 &a, const Vector3 &b)
{
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k <= 4000; ++k) { // the segment sampled finely, then the nearest sample refined
        const double t = k / 4000.0;
        const double x = a.x + t * (b.x - a.x) - p.x, y = a.y + t * (b.y - a.y) - p.y, z = a.z + t * (b.z - a.z) - p.z;
        best = std::min(best, x * x + y * y + z * z);
    }
    return best;
}

TEST(NavpointSegments, TheClosestSegmentIsTheBruteForceMinimum)
{
    // The fixed seed repeats the same rounds on each run, so the round number in a failure's trace
    // is enough to find the case again.
    std::mt19937 random(111);
    std::uniform_real_distribution<float> coordinate(-100, 100);
    const auto point = [&] { return Vector3(coordinate(random), coordinate(random), coordinate(random) / 10); };
    for (int round = 0; round < 200; ++round) {
        NavpointVector v;
        // One to three runs of one to six points, each closed or not at random. A run left open is
        // continued by the next one, so the rounds mix loops, long chains and lone points.
        const int chains = 1 + int(random() % 3);
        for (int c = 0; c < chains; ++c) {
            const int count = 1 + int(random() % 6);
            for (int i = 0; i < count; ++i)
                v.add({}, point(), vko::idstring());
            if (random() % 2)
                v.close_loop();
        }
        const Vector3 p = point();
        double best = std::numeric_limits<double>::infinity();
        // A next of -1 marks the end of a chain, which starts no segment. A closed lone point has
        // itself as next and counts as a segment of no length.
        for (const Navpoint &each : v.points)
            if (each.next != -1)
                best = std::min(best, brute_distance_squared(p, each.pos, v.points[size_t(each.next)].pos));
        const Navpoint *found = v.closest_segment(p);
        SCOPED_TRACE(round);
        // No segment was met, as when the round made a single point and left it open; the search
        // must then answer null.
        if (std::isinf(best)) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        // Distances are compared rather than points, because two segments that meet in the nearest
        // corner are equally close.
        const double got = brute_distance_squared(p, found->pos, v.points[size_t(found->next)].pos);
        // The tolerance covers the sampling. The longest segment is about 284, so samples lie
        // 0.071 apart and the nearest is at most 0.036 from the foot, which adds about 0.0013 to
        // the squared distance.
        EXPECT_NEAR(got, best, 1e-3 * best + 1e-2);
    }
    // Two equal segments: the earlier point; points without a next start none.
    NavpointVector v;
    for (const Vector3 &at : {Vector3(0, 0, 0), Vector3(10, 0, 0)})
        v.add({}, at, vko::idstring());
    // Closing two points gives the segments 0 to 1 and 1 to 0 over the same line, both 5 away from
    // the probe.
    v.close_loop();
    EXPECT_EQ(v.closest_segment({5, 5, 0}), &v.points[0]);
    // This point lies on the probe itself, but the loop was closed before it, so no segment leads
    // to it and none leaves it.
    v.add({}, {5, 5, 0}, vko::idstring());
    EXPECT_EQ(v.closest_segment({5, 5, 0}), &v.points[0]);
    NavpointVector open;
    open.add({}, {0, 0, 0}, vko::idstring());
    EXPECT_EQ(open.closest_segment({0, 0, 0}), nullptr);
    // Closing the lone point gives it a next, itself, and from then on it can be found.
    open.close_loop();
    EXPECT_EQ(open.closest_segment({3, 4, 0}), &open.points[0]);
    EXPECT_EQ(NavpointVector().closest_segment({0, 0, 0}), nullptr);
    // A distance that is not a number never wins.
    NavpointVector nan;
    // The one segment starts at the NaN, so nothing is left to be found.
    nan.add({}, {std::nanf(""), 0, 0}, vko::idstring());
    nan.add({}, {1, 0, 0}, vko::idstring());
    EXPECT_EQ(nan.closest_segment({0, 0, 0}), nullptr);
}

TEST(NavpointOrder, PointsOrderByUnitThenPositionThenGroup)
{
    NavpointVector v;
    const vko::idstring a("navpoint order a"), b("navpoint order b");
    // Groups order by the address of their text and not by its letters, so low and high are chosen
    // by address; either string may come first.
    const vko::idstring low = a.c_str() < b.c_str() ? a : b, high = a.c_str() < b.c_str() ? b : a;
    // No point here has a unit, so the unit ties and the position is the first thing that can
    // decide.
    const Navpoint base(&v, {}, {1, 2, 3}, low);
    const struct {
        const char *name;
        Vector3 pos;
        vko::idstring group;
        // Both directions are listed, as equal points must answer false twice. In the y case the
        // other point is less for its y of 1 although its z of 9 is greater: the first coordinate
        // that differs decides.
        bool base_less, other_less;
    } cases[] = {
        {"the same", {1, 2, 3}, low, false, false},
        {"x", {2, 0, 0}, low, true, false},
        {"y", {1, 1, 9}, low, false, true},
        {"z", {1, 2, 4}, low, true, false},
        {"group", {1, 2, 3}, high, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Navpoint other(&v, {}, c.pos, c.group);
        EXPECT_EQ(base.less(other), c.base_less);
        EXPECT_EQ(other.less(base), c.other_less);
    }
    // Another class by type id, unsigned.
    EXPECT_EQ(base.less(v), Navpoint::TYPE_ID < NavpointVector::TYPE_ID);
    EXPECT_EQ(base.type_id(), 0x3BFD0510u);
    EXPECT_EQ(v.type_id(), 0x7402AB5Au);
    for (const vko::CanHaveWeakPointer *object : {static_cast<const vko::CanHaveWeakPointer *>(&base),
                                                  static_cast<const vko::CanHaveWeakPointer *>(&v)}) {
        EXPECT_TRUE(object->is_a(object->type_id()));
        EXPECT_TRUE(object->is_a(vko::CanHaveWeakPointer::TYPE_ID));
        // This is the id that the search service's tests expect of SearchGraph, a class that
        // neither object derives from.
        EXPECT_FALSE(object->is_a(0x9CDD5D38));
    }
}

TEST_F(Navpoints, TheLastHandleFreesTheVector)
{
    // A baseline rather than zero, since the state and its classes may already hold blocks of the
    // pool.
    const size_t blocks = vko::weak::pool_statistics().blocks_in_use;
    run("v = new_vector() adds(v, 0, 2) kept = v:get(1) copy = v:copy()");
    EXPECT_GT(vko::weak::pool_statistics().blocks_in_use, blocks);
    // Lua only finalizes an object in the collection that finds it dead and frees it in a later
    // one, hence two in a row. The handle kept names a point, and the next check shows that it
    // doesn't keep the vector alive.
    run("v = nil copy = nil collectgarbage('collect') collectgarbage('collect')");
    EXPECT_EQ(run("return kept:alive()"), "false");
    // The count is compared only after the ended handle is dropped as well, since a weak handle
    // can hold its block longer than the object lives.
    run("kept = nil collectgarbage('collect') collectgarbage('collect')");
    EXPECT_EQ(vko::weak::pool_statistics().blocks_in_use, blocks);
}

// With a World: a point's unit is held weakly and reads nil once deleted,
// while the point still compares by the unit it was given.
class NavpointUnits : public vko::testing::UnitBodies {
protected:
    // The same preparation on another base fixture. HELPERS is not run here, so links, adds and at
    // are not available to these tests.
    void SetUp() override
    {
        vko::ScriptReference<Navpoint>::record_class();
        vko::ScriptReference<NavpointVector>::record_class();
        UnitBodies::SetUp();
        open_helpers(state());
    }
};

TEST_F(NavpointUnits, APointsUnitIsGoneOnceDeleted)
{
    // Both units stand in the same place and the points share one position, so only the unit can
    // tell the points apart.
    unit("crate", {1, 2, 3});
    unit("other", {1, 2, 3});
    run("v = new_vector() p = v:add(crate, Vector3(1, 2, 3)) w = new_vector()");
    EXPECT_EQ(run("return tostring(p:unit() == crate) .. ' ' .. tostring(v:contains(w:add(other, Vector3(1, 2, 3))))"),
              "true false");
    EXPECT_EQ(run("return tostring(v:contains(w:add(crate, Vector3(1, 2, 3))))"), "true");
    // Deletes crate, the first unit made. Point 1 of w was added with crate in the check above, so
    // both points have now lost their unit and must still match by the one they were given.
    units.front().reset();
    EXPECT_EQ(run("return tostring(p:unit()) .. ' ' .. tostring(v:contains(w:get(1)))"), "nil true");
    // A handle of another class is no unit.
    EXPECT_EQ(run("return tostring(v:add(World, Vector3(0, 0, 0)):unit())"), "nil");
}

} // namespace
