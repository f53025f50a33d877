// Grouping by bearing: the clusters scripts get for the cases that show the
// rules (one item, a split root, neighbours across the end of the circle),
// the merge tree and its cut, the tree against complete-linkage clustering
// of an independent tool and against the plain scan of every pair, and
// where each kind of element stands.

#include "navigation/angularcluster.h"
#include "navigation/scriptsearch.h"

#include "tests/support/mathscripts.h"
#include "tests/support/neighbourmerge.h"
#include "tests/support/referencetool.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::AngularCluster;
using vko::ClusterItem;
using vko::ClusterNode;
using vko::ScriptSearch;
using vko::Vector3;

// The same value as cluster::RADIANS_PER_DEGREE, so limits given to the cut in degrees become the
// radians a script's call would produce.
constexpr float DEGREE = 0.017453292f;

// The search service as scripts see it, with helpers that describe a result.
const char *const DESCRIBE = R"(
function describe(r)
    if next(r) == nil then return 'empty' end
    local items = {}
    for i = 1, r.n do
        local item = r.items[i]
        if type(item) == 'string' or item == nil then items[i] = tostring(item)
        elseif item.type_name == 'Vector3' then items[i] = string.format('%g', item:length())
        else items[i] = item.type_name end
    end
    return string.format('n=%d dir=%s distance=%.4f pos=%s items=%s', r.n, near(r.dir), r.distance, near(r.pos),
        table.concat(items, ','))
end
-- A position at that bearing and distance from the centre, on its plane
-- (the engine's math takes degrees).
function at(c, degrees, distance)
    return Vector3(c.x + math.cos(degrees) * distance, c.y + math.sin(degrees) * distance, c.z)
end
)";

// Runs cluster calls as Lua text. Each result goes through describe, which folds the whole table
// into one string, so a case is a script and the text it must give.
class Clustering : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<vko::ScriptSearch>::record_class();
        MathScriptTest::SetUp();
        search = std::make_unique<ScriptSearch>();
        search->push(state());
        lua_setglobal(state(), "Search");
        // This only defines describe and at. The names they use, near among them, are looked up
        // when they are called, not here.
        run(DESCRIBE);
    }
    void TearDown() override
    {
        // The service goes first and the host after it, the reverse of SetUp.
        search.reset();
        host.reset();
    }

    std::unique_ptr<ScriptSearch> search;
};

TEST_F(Clustering, TheTableHoldsTheClusterWrittenLast)
{
    // All clusters are written into one table in turn, so a case shows only the last. With three
    // single items (max_count 1) the cut gives 30, 20 and 10 degrees; the stable sort by size
    // keeps that order for equal sizes, and the item at 10 degrees stays. A Vector3 in items is
    // printed by its own length from the origin, not its distance from the centre: (31, 42, 3)
    // gives 52.2877 although it stands 50 away. With z at 13 the distance is sqrt(900 + 1600 +
    // 100) = 50.9902, and pos.x is 1 + 0.6 * 50.9902 = 31.5941.
    const std::pair<const char *, const char *> cases[] = {
        {"return describe(Search:cluster({}, Vector3(1, 2, 3), 3, 25))", "empty"},
        // 3-D distance; pos on the bearing at the centre's height.
        {"return describe(Search:cluster({Vector3(31, 42, 3)}, Vector3(1, 2, 3), 3, 25))",
         "n=1 dir=0.6000 0.8000 0.0000 distance=50.0000 pos=31.0000 42.0000 3.0000 items=52.2877"},
        {"return describe(Search:cluster({Vector3(31, 42, 13)}, Vector3(1, 2, 3), 3, 25))",
         "n=1 dir=0.6000 0.8000 0.0000 distance=50.9902 pos=31.5941 42.7922 3.0000 items=53.7959"},
        // The middle bearing of the range; members nearest first.
        {"local c = Vector3(0, 0, 0)"
         "return describe(Search:cluster({at(c, 10, 30), at(c, 20, 50), at(c, 30, 20)}, c, 3, 25))",
         "n=3 dir=0.9397 0.3420 0.0000 distance=20.0000 pos=18.7939 6.8404 0.0000 items=20,30,50"},
        // The root's 20 degrees are too wide: the pair and the single item
        // are written in turn, largest first.
        {"local c = Vector3(0, 0, 0)"
         "return describe(Search:cluster({at(c, 10, 30), at(c, 20, 50), at(c, 30, 20)}, c, 3, 15))",
         "n=1 dir=0.8660 0.5000 0.0000 distance=20.0000 pos=17.3205 10.0000 0.0000 items=20"},
        // Too many for one cluster.
        {"local c = Vector3(0, 0, 0)"
         "return describe(Search:cluster({at(c, 10, 30), at(c, 20, 50), at(c, 30, 20)}, c, 2, 90))",
         "n=1 dir=0.8660 0.5000 0.0000 distance=20.0000 pos=17.3205 10.0000 0.0000 items=20"},
        // Neighbours across the end of the circle.
        {"local c = Vector3(0, 0, 0)"
         "return describe(Search:cluster({at(c, 170, 10), at(c, -170, 40)}, c, 3, 25))",
         "n=2 dir=-1.0000 0.0000 0.0000 distance=10.0000 pos=-10.0000 0.0000 0.0000 items=10,40"},
        {"local c = Vector3(0, 0, 0)"
         "return describe(Search:cluster({at(c, 10, 30), at(c, 20, 50), at(c, 30, 20)}, c, 1, 90))",
         "n=1 dir=0.9848 0.1736 0.0000 distance=30.0000 pos=29.5442 5.2094 0.0000 items=30"},
        // A string stands at (0, 0, 0), here 10 from the centre at bearing 0.
        {"return describe(Search:cluster({'x', Vector3(10, 0, 0)}, Vector3(-10, 0, 0), 3, 5))",
         "n=2 dir=1.0000 0.0000 0.0000 distance=10.0000 pos=0.0000 0.0000 0.0000 items=x,10"},
    };
    expect_results(cases);
    // The second call fails although its list is empty: the centre is read before the items are
    // looked at.
    const std::pair<const char *, const char *> refusals[] = {
        {"Search:cluster('x', Vector3(0, 0, 0), 3, 25)", "[ScriptSearch] cluster: the items are no table"},
        {"Search:cluster({}, 3, 3, 25)", "Vector3"},
    };
    expect_errors(refusals);
}

// Sets bearings only, since the tree and the cut read nothing else of an item. The degrees must
// come in ascending order: build_cluster_tree takes neighbours in the list as neighbours on the
// circle and does not sort.
std::vector<ClusterItem> at_degrees(const std::vector<float> &degrees)
{
    std::vector<ClusterItem> items(degrees.size());
    for (size_t i = 0; i < degrees.size(); ++i)
        items[i].angle = degrees[i] * DEGREE;
    return items;
}

// Prints id, count, first, last, left and right of each node. A negative child is a leaf, -1 - i
// for item i, and NONE appears as -2147483648.
std::string text(const std::vector<ClusterNode> &tree)
{
    std::ostringstream out;
    for (const ClusterNode &n : tree)
        out << '{' << n.id << ' ' << n.count << ' ' << n.first << ' ' << n.last << ' ' << n.left << ' ' << n.right
            << '}';
    return out.str();
}

// Rounds the bearing to hundredths of a degree, so that float error from the conversion to radians
// and back does not show in the text.
std::string text(const std::vector<AngularCluster> &clusters)
{
    std::ostringstream out;
    for (const AngularCluster &c : clusters)
        out << '{' << std::lround(c.angle / DEGREE * 100) / 100.0 << ' ' << c.first << ' ' << c.last << '}';
    return out.str();
}

TEST(ClusterTree, NeighboursMergeNarrowestFirstAndTheCutSplitsFromTheRight)
{
    // Traced for the last case: 165 and 172 merge at 7 degrees, then take in -175, which is 185
    // going on round, at 20. That run joins -100 at 95, less than the 100 between -100 and 0, and
    // 0 comes last. The cut at 3 items and 30 degrees takes the right child first at each split:
    // 0, then -100, then the run of three, whose middle is (165 + 185) / 2 = 175.
    const struct {
        const char *name;
        std::vector<float> degrees; // sorted
        const char *tree;
        // A lone item becomes a cluster without a look at either limit, which is why 0 and -1
        // still give one.
        int32_t max_count;
        // Kept a little off the spans themselves, as 21 for a span of 20, so that rounding cannot
        // decide a case.
        float max_degrees;
        const char *clusters;
    } cases[] = {
        {"one item", {42}, "{0 1 0 0 -2147483648 -2147483648}", 0, -1, "{42 0 0}"},
        {"the earliest of equal spans", {10, 20, 30}, "{0 2 0 1 -1 -2}{1 3 0 2 0 -3}", 3, 25, "{20 0 2}"},
        {"a split root", {10, 20, 30}, "{0 2 0 1 -1 -2}{1 3 0 2 0 -3}", 3, 15, "{30 2 2}{15 0 1}"},
        {"a count too large", {10, 20, 30}, "{0 2 0 1 -1 -2}{1 3 0 2 0 -3}", 2, 90, "{30 2 2}{15 0 1}"},
        {"leaves only", {10, 20, 30}, "{0 2 0 1 -1 -2}{1 3 0 2 0 -3}", 1, 90, "{30 2 2}{20 1 1}{10 0 0}"},
        {"across the end", {-170, 170}, "{0 2 1 0 -2 -1}", 2, 21, "{180 1 0}"},
        {"a run across the end", {-175, -100, 0, 165, 172},
         "{0 2 3 4 -4 -5}{1 3 3 0 0 -1}{2 4 3 1 1 -2}{3 5 3 2 2 -3}", 3, 30, "{0 2 2}{-100 1 1}{175 3 0}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ClusterItem> items = at_degrees(c.degrees);
        const std::vector<ClusterNode> tree = ScriptSearch::build_cluster_tree(items);
        EXPECT_EQ(text(tree), c.tree);
        EXPECT_EQ(text(ScriptSearch::cut_cluster_tree(tree, items, c.max_count, c.max_degrees * DEGREE)), c.clusters);
    }
    // Spans of exactly one value: the lowest position wins each time.
    std::vector<ClusterItem> ties(4);
    // Quarters are exact in a float, so the three inner spans are truly equal; degrees times
    // DEGREE would not promise that.
    for (size_t i = 0; i < ties.size(); ++i)
        ties[i].angle = 0.25f * float(i);
    // Slots 0 and 1 merge first. The pair of slots 1 and 2 is then stale and dropped, so 2 and 3
    // merge next, still at 0.25, and the two halves join at 0.75.
    EXPECT_EQ(text(ScriptSearch::build_cluster_tree(ties)), "{0 2 0 1 -1 -2}{1 2 2 3 -3 -4}{2 4 0 3 0 1}");
    const std::vector<ClusterItem> across = at_degrees({-170, 170});
    // The root runs from item 1 to item 0, so a full turn is added to the last angle: -170 + 360 -
    // 170 = 20 for the span, (170 + 190) / 2 = 180 for the middle.
    const ClusterNode root = ScriptSearch::build_cluster_tree(across).back();
    EXPECT_NEAR(root.span(across) / DEGREE, 20, 1e-3);
    EXPECT_NEAR(root.mid_angle(across) / DEGREE, 180, 1e-3);
    EXPECT_TRUE(ScriptSearch::build_cluster_tree({}).empty());
}

// Item indices of a range, walked from first and taken modulo n: three items from 3 out of five
// are 3, 4, 0. Sorted, so that equal sets compare equal wherever the range starts.
std::vector<int32_t> members(const ClusterNode &node, int32_t n)
{
    std::vector<int32_t> out;
    for (int32_t k = 0; k < node.count; ++k)
        out.push_back((node.first + k) % n);
    std::sort(out.begin(), out.end());
    return out;
}

// Reads numbers until the stream gives no more, so the caller hands over a stream that holds just
// one set.
std::vector<int32_t> read_set(std::istream &in)
{
    std::vector<int32_t> out;
    for (int32_t i; in >> i;)
        out.push_back(i);
    std::sort(out.begin(), out.end());
    return out;
}

// Random bearings within half a circle, some across its end, against
// scipy's complete linkage: the same member sets in the tree and the cut.
TEST(ClusterTree, TreesAndCutsAreThoseOfCompleteLinkage)
{
    std::istringstream lines(vko::testing::reference_tool_output("angular_cluster_reference.py", {"111"}));
    std::vector<ClusterItem> items;
    std::vector<ClusterNode> tree;
    std::set<std::vector<int32_t>> expected_nodes;
    std::string name;
    int cases = 0, cuts = 0, wrapping = 0;
    // The first word of a line says what it holds: "case" a name, "a" the bearings, "m" the
    // members of one merge, "c" two limits and then the expected clusters split at '|', "end" the
    // point where the whole tree is compared. The tree is built at "a", so the cuts that follow it
    // use that tree.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "case") {
            std::getline(in >> std::ws, name);
            items.clear();
            expected_nodes.clear();
        } else if (kind == "a") {
            // Taken as radians, unconverted, and in the order given, which has to be ascending.
            for (float a; in >> a;)
                items.push_back({a, {}, 0});
            tree = ScriptSearch::build_cluster_tree(items);
        } else if (kind == "m") {
            expected_nodes.insert(read_set(in));
        } else if (kind == "c") {
            int32_t max_count = 0;
            float degrees = 0;
            in >> max_count >> degrees;
            std::set<std::vector<int32_t>> expected;
            for (std::string part; std::getline(in, part, '|');) {
                std::istringstream set(part);
                expected.insert(read_set(set));
            }
            std::set<std::vector<int32_t>> got;
            // The cut gives ranges without a count, so a node is put together for members: first
            // 3, last 0 of five items counts 0 - 3 + 1 + 5 = 3.
            for (const AngularCluster &c : ScriptSearch::cut_cluster_tree(tree, items, max_count, degrees * DEGREE))
                got.insert(members({0, c.last - c.first + 1 + (c.last < c.first ? int32_t(items.size()) : 0),
                                    c.first, c.last},
                                   int32_t(items.size())));
            SCOPED_TRACE(name + ": " + line);
            // Compared as sets: the order of the clusters is not checked here but in the
            // written-out cases above.
            EXPECT_EQ(got, expected);
            ++cuts;
        } else if (kind == "end") {
            SCOPED_TRACE(name);
            std::set<std::vector<int32_t>> got;
            for (const ClusterNode &node : tree) {
                got.insert(members(node, int32_t(items.size())));
                wrapping += node.last < node.first;
            }
            EXPECT_EQ(got, expected_nodes);
            // Each merge takes one entry out of the sequence, so n items make n - 1 nodes. This
            // holds from two items up; a single item has one node.
            EXPECT_EQ(tree.size(), items.size() - 1);
            ++cases;
        }
    }
    // Without these totals an empty output from the tool would pass, as the loop would compare
    // nothing.
    EXPECT_EQ(cases, 24);
    EXPECT_EQ(cuts, 24 * 7);
    // At least one range has to cross the end of the circle, or the wrapped arithmetic would go
    // untested.
    EXPECT_GT(wrapping, 0);
}

// Bearings on whole degrees tie often: the heap's choices are still those
// of the scan of every pair, node for node.
TEST(ClusterTree, TheTreeIsThatOfTheScanOfEveryPair)
{
    std::mt19937 random(111);
    for (int round = 0; round < 60; ++round) {
        // From 1 to 90 items, so the lone item's tree can come up too.
        const int count = 1 + int(random() % 90);
        const bool whole_degrees = round % 2 == 0;
        std::vector<float> degrees;
        std::uniform_real_distribution<float> bearing(-180, 180);
        // The cast drops the fraction, which puts many bearings on the same whole degree and makes
        // equal spans common.
        for (int i = 0; i < count; ++i)
            degrees.push_back(whole_degrees ? float(int(bearing(random))) : bearing(random));
        std::sort(degrees.begin(), degrees.end());
        const std::vector<ClusterItem> items = at_degrees(degrees);
        SCOPED_TRACE(round);
        // The text holds ids and children, so the order of the merges must agree as well, not only
        // the member sets.
        EXPECT_EQ(text(ScriptSearch::build_cluster_tree(items)), text(vko::testing::scanned_cluster_tree(items)));
    }
}

// Where each kind of element stands, and the cluster of a mixed list.
class ClusterElements : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        vko::ScriptReference<vko::ScriptSearch>::record_class();
        vko::ScriptReference<vko::SearchMap>::record_class();
        vko::ScriptReference<vko::SearchMapObject>::record_class();
        vko::ScriptReference<vko::Object3D>::record_class();
        UnitBodies::SetUp();
        search = std::make_unique<ScriptSearch>();
        search->push(state());
        lua_setglobal(state(), "Search");
    }
    void TearDown() override
    {
        search.reset();
        UnitBodies::TearDown();
    }
    // Evaluates a Lua expression and measures its value where the service would, at the top of the
    // stack. The value is also kept in the global element.
    Vector3 position_of(const char *code)
    {
        run(std::string("element = ") + code);
        lua_getglobal(state(), "element");
        const Vector3 at = ClusterItem::position(state(), -1);
        lua_pop(state(), 1);
        return at;
    }

    std::unique_ptr<ScriptSearch> search;
};

TEST_F(ClusterElements, EachKindStandsWhereItIs)
{
    // The order of creation matters: doomed is made last so that pop_back below deletes it and
    // leaves crate_unit alive.
    unit("crate_unit", {100, 200, 30});
    run("crate = crate_unit:add_body('crate', 'box', Vector3(50, 25, 10))");
    unit("doomed", {7, 8, 9});
    vko::Object3D object;
    vko::Matrix4 m;
    m.set_translation({-40, 30, 5});
    object.set_local_matrix(m);
    // The position is read from the world matrix, so a new local matrix counts only after this
    // update.
    object.update_world_transform();
    object.push(state());
    lua_setglobal(state(), "object");
    run("Search:map('m'):add(Vector3(0, -60, 2))");
    const struct {
        const char *element;
        Vector3 at;
    } cases[] = {
        {"Vector3(1, 2, 3)", {1, 2, 3}},
        {"crate_unit", {100, 200, 30}},
        {"object", {-40, 30, 5}},
        {"Search:find('m', 'sphere', Vector3(0, -60, 2), 1)[1]", {0, -60, 2}},
        {"crate", {100, 200, 30}},
        {"'text'", {0, 0, 0}},
        {"{1, 2, 3}", {0, 0, 0}},
        {"World", {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        const Vector3 at = position_of(c.element);
        EXPECT_NEAR(at.x, c.at.x, 1e-3);
        EXPECT_NEAR(at.y, c.at.y, 1e-3);
        EXPECT_NEAR(at.z, c.at.z, 1e-3);
    }
    units.pop_back(); // the doomed unit is deleted
    // The global still holds the handle of the deleted unit. Nothing resolves it, so the result is
    // the exact default and needs no tolerance.
    EXPECT_EQ(position_of("doomed"), Vector3(0, 0, 0));
    run(DESCRIBE);
    // On one bearing from the centre: the object nearest, the deleted unit
    // counted at (0, 0, 0) and pushed back as nil.
    m.set_translation({-50, -100, 5});
    object.set_local_matrix(m);
    object.update_world_transform();
    // From the centre the three lie at (50, 100, 5), (100, 200, 0) and (200, 400, 30): one
    // bearing, so the span is 0 and they form one cluster. The nearest gives the distance,
    // sqrt(2500 + 10000 + 25) = 111.9151, and the items come in order of distance, not of the
    // list.
    EXPECT_EQ(run("return describe(Search:cluster({doomed, crate_unit, object}, Vector3(-100, -200, 0), 3, 10))"),
              "n=3 dir=0.4472 0.8944 0.0000 distance=111.9151 pos=-49.9500 -99.9000 0.0000 items=Object3D,nil,Unit");
}

} // namespace
