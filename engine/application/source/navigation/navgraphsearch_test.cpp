// Navigation graphs built and searched: static nodes and their autolinks on
// a fake ground of floors and pillars, islands, the weighted search with its
// retry and blocking, the proximity queries and their script methods, costs
// against an independent Dijkstra, and the end-point queries on Bullet.

#include "navigation/navgraph.h"

#include "physics/physicssettings.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

#include "tests/support/channelcapture.h"
#include "tests/support/mathscripts.h"
#include "tests/support/navgraphlevel.h"
#include "tests/support/queryscene.h"
#include "tests/support/referencetool.h"
#include "tests/support/unitworld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using vko::NavGraph;
using vko::Vector3;
using vko::testing::ChannelCapture;

// Floors along x, each over every y (vertical casts meet the highest floor
// between their ends), and pillars: vertical columns that block every box
// whose centre line passes closer than the pillar's radius plus the box's
// half width.
class Ground : public vko::NavigationWorld {
public:
    // The range is half open, so neighbouring floors can share a border without both claiming it:
    // with {-1e6, 100, 0} and {100, 1e6, 50} a cast at x = 100 meets the floor at 50.
    struct Floor {
        float x0, x1, z;
    };
    // There is no height here: the overlap test reads x and y alone, so a pillar blocks at any z.
    struct Pillar {
        float x, y, radius;
    };

    // Publishing is tied to the object's lifetime: a ground counts as the navigation world from
    // its construction until its destructor withdraws it.
    Ground() { publish_instance(); }
    ~Ground() override { withdraw_instance(); }

    vko::WeakPointer<vko::Unit> weak_unit(lua_State *, int) override { return {}; }
    void push_unit(lua_State *L, const vko::WeakPointer<vko::Unit> &) override { lua_pushnil(L); }
    std::optional<Vector3> unit_translation(const vko::WeakPointer<vko::Unit> &) override { return std::nullopt; }

    // The floor is raised by the radius of the cast shape, and the answer is the shape's centre at
    // contact: with a floor at 50 and radius 10, a cast from z 100 down to 0 stops at z 60. x and
    // y are taken from the start alone, and the start has to be the upper end, since an upward
    // cast meets nothing.
    vko::NavigationHit line_cast(const vko::NavigationQuery &, const Vector3 &from, const Vector3 &to,
                                 float radius) override
    {
        const Floor *best = nullptr;
        for (const Floor &f : floors)
            if (from.x >= f.x0 && from.x < f.x1 && f.z + radius <= from.z && f.z + radius >= to.z &&
                (best == nullptr || f.z > best->z))
                best = &f;
        vko::NavigationHit hit;
        if (best != nullptr) {
            hit.hit = true;
            hit.position = {from.x, from.y, best->z + radius};
            hit.normal = {0, 0, 1};
        }
        return hit;
    }
    bool box_overlaps(const vko::NavigationQuery &, const vko::NavigationBox &box) override
    {
        // Counted before either return, so a test can tell that clearance was asked for at all,
        // whatever the answer was.
        ++boxes;
        // The box is reduced to its centre line along its second axis, running from a over the
        // vector d. Its half width along x comes back in as part of the reach below; its z extent
        // is not read.
        const Vector3 half_line = box.axes[1] * box.half_extents.y;
        const Vector3 a = box.centre - half_line, d = half_line * 2.0f;
        for (const Pillar &p : pillars) {
            const float dx = d.x, dy = d.y, length_squared = dx * dx + dy * dy;
            // t is where the pillar's centre projects onto the line, 0 at a and 1 at the far end.
            // A line that stands upright has no length in x and y, and t = 0 then avoids a
            // division by zero.
            float t = length_squared > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length_squared : 0.0f;
            // Past an end of the line the end itself is the closest point: for a line from x 0 to
            // 100 and a pillar at x 120, t goes from 1.2 to 1 and the distance is 20.
            t = std::clamp(t, 0.0f, 1.0f);
            const float ex = a.x + dx * t - p.x, ey = a.y + dy * t - p.y, reach = p.radius + box.half_extents.x;
            // Squares are compared, which saves the root, and the comparison is strict: a box that
            // just touches a pillar does not overlap it.
            if (ex * ex + ey * ey < reach * reach)
                return true;
        }
        return false;
    }

    // Flat ground at z 0 unless a case replaces the list, wide enough for the longest row of nodes
    // in these tests, which ends at x = 747000.
    std::vector<Floor> floors{{-1e6f, 1e6f, 0}};
    std::vector<Pillar> pillars;
    int boxes = 0;
};

// Fixture that gives a test physics settings, a fake ground and an empty graph, the graph also
// bound to the Lua global g, so that one test can mix C++ calls and scripts on the same nodes.
class NavGraphSearches : public vko::testing::MathScriptTest {
public: // the cases of a table reach the fixture through a reference
    using MathScriptTest::run;

protected:
    // The two script classes are recorded before the base fixture sets itself up. fresh() comes
    // after it because it pushes the graph into state(), and points() is defined last for the
    // scripts of the tests.
    void SetUp() override
    {
        vko::ScriptReference<NavGraph>::record_class();
        vko::ScriptReference<vko::Object3D>::record_class();
        MathScriptTest::SetUp();
        settings = std::make_unique<vko::PhysicsSettings>();
        ground = std::make_unique<Ground>();
        fresh();
        // points() turns a list of positions into one comparable string, its length first and then
        // the coordinates: two nodes give "2: 0 0 0, 100 0 0". An empty list gives "0: " with the
        // trailing space, which the expected strings have to repeat.
        run("function points(t) local s = {} for i, v in ipairs(t) do s[i] = v.x .. ' ' .. v.y .. ' ' .. v.z end "
            "return #t .. ': ' .. table.concat(s, ', ') end");
    }
    // The graph goes first, while the ground, the base fixture's host and the settings still
    // exist.
    void TearDown() override
    {
        graph.reset();
        ground.reset();
        host.reset();
        settings.reset();
    }

public:
    // Starts over with an empty graph, whose node indices count from 0 again; the tests rely on
    // that when they name nodes by number. The old graph is destroyed before g is set to the new
    // one, so no script may run in between.
    void fresh()
    {
        graph = std::make_unique<NavGraph>();
        graph->push(state());
        lua_setglobal(state(), "g");
    }
    // Returns the new node's index, which follows the order of adding. The node is manual and so
    // not among those the build links by itself; links are made by hand.
    int32_t node(float x, float y, float z = 0) { return graph->add_node(NavGraph::MANUAL, {x, y, z}); }
    // Nodes on a grid of that spacing, each linked to its eight neighbours.
    void grid(int columns, int rows, float spacing, const Vector3 &origin = {})
    {
        std::vector<int32_t> at(size_t(columns * rows));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x)
                at[size_t(x + y * columns)] = graph->add_node(
                    NavGraph::MANUAL, origin + Vector3(float(x) * spacing, float(y) * spacing, 0));
        // Linking waits until all nodes exist, since links also point to the next row. Four of the
        // eight directions are enough because link_nodes enters the link at both ends; the order
        // here also decides the order in which a node lists its neighbours.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x)
                for (const auto &[dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{-1, 1}})
                    if (x + dx >= 0 && x + dx < columns && y + dy < rows)
                        graph->link_nodes(at[size_t(x + y * columns)], at[size_t(x + dx + (y + dy) * columns)]);
    }
    // Builds the graph and returns what it wrote to the INF channel. Many tests call it just for
    // the build, which lays the lookup grid and numbers the islands, and drop the text.
    std::string built_log()
    {
        ChannelCapture inf(vko::INF);
        graph->build_static();
        return inf.text();
    }
    int32_t at(float x, float y, float z = 0) const { return graph->find_node({x, y, z}); }

    std::unique_ptr<vko::PhysicsSettings> settings;
    std::unique_ptr<Ground> ground;
    std::unique_ptr<NavGraph> graph;
};

// ---- static nodes and their build

TEST_F(NavGraphSearches, TheBuildLinksWhatThePhysicsAllows)
{
    // The checks take the fixture as an argument, because the table's lambdas capture nothing.
    const struct {
        const char *name;
        std::function<void(NavGraphSearches &)> check;
    } cases[] = {
        {"a node with no neighbour within the radius stays alone",
         [](NavGraphSearches &t) {
             // The third node is 1600 away from its nearest neighbour, so it ends up without links
             // and on an island of its own, while the first two share island 1.
             t.run("g:add_static(Vector3(0, 0, 0)) g:add_static(Vector3(100, 0, 0)) g:add_static(Vector3(1700, 0, 0))");
             t.built_log();
             const auto &nodes = t.graph->nodes();
             EXPECT_EQ(nodes[2].link_count, 0);
             EXPECT_TRUE(t.graph->has_link(0, 1));
             EXPECT_EQ(nodes[0].island, 1);
             EXPECT_EQ(nodes[1].island, 1);
             EXPECT_EQ(nodes[2].island, 2);
             // The build empties the list of pending static nodes, so a second build would find
             // nothing to link.
             EXPECT_TRUE(t.graph->statics_to_link().empty());
         }},
        {"a ledge walkable only downward is linked, blocked upward",
         [](NavGraphSearches &t) {
             // A step of 50 at x = 100, between the low node at -100 and the high one at 200.
             t.ground->floors = {{-1e6f, 100, 0}, {100, 1e6f, 50}};
             // Each level gets five nodes in a cross, because an end point needs four others in
             // reach. Without the side nodes the search upward could fail for want of an end point
             // and would prove nothing about the blocked link.
             for (const float x : {-300.0f, -200.0f, -100.0f})
                 t.graph->add_static({x, 0, 0});
             t.graph->add_static({-200, 100, 0});
             t.graph->add_static({-200, -100, 0});
             for (const float x : {200.0f, 300.0f, 400.0f})
                 t.graph->add_static({x, 0, 50});
             t.graph->add_static({300, 100, 50});
             t.graph->add_static({300, -100, 50});
             t.built_log();
             const int32_t low = t.at(-100, 0), high = t.at(200, 0, 50);
             // A link is stored once at each end with its own flags. The copy at the low node is
             // blocked and the one at the high node is free, which makes the ledge passable
             // downward.
             EXPECT_EQ(t.graph->link_flags(low, high), NavGraph::ONE_WAY_BLOCKED);
             EXPECT_EQ(t.graph->link_flags(high, low), 0);
             EXPECT_NE(t.run("return #g:search(Vector3(300, 0, 50), Vector3(-200, 0, 0))"), "0") << "down";
             EXPECT_EQ(t.run("return points(g:search(Vector3(-200, 0, 0), Vector3(300, 0, 50)))"), "0: ") << "up";
         }},
        {"a node behind a linked neighbour in nearly its direction is not linked",
         [](NavGraphSearches &t) {
             // Seen from node 0, node 2 lies exactly behind node 1, cosine 1. Node 3 lies at (200,
             // 160), so its cosine to the link along x is 200 / 256.1 = 0.78, just low enough to
             // be linked.
             for (const Vector3 &p : {Vector3(0, 0, 0), Vector3(100, 0, 0), Vector3(200, 0, 0), Vector3(200, 160, 0)})
                 t.graph->add_static(p);
             t.built_log();
             EXPECT_TRUE(t.graph->has_link(0, 1));
             EXPECT_TRUE(t.graph->has_link(1, 2));
             EXPECT_FALSE(t.graph->has_link(0, 2)) << "cosine 1 and farther";
             EXPECT_TRUE(t.graph->has_link(0, 3)) << "cosine 0.78";
             EXPECT_FLOAT_EQ(t.graph->max_alignment(0, 2), 1.0f);
             t.fresh();
             // The same rule on links made by hand, without a build. Node 3 is at 50 and so nearer
             // than the linked node 1 at 100, and a link longer than the way asked about does not
             // count.
             for (const Vector3 &p : {Vector3(0, 0, 0), Vector3(100, 0, 0), Vector3(200, 160, 0), Vector3(50, 0, 0)})
                 t.node(p.x, p.y);
             // -1 is the lowest cosine there is, so a node without links is not held back by the
             // alignment limit.
             EXPECT_EQ(t.graph->max_alignment(0, 2), -1.0f) << "no links";
             t.graph->link_nodes(0, 1);
             EXPECT_NEAR(t.graph->max_alignment(0, 2), 200.0f / std::sqrt(200.0f * 200.0f + 160.0f * 160.0f), 1e-6f);
             EXPECT_EQ(t.graph->max_alignment(0, 3), -1.0f) << "the link is longer";
         }},
        {"a pillar between two nodes keeps them apart",
         [](NavGraphSearches &t) {
             t.ground->pillars = {{50, 0, 10}};
             t.graph->add_static({0, 0, 0});
             t.graph->add_static({100, 0, 0});
             t.built_log();
             EXPECT_FALSE(t.graph->has_link(0, 1));
             // Shows that the link is missing because clearance was tested, not because the pair
             // was dropped before it got that far.
             EXPECT_GT(t.ground->boxes, 0);
         }},
        {"both slam distances set slam the node onto the floor",
         [](NavGraphSearches &t) {
             // set_slam acts on nodes added after it. With one of the two distances at 0 the
             // second node keeps its height of 70; with 100 and 300 the third drops to the floor
             // at 0.
             t.run("g:add_static(Vector3(0, 0, 70)) g:set_slam(100, 0) g:add_static(Vector3(10, 0, 70))"
                   "g:set_slam(100, 300) g:add_static(Vector3(20, 0, 70))");
             EXPECT_EQ(t.graph->nodes()[0].position, Vector3(0, 0, 70));
             EXPECT_EQ(t.graph->nodes()[1].position, Vector3(10, 0, 70));
             EXPECT_EQ(t.graph->nodes()[2].position, Vector3(20, 0, 0));
             EXPECT_EQ(t.graph->nodes()[2].type, NavGraph::STATIC);
             // Slamming moves a node but leaves it queued for linking, in the order of adding.
             EXPECT_EQ(t.graph->statics_to_link(), (std::vector<int32_t>{0, 1, 2}));
         }},
        {"with nothing pending the grid is laid anew and islands renumbered",
         [](NavGraphSearches &t) {
             // Manual nodes are not queued, so this build has nothing to link. Before it the
             // lookup still has one column of cells and the nodes carry island -1.
             t.grid(10, 10, 100);
             EXPECT_EQ(t.graph->lookup().cells_x(), 1);
             EXPECT_EQ(t.graph->nodes()[0].island, -1);
             t.built_log();
             // The expected size comes from a grid made with the same bounds and node count, so
             // the test does not repeat how Grid2D picks its cells. The check that it has more
             // than one column makes sure the build changed something.
             const vko::Grid2D sized({0, 0, 0}, {900, 900, 0}, 100);
             EXPECT_EQ(t.graph->lookup().cells_x(), sized.cells_x());
             EXPECT_EQ(t.graph->lookup().cells_y(), sized.cells_y());
             EXPECT_GT(sized.cells_x(), 1);
             for (const NavGraph::Node &n : t.graph->nodes())
                 EXPECT_EQ(n.island, 1);
             // Entries left over from the old grid would push this sum above 100.
             size_t items = 0;
             for (const vko::Grid2D::Cell &cell : t.graph->lookup().cells())
                 items += cell.items.size();
             EXPECT_EQ(items, 100u);
         }},
        {"free slots after remove_node are sized for and numbered",
         [](NavGraphSearches &t) {
             // 21 by 21 nodes. Node 1 goes through the script method, then the other indices that
             // are no multiple of 3, which leaves 441 / 3 = 147 nodes in use.
             for (int i = 0; i < 441; ++i)
                 t.node(float(i % 21) * 100, float(i / 21) * 100);
             t.run("g:remove_node(Vector3(100, 0, 0))");
             for (int32_t i = 2; i < 441; ++i)
                 if (i % 3 != 0)
                     t.graph->erase_node(i);
             ASSERT_EQ(t.graph->nodes()[1].type, NavGraph::FREE);
             t.built_log();
             // One grid sized for all 441 slots and one for the 147 in use. Their widths have to
             // differ, or the test could not tell which count the build went by.
             const vko::Grid2D all({0, 0, 0}, {2000, 2000, 0}, 441), used({0, 0, 0}, {2000, 2000, 0}, 147);
             EXPECT_EQ(t.graph->lookup().cells_x(), all.cells_x());
             EXPECT_EQ(t.graph->lookup().cells_y(), all.cells_y());
             EXPECT_NE(all.cells_x(), used.cells_x());
             // Free slots take part in the numbering, each of these two with an island of its own,
             // so numbers can exist that no usable node carries.
             EXPECT_GT(t.graph->nodes()[1].island, 0);
             EXPECT_NE(t.graph->nodes()[1].island, t.graph->nodes()[2].island);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The new ground is built and published before the assignment destroys the old one. The
        // cases therefore depend on the old ground's withdrawal leaving the new one in place.
        ground = std::make_unique<Ground>();
        fresh();
        c.check(*this);
    }
}

TEST_F(NavGraphSearches, TheBuildReportsItsProgress)
{
    for (int i = 0; i < 250; ++i)
        graph->add_static({float(i) * 3000, 0, 0}); // apart: no link to test
    // Progress is logged at nodes 0, 100 and 200; the last 50 nodes get no closing line.
    const std::string log = built_log();
    EXPECT_EQ(log, "Building static -- creating lookup graph\nBuilding static 0/250\nBuilding static 100/250\n"
                   "Building static 200/250\nBuilding static -- marking islands\n");
    // The script method accepts surplus arguments and ignores them.
    EXPECT_EQ(run("g:build_static(1, 'ignored') return 'ok'"), "ok");
}

// The links as the plain reading of autolink makes them: every candidate
// sorted by distance, then asked in turn.
void plain_autolink(NavGraph &g, int32_t a, float radius, float limit)
{
    const Vector3 at = g.nodes()[size_t(a)].position;
    std::vector<int32_t> found;
    g.lookup().query_sphere(at, radius, found);
    // The sort is stable, so candidates at equal distance keep the order of the query. That
    // matters because a link made early can rule out a later candidate.
    std::stable_sort(found.begin(), found.end(), [&](int32_t x, int32_t y) {
        return (g.nodes()[size_t(x)].position - at).length_squared() <
               (g.nodes()[size_t(y)].position - at).length_squared();
    });
    // The alignment is asked again for each candidate, against the links made so far in this loop.
    // Taking the nearest first is what lets a near neighbour shut out the farther ones behind it.
    for (const int32_t c : found) {
        if (c == a || g.max_alignment(a, c) > limit || g.has_link(a, c))
            continue;
        // One passable direction is enough for a link. The other is then blocked at its own end:
        // set_direction(a, c) keeps a to c open and closes c to a.
        const bool forward = g.can_link(a, c), back = g.can_link(c, a);
        if (!forward && !back)
            continue;
        g.link_nodes(a, c);
        if (!back)
            g.set_direction(a, c);
        if (!forward)
            g.set_direction(c, a);
    }
}

// One list per node, at the node's own index, with the target and flags of its links.
std::vector<std::vector<std::pair<int32_t, int>>> links_of(const NavGraph &g)
{
    std::vector<std::vector<std::pair<int32_t, int>>> all;
    for (const NavGraph::Node &node : g.nodes()) {
        all.emplace_back();
        for (int8_t k = 0; k < node.link_count; ++k)
            all.back().push_back({node.links[k].target, node.links[k].flags});
        // Sorted, so that two graphs compare equal when their links agree, whatever order they
        // were made in.
        std::sort(all.back().begin(), all.back().end());
    }
    return all;
}

TEST_F(NavGraphSearches, TheBuildsLinksAreThoseOfThePlainReading)
{
    // limit is the highest cosine allowed between a new link and the shorter ones already there:
    // 0.95 lets links lie about 18 degrees apart, while -0.5 demands 120 degrees.
    const struct {
        float radius, limit;
        int pillars;
    } cases[] = {{600, 0.8f, 0}, {600, 0.8f, 25}, {900, 0.3f, 10}, {400, -0.5f, 5}, {500, 0.95f, 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.limit) + " " + std::to_string(c.pillars));
        // The seed comes from the case, so a failing case can be repeated with the same points and
        // pillars.
        std::mt19937 random(int(c.radius) + c.pillars);
        std::uniform_real_distribution<float> jitter(-30, 30), place(0, 1100);
        ground = std::make_unique<Ground>();
        // Steps of 25 up and 65 down, so that the two directions of a link can get different
        // answers.
        ground->floors = {{-1e6f, 300, 0}, {300, 700, 25}, {700, 1e6f, -40}};
        for (int i = 0; i < c.pillars; ++i)
            ground->pillars.push_back({place(random), place(random), 5});
        std::vector<Vector3> points;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x) {
                const float px = float(x) * 100 + jitter(random);
                // The heights repeat the borders of the floors above, half open in the same way,
                // so that a node at x = 300 stands on the floor at 25. Both places have to change
                // together.
                points.push_back({px, float(y) * 100 + jitter(random), px < 300 ? 0.0f : px < 700 ? 25.0f : -40.0f});
            }
        const std::string settings = "g:set_autolink(" + std::to_string(c.radius) + ", " + std::to_string(c.limit) + ")";
        fresh();
        run(settings);
        // add_static queues the points, and the build links them in its own way.
        for (const Vector3 &p : points)
            graph->add_static(p);
        built_log();
        const auto fast = links_of(*graph);

        // The same points enter a second graph through add_node, so the build supplies the lookup
        // grid and plain_autolink makes the links. It runs in index order, since the links of
        // earlier nodes affect later ones.
        fresh();
        run(settings);
        for (const Vector3 &p : points)
            graph->add_node(NavGraph::STATIC, p);
        built_log();
        for (int32_t i = 0; i < int32_t(points.size()); ++i)
            plain_autolink(*graph, i, c.radius, c.limit);
        EXPECT_EQ(fast, links_of(*graph));
        size_t links = 0;
        for (const auto &node : fast)
            links += node.size();
        // Two graphs without links would also compare equal. Both copies of a link are counted
        // here.
        EXPECT_GT(links, points.size()) << "the case should link something";
    }
}

// ---- islands

TEST_F(NavGraphSearches, IslandsJoinOverTheHigherEndsCopyOfALink)
{
    // Higher means the end with the larger index, here node 1. set_direction(0, 1) blocks its copy
    // and the pair stays apart; set_direction(1, 0) blocks node 0's copy and the pair still joins.
    // The far third node shows which number comes next.
    const struct {
        const char *name;
        bool block_higher;
        std::vector<int32_t> islands;
    } cases[] = {
        {"blocked at the higher end: apart", true, {1, 2, 3}},
        {"blocked at the lower end: joined", false, {1, 1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        node(0, 0);
        node(100, 0);
        node(5000, 0);
        graph->link_nodes(0, 1);
        if (c.block_higher)
            graph->set_direction(0, 1);
        else
            graph->set_direction(1, 0);
        graph->mark_islands();
        EXPECT_EQ((std::vector<int32_t>{graph->nodes()[0].island, graph->nodes()[1].island, graph->nodes()[2].island}),
                  c.islands);
    }

    // Merged parts keep the smallest number, the others keep theirs: gaps.
    fresh();
    for (int i = 0; i < 4; ++i)
        node(float(i) * 100, 0);
    // Nodes 0 and 1 first get islands 1 and 2. Node 2 then ties them together under 1, and node 3
    // gets 3, so 2 is left unused.
    graph->link_nodes(2, 0);
    graph->link_nodes(2, 1);
    graph->mark_islands();
    EXPECT_EQ((std::vector<int32_t>{graph->nodes()[0].island, graph->nodes()[1].island, graph->nodes()[2].island,
                                    graph->nodes()[3].island}),
              (std::vector<int32_t>{1, 1, 1, 3}));
}

TEST_F(NavGraphSearches, NodesAddedAfterTheBuildMatchAnyIsland)
{
    grid(3, 3, 100);
    built_log();
    // Added after the build, the node has island -1, which must not count as a different island: a
    // way over its link is found in both directions.
    const int32_t late = node(300, 0);
    EXPECT_EQ(graph->nodes()[size_t(late)].island, -1);
    graph->link_nodes(late, at(200, 0));
    EXPECT_TRUE(graph->astar(late, at(0, 200), {}, {}));
    EXPECT_TRUE(graph->astar(at(0, 200), late, {}, {}));
    // A position without a node also answers -1, as a number and not as nil.
    EXPECT_EQ(run("local i = g:island(Vector3(5, 5, 5)) return type(i) .. ' ' .. i"), "number -1");
    EXPECT_EQ(run("return g:island(Vector3(100, 100, 0))"), "1");
}

// ---- the search

// A short way a-b-c and a long one a-d-e-f-c, 100 apart.
class NavGraphRoutes : public NavGraphSearches {
protected:
    void SetUp() override
    {
        NavGraphSearches::SetUp();
        routes();
    }
    // Indices are fixed by the order of the declarators: a to f are 0 to 5, and the setups below
    // use these numbers. The short way costs 200 and the long one 400, so the long one appears
    // when the short one is closed.
    void routes()
    {
        fresh();
        const int32_t a = node(0, 0), b = node(100, 0), c = node(200, 0), d = node(0, 100), e = node(100, 100),
                      f = node(200, 100);
        for (const auto &[x, y] : {std::pair{a, b}, {b, c}, {a, d}, {d, e}, {e, f}, {f, c}})
            graph->link_nodes(x, y);
    }
    // The blocking text is pasted in behind the two positions as further Lua arguments, so it has
    // to start with a comma.
    std::string search(const std::string &blocking = "")
    {
        return run("return points(g:search(Vector3(0, 0, 0), Vector3(200, 0, 0)" + blocking + "))");
    }
};

// A path is the given start, the nodes and the given goal. Both ends lie exactly on nodes here and
// so appear twice: 3 nodes make 5 points, and the 5 nodes of the long way make 7.
constexpr const char SHORT_WAY[] = "5: 0 0 0, 0 0 0, 100 0 0, 200 0 0, 200 0 0";
constexpr const char LONG_WAY[] = "7: 0 0 0, 0 0 0, 0 100 0, 100 100 0, 200 100 0, 200 0 0, 200 0 0";

TEST_F(NavGraphRoutes, SearchesTakeOnlyFreeLinksAndHonourTheirBlocking)
{
    // The setups change links by index, while the blocking goes into the query itself. The sphere
    // beside the link is 20 away from it with a radius of 10, so it closes nothing.
    const struct {
        const char *name;
        std::function<void(NavGraph &)> setup;
        std::string blocking;
        const char *path;
    } cases[] = {
        {"the short way", nullptr, "", SHORT_WAY},
        {"one way in the wrong direction", [](NavGraph &g) { g.set_direction(1, 0); }, "", LONG_WAY},
        {"one way in the right direction", [](NavGraph &g) { g.set_direction(0, 1); }, "", SHORT_WAY},
        {"temporarily disabled",
         [](NavGraph &g) { g.disable_temporary({0, 0, 0}, {100, 0, 0}, 100); }, "", LONG_WAY},
        {"blocked by an obstacle", [](NavGraph &g) { g.set_link_flags(1, 2, NavGraph::OBSTACLE_BLOCKED); }, "",
         LONG_WAY},
        {"a sphere on the link's middle", nullptr, ", 'sphere', Vector3(50, 0, 0), 10", LONG_WAY},
        {"a sphere beside the link", nullptr, ", 'sphere', Vector3(50, 20, 0), 10", SHORT_WAY},
        {"the table form", nullptr, ", {{Vector3(150, 0, 0), 10}}", LONG_WAY},
        {"the table form's positions", nullptr, ", {}, {Vector3(100, 0, 0)}", LONG_WAY},
        {"an excluded node", nullptr, ", Vector3(100, 0, 0)", LONG_WAY},
        {"an excluded position without a node", nullptr, ", Vector3(130, 0, 0)", SHORT_WAY},
        {"unknown blocking arguments are skipped", nullptr, ", 7, 'x', true", SHORT_WAY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, since flags set by one setup would otherwise stay for the next.
        routes();
        if (c.setup)
            c.setup(*graph);
        EXPECT_EQ(search(c.blocking), c.path);
    }
    // The blocked search comes first on purpose: the plain one after it runs on the same graph and
    // would show anything the sphere left behind.
    EXPECT_EQ(search(", 'sphere', Vector3(50, 0, 0), 10"), LONG_WAY);
    EXPECT_EQ(search(), SHORT_WAY) << "a blocking sphere holds for its query only";

    // From inside a sphere only the candidates' own places count: the
    // nearest node outside it, and no way through its nodes.
    EXPECT_EQ(run("return points(g:search(Vector3(-30, 0, 0), Vector3(200, 0, 0), 'sphere', Vector3(-30, 0, 0), 50))"),
              "6: -30 0 0, 0 100 0, 100 100 0, 200 100 0, 200 0 0, 200 0 0");
}

TEST_F(NavGraphSearches, SearchesAttachTheirEndsOrAnswerNothing)
{
    // Two separate grids; the build after them numbers them as different islands, which the last
    // case needs.
    grid(5, 5, 100);
    grid(5, 5, 100, {3000, 0, 0});
    built_log();
    // The goal at y = 2100 is 1700 from the nearest node at (0, 400), just out of reach of an end
    // point.
    const struct {
        const char *name;
        const char *code;
        const char *path;
    } cases[] = {
        {"both ends on one node", "g:search(Vector3(100, 100, 0), Vector3(100, 100, 0))",
         "3: 100 100 0, 100 100 0, 100 100 0"},
        {"ends attach to their nearest nodes", "g:search(Vector3(-30, 0, 0), Vector3(410, 0, 0))",
         "7: -30 0 0, 0 0 0, 100 0 0, 200 0 0, 300 0 0, 400 0 0, 410 0 0"},
        {"nothing within 1600 of an end", "g:search(Vector3(0, 0, 0), Vector3(0, 2100, 0))", "0: "},
        {"ends on different islands", "g:search(Vector3(0, 0, 0), Vector3(3000, 0, 0))", "0: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(std::string("return points(") + c.code + ")"), c.path);
    }
    // Different islands are recognised before a search starts, so the counter, which goes up with
    // each run, stays where it is.
    const int32_t before = graph->search_counter();
    run("g:search(Vector3(0, 0, 0), Vector3(3000, 0, 0))");
    EXPECT_EQ(graph->search_counter(), before) << "islands apart: no run, no retry";
}

TEST_F(NavGraphSearches, AGoalBeyondThePopCapIsFoundByTheRetry)
{
    // A way whose steps turn 60 degrees off the goal, so the weighted
    // estimate grows along it, and behind the start 200 dead ends whose
    // estimates stay below it: weight 1.4 spends its 150 pops on them,
    // weight 100 follows the way.
    const int32_t start = node(0, 0);
    int32_t previous = start;
    for (int k = 1; k <= 80; ++k) {
        const int32_t next = node(float(k) * 50, (k % 2) * 86.6f);
        graph->link_nodes(previous, next);
        previous = next;
    }
    const int32_t goal = previous;
    for (int branch = 0; branch < 10; ++branch) {
        // Angles from 1.8 to 4.23 radians, about 103 to 242 degrees, so that all ten branches lead
        // away from the goal.
        const float angle = 1.8f + 0.27f * float(branch);
        int32_t from = start;
        for (int j = 1; j <= 20; ++j) {
            const int32_t bait = node(std::cos(angle) * 10 * float(j), std::sin(angle) * 10 * float(j));
            graph->link_nodes(from, bait);
            from = bait;
        }
    }
    EXPECT_FALSE(graph->astar(start, goal, {}, {}, NavGraph::SEARCH_WEIGHT));
    EXPECT_TRUE(graph->astar(start, goal, {}, {}, NavGraph::RETRY_WEIGHT));
    // The script search goes on to the retry by itself: 81 nodes from start to goal and the two
    // given positions make 83.
    EXPECT_EQ(run("return #g:search(Vector3(0, 0, 0), Vector3(4000, 0, 0))"), "83");
    // With room for 1000 pops the lower weight gets there too, since the graph has 281 nodes in
    // all. It was the cap that stopped it, not the graph.
    run("g:set_max_search_nodes(1000)");
    EXPECT_TRUE(graph->astar(start, goal, {}, {}, NavGraph::SEARCH_WEIGHT));
}

TEST_F(NavGraphSearches, EndPointsComeFromGrowingRings)
{
    // The outer bound is exclusive: a node at 1599 is found, one at exactly 1600 is not.
    const struct {
        float distance;
        bool found;
    } cases[] = {{399, true}, {400, true}, {1599, true}, {1600, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.distance);
        fresh();
        // Five nodes in a row, so that the nearest one has the four others in reach that an end
        // point needs.
        grid(5, 1, 100, {c.distance, 0, 0});
        const int32_t n = graph->closest_node({0, 0, 0}, true, {}, {}, 1600, nullptr);
        EXPECT_EQ(n, c.found ? 0 : -1);
    }
    // A node without four others in reach is no end point, even exactly hit.
    fresh();
    grid(4, 1, 100);
    EXPECT_EQ(graph->closest_node({0, 0, 0}, false, {}, {}, 1600, nullptr), -1);
    // The fifth node is four links away from node 0 and still counts, so reach runs along the
    // links and is not limited to direct neighbours.
    node(400, 0);
    graph->link_nodes(3, 4);
    EXPECT_EQ(graph->closest_node({0, 0, 0}, false, {}, {}, 1600, nullptr), 0);
    EXPECT_EQ(graph->closest_node({0, 0, 0}, false, {0}, {}, 1600, nullptr), 1) << "excluded";
}

TEST_F(NavGraphSearches, TheSearchCounterStartsAgainBeforeItWraps)
{
    grid(3, 3, 100);
    // The next run takes the counter to INT32_MAX. Adding one more would overflow a signed
    // integer, so the run after it has to start again at 1.
    graph->set_search_counter(INT32_MAX - 1);
    EXPECT_TRUE(graph->astar(0, 8, {}, {}));
    EXPECT_EQ(graph->search_counter(), INT32_MAX);
    EXPECT_TRUE(graph->astar(8, 0, {}, {}));
    EXPECT_EQ(graph->search_counter(), 1);
    // Stamps of earlier runs are cleared at the restart. One left at a high number could be
    // mistaken for a current one when the counter gets there again.
    for (const NavGraph::Node &n : graph->nodes())
        EXPECT_LE(n.search_stamp, 1);
    EXPECT_TRUE(graph->astar(0, 8, {}, {}));
}

TEST_F(NavGraphSearches, QueriesTakeAndAnswerWorldPositionsThroughTheReferenceObject)
{
    grid(5, 5, 100);
    built_log();
    vko::Object3D reference;
    vko::Matrix4 m;
    // The nodes keep their local places from 0 to 400; seen from the world they lie at 1000 to
    // 1400.
    m.set_translation({1000, 0, 0});
    reference.set_local_matrix(m);
    reference.update_world_transform();
    graph->set_reference_object(&reference);
    // The first point of a path is the position as given, 970, and the node after it is local 0
    // turned into 1000. The last case works in local positions and switches the mode back, because
    // all cases share one graph.
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"local p = g:search(Vector3(970, 0, 0), Vector3(1400, 0, 0)) return near(p[1]) .. ' / ' .. near(p[2]) .. "
         "' / ' .. near(p[#p - 1])",
         "970.0000 0.0000 0.0000 / 1000.0000 0.0000 0.0000 / 1400.0000 0.0000 0.0000"},
        {"return near(g:find_close(Vector3(1130, 10, 0), false))", "1100.0000 0.0000 0.0000"},
        {"return near(g:find_sphere(Vector3(1000, 0, 0), 50)[1])", "1000.0000 0.0000 0.0000"},
        {"return near(g:manual_nodes()[2])", "1100.0000 0.0000 0.0000"},
        {"g:set_local_mode(true) local p = g:search(Vector3(0, 0, 0), Vector3(400, 0, 0)) "
         "g:set_local_mode(false) return near(p[2]) .. ' / ' .. near(p[#p - 1])",
         "0.0000 0.0000 0.0000 / 400.0000 0.0000 0.0000"},
    };
    for (const auto &[code, answer] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(code), answer);
    }
    // The reference object is a local and dies at the end of the test, before TearDown drops the
    // graph, so it is detached first.
    graph->set_reference_object(nullptr);
}

// ---- costs against Dijkstra's

TEST_F(NavGraphSearches, CostsAreDijkstrasWithWeightOneAndWithinTheWeightWithIt)
{
    // The tool's output is read line by line, the first word giving the kind: graph with a name, n
    // with a position, l and o with the two ends of a two-way or one-way link, q with start, goal
    // and expected cost, and end.
    std::istringstream lines(vko::testing::reference_tool_output("navgraph_reference.py", {"113"}));
    std::string name;
    int graphs = 0, searches = 0, unreachable = 0, worse = 0;
    std::vector<int32_t> index;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "graph") {
            // The rest of the line is the name, so it may contain spaces.
            std::getline(in >> std::ws, name);
            fresh();
            // High enough that the cap does not end a search, so a failure means that there is no
            // way.
            graph->set_max_search_nodes(1000000);
        } else if (kind == "n") {
            Vector3 p;
            in >> p.x >> p.y >> p.z;
            // Nodes get their indices by their order in the output, and the later l, o and q lines
            // refer to these.
            graph->add_node(NavGraph::MANUAL, p);
        } else if (kind == "l" || kind == "o") {
            int32_t a = 0, b = 0;
            in >> a >> b;
            graph->link_nodes(a, b);
            if (kind == "o")
                graph->set_direction(a, b); // b to a blocked
        } else if (kind == "q") {
            int32_t s = 0, t = 0;
            double expected = 0;
            in >> s >> t >> expected;
            SCOPED_TRACE(name + ": " + line);
            ++searches;
            // A negative cost is the tool's mark for a goal that cannot be reached.
            if (expected < 0) {
                ++unreachable;
                EXPECT_FALSE(graph->astar(s, t, {}, {}, 1.0f));
                continue;
            }
            ASSERT_TRUE(graph->astar(s, t, {}, {}, 1.0f));
            // Relative and absolute tolerance together: for a cost of 2000 the result may be off
            // by 0.21. The cost is read before the next search, which writes to the same nodes.
            EXPECT_NEAR(graph->nodes()[size_t(t)].cost, expected, 1e-4 * expected + 1e-2);
            ASSERT_TRUE(graph->astar(s, t, {}, {}, NavGraph::SEARCH_WEIGHT));
            const double weighted = graph->nodes()[size_t(t)].cost;
            // A search whose estimate is multiplied by 1.4 may return a longer way, but not one
            // longer than 1.4 times the shortest.
            EXPECT_LE(weighted, 1.4 * expected + 1e-2);
            worse += weighted > expected + 1e-2 ? 1 : 0;
        } else if (kind == "end") {
            ++graphs;
        }
    }
    // With empty output no query would run and nothing could fail, so the test asks for a minimum
    // of graphs and searches.
    EXPECT_GE(graphs, 4);
    EXPECT_GE(searches, 200);
    EXPECT_GT(unreachable, 0);
    EXPECT_GT(worse, 0) << "the weight should cost something somewhere";
}

// ---- proximity queries

TEST_F(NavGraphSearches, FindCloseTakesAFilterARadiusAndBlocking)
{
    grid(5, 5, 100);
    built_log();
    // The function may stand in place of an optional argument or after a nil. In the last case the
    // position is exactly a node, and that node is the answer although the filter refuses
    // everything.
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"near(g:find_close(Vector3(130, 10, 0), true))", "100.0000 0.0000 0.0000"},
        {"g:find_close(Vector3(130, 10, 0), true, nil, function() return false end)", "nil"},
        {"near(g:find_close(Vector3(130, 10, 0), true, nil, function(c, p) return c.x > 250 end))",
         "300.0000 0.0000 0.0000"},
        {"near(g:find_close(Vector3(130, 10, 0), true, function(c, p) return c.y > 150 end))",
         "100.0000 200.0000 0.0000"},
        {"g:find_close(Vector3(-700, 0, 0), false, 'radius', 600)", "nil"},
        {"near(g:find_close(Vector3(-700, 0, 0), false, 'radius', 800))", "0.0000 0.0000 0.0000"},
        {"near(g:find_close(Vector3(130, 10, 0), false, Vector3(100, 0, 0)))", "200.0000 0.0000 0.0000"},
        {"near(g:find_close(Vector3(130, 10, 0), false, 'sphere', Vector3(100, 0, 0), 5))", "200.0000 0.0000 0.0000"},
        {"near(g:find_close(Vector3(100, 0, 0), false, function() return false end))", "100.0000 0.0000 0.0000"},
    };
    for (const auto &[code, answer] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(std::string("return tostring(") + code + ")"), answer);
    }

    // The filter is asked nearest first, with the candidate and the point.
    EXPECT_EQ(run("local asked = {} "
                  "g:find_close(Vector3(130, 10, 0), false, nil, function(c, p) "
                  "  asked[#asked + 1] = c.x .. ',' .. c.y .. '@' .. p.x return #asked == 3 end) "
                  "return table.concat(asked, ' ')"),
              "100,0@130 200,0@130 100,100@130");

    // The point at 250 is 50 from both neighbours. The pillar at 215 stands on the way to 200 and
    // well clear of the way to 300, so the clearance test alone decides between them.
    ground->pillars = {{215, 0, 1}};
    EXPECT_EQ(run("return near(g:find_close(Vector3(250, 0, 0), true))"), "300.0000 0.0000 0.0000")
        << "the clearance box to the point is blocked";
    EXPECT_EQ(run("return near(g:find_close(Vector3(250, 0, 0), false))"), "200.0000 0.0000 0.0000")
        << "of equal distances the lower index";
}

TEST_F(NavGraphSearches, AFilterStartingAQueryIsAScriptErrorAndTheNextQueryWorks)
{
    grid(5, 5, 100);
    // The methods that count as graph queries. Each is tried from inside a filter, followed by an
    // ordinary query, which shows that the error does not leave the graph locked.
    for (const char *query : {"g:search(p, p)", "g:find_close(p, false)", "g:find_sphere(p, 100)",
                              "g:find_cylinder(p, 100, 10)"}) {
        SCOPED_TRACE(query);
        EXPECT_THAT(error_of(std::string("g:find_close(Vector3(130, 0, 0), false, function(p) ") + query + " end)"),
                    testing::HasSubstr("[NavGraph] A find_close filter cannot run graph queries"));
        EXPECT_EQ(run("return near(g:find_close(Vector3(130, 0, 0), false))"), "100.0000 0.0000 0.0000");
    }
    EXPECT_EQ(run("return near(g:find_close(Vector3(130, 0, 0), false, function(p) return g:connected(p) end))"),
              "100.0000 0.0000 0.0000")
        << "reading the graph is allowed";
    // An error raised by the filter itself reaches the caller with its own text.
    EXPECT_THAT(error_of("g:find_close(Vector3(130, 0, 0), false, function() error('mine') end)"),
                testing::HasSubstr("mine"));
    EXPECT_EQ(run("return #g:search(Vector3(0, 0, 0), Vector3(400, 0, 0))"), "7");
}

TEST_F(NavGraphSearches, SphereAndCylinderOrderByDistanceWithinTheirBounds)
{
    // Chosen around the bounds: (100, 0, 0) lies exactly on the radius, (0, 0, -1) just below the
    // centre and (30, 0, 80) exactly at the cylinder's top.
    for (const Vector3 &p : {Vector3(90, 0, 0), Vector3(10, 0, 0), Vector3(100, 0, 0), Vector3(0, 50, 0),
                             Vector3(0, 0, 60), Vector3(0, 0, -1), Vector3(30, 0, 80)})
        graph->add_node(NavGraph::MANUAL, p);
    built_log();
    // The radius is exclusive, so the node at 100 is missing. (30, 0, 80) is 85.4 away and comes
    // before the one at 90.
    EXPECT_EQ(run("return points(g:find_sphere(Vector3(0, 0, 0), 100))"),
              "6: 0 0 -1, 10 0 0, 0 50 0, 0 0 60, 30 0 80, 90 0 0");
    // The cylinder stands on its centre and reaches up: z -1 is outside, z 80 still inside. The
    // order goes by the full distance, or (0, 0, 60) would come first.
    EXPECT_EQ(run("return points(g:find_cylinder(Vector3(0, 0, 0), 100, 80))"),
              "5: 10 0 0, 0 50 0, 0 0 60, 30 0 80, 90 0 0");
    EXPECT_EQ(run("return points(g:find_sphere(Vector3(5000, 0, 0), 100))"), "0: ");
}

TEST_F(NavGraphSearches, NodeQueriesAnswerByExactPosition)
{
    grid(2, 2, 100);
    graph->add_node(NavGraph::STATIC, {500, 500, 0});
    // Blocks node 1's copy towards node 0, which neighbors still lists. Three others in reach are
    // one too few for connected.
    graph->set_direction(0, 1);
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"points(g:neighbors(Vector3(0, 0, 0)))", "3: 100 0 0, 0 100 0, 100 100 0"},
        {"points(g:neighbors(Vector3(100, 0, 0)))", "3: 0 0 0, 100 100 0, 0 100 0"}, // flags ignored
        {"points(g:neighbors(Vector3(1, 0, 0)))", "0: "},
        {"points(g:manual_nodes())", "4: 0 0 0, 100 0 0, 0 100 0, 100 100 0"},
        {"tostring(g:enabled(Vector3(500, 500, 0)))", "true"},
        {"tostring(g:enabled(Vector3(500, 501, 0)))", "false"},
        {"tostring(g:connected(Vector3(0, 0, 0)))", "false"},
    };
    for (const auto &[code, answer] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(std::string("return ") + code), answer);
    }
    // Four others in reach over free links.
    node(200, 0);
    // Node 5 is reached from node 0 through node 1 and becomes the fourth.
    graph->link_nodes(1, 5);
    EXPECT_EQ(run("return tostring(g:connected(Vector3(0, 0, 0)))"), "true");
    // set_link_flags changes the copy at one end, so closing the link both ways takes two calls.
    graph->set_link_flags(1, 5, NavGraph::TEMPORARILY_DISABLED);
    graph->set_link_flags(5, 1, NavGraph::TEMPORARILY_DISABLED);
    EXPECT_EQ(run("return tostring(g:connected(Vector3(0, 0, 0)))"), "false");
}

TEST_F(NavGraphSearches, ValidatePathChecksEveryPairBetweenItsBounds)
{
    // The path has seven points: the free start, the five nodes and the free goal.
    grid(5, 1, 100);
    built_log();
    run("path = g:search(Vector3(-30, 0, 0), Vector3(430, 0, 0))");
    ASSERT_EQ(run("return #path"), "7");
    // The second bound is one past the last point checked, so 3 and 4 leave a single point and no
    // pair, while 8 takes in the goal at 7. Without bounds the two free ends are left out, and the
    // path as returned by search is valid.
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"g:validate_path(path)", "true"},
        {"g:validate_path(path, 1)", "false"},        // the free start point is no node
        {"g:validate_path(path, 2, 8)", "false"},     // nor the goal point
        {"g:validate_path(path, 3, 4)", "true"},      // no pair
        {"g:validate_path({})", "true"},
        {"g:validate_path(path, 2, nil)", "true"},
        {"g:validate_path({Vector3(0, 0, 0), Vector3(200, 0, 0)}, 1, 3)", "false"}, // not linked
        {"g:validate_path({Vector3(0, 0, 0), 'x'}, 1, 3)", "false"},
        {"g:validate_path(path, -2000000000)", "false"},
    };
    for (const auto &[code, answer] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(std::string("return tostring(") + code + ")"), answer);
    }
    // Opens 300 to 200 and so blocks the direction in which the path goes.
    run("g:set_one_way(Vector3(300, 0, 0), Vector3(200, 0, 0))");
    EXPECT_EQ(run("return tostring(g:validate_path(path))"), "false") << "200 to 300 is now blocked";
    // The first call opens the path's direction again, so the next false comes from the disabled
    // link between 300 and 400 alone.
    run("g:set_one_way(Vector3(200, 0, 0), Vector3(300, 0, 0)) g:disable_temporary(Vector3(300, 0, 0), "
        "Vector3(400, 0, 0), 10)");
    EXPECT_EQ(run("return tostring(g:validate_path(path))"), "false");
    EXPECT_THAT(error_of("g:validate_path(5)"), testing::HasSubstr("not a table"));
    // A wrong point makes validate_path answer false, but drawing raises an error that names the
    // point's Lua index.
    EXPECT_THAT(error_of("g:debug_draw_path({Vector3(0, 0, 0), 'x'})"),
                testing::HasSubstr("[NavGraph] Path point 2 is \"x\", not a Vector3"));
    EXPECT_EQ(run("g:debug_draw_path(path) g:debug_draw_path(path, 2, 4) return 'drawn'"), "drawn");
}

// ---- the end points on Bullet

using NavGraphSearchesOnTheLevel = vko::testing::NavGraphLevel;

TEST_F(NavGraphSearchesOnTheLevel, FindCloseIgnoresTheUnitItIsGivenForItsCallOnly)
{
    // The crate stands between the point at x = 180 and the column at x = 0. It also has to cover
    // the slanted ways to (0, 100) and (0, -100): at 206 they are shorter than the 220 to x = 400,
    // and they pass x = 100 at y of about 44 to either side.
    box("crate", {100, 0, 100}, {20, 60, 100});
    for (int y = 0; y < 5; ++y) // a column of nodes on each side of the crate
        for (const float x : {0.0f, 400.0f})
            run("g:add_static(Vector3(" + std::to_string(x) + ", " + std::to_string(y * 100 - 200) + ", 0))");
    graph->build_static();
    // Without the clearance test the nearer node at 0 wins, and ignoring the crate gives the same
    // answer with it. Ignoring the floor changes nothing, because the crate still blocks.
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"near(g:find_close(Vector3(180, 0, 0), true))", "400.0000 0.0000 0.0000"},
        {"near(g:find_close(Vector3(180, 0, 0), false))", "0.0000 0.0000 0.0000"},
        {"near(g:find_close(Vector3(180, 0, 0), true, crate))", "0.0000 0.0000 0.0000"},
        {"near(g:find_close(Vector3(180, 0, 0), true, floor))", "400.0000 0.0000 0.0000"},
    };
    for (const auto &[code, answer] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(std::string("return ") + code), answer);
        // The ignored unit is stored on the graph during the call and has to be gone afterwards,
        // or later queries would look through it.
        EXPECT_EQ(graph->ignore_object().get(), nullptr);
    }
    EXPECT_THAT(error_of("g:find_close(Vector3(180, 0, 0), true, crate, function() error('no') end)"),
                testing::HasSubstr("no"));
    EXPECT_EQ(graph->ignore_object().get(), nullptr) << "set back on an error too";
    // After the failed call the crate blocks again, so nothing of the ignored unit remained.
    EXPECT_EQ(run("return near(g:find_close(Vector3(180, 0, 0), true))"), "400.0000 0.0000 0.0000");
}

} // namespace
