// Navigation graphs without the physics: node storage (slots, the position
// index, the lookup grid, compaction), frames of a reference object, editing
// by position, temporary disabling on the game clock, and the clearance,
// walk and slam tests asked of a fake ground of flat floors.

#include "navigation/navgraph.h"

#include "physics/physics.h"
#include "physics/physicssettings.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/navgraphlevel.h"
#include "tests/support/navgraphprobe.h"
#include "tests/support/queryscene.h"
#include "tests/support/unitworld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using vko::NavGraph;
using vko::NavGraphProbe;
using vko::Vector3;
using vko::testing::ChannelCapture;

// Floors along x, each over every y; vertical casts meet the highest floor
// between their ends. Every cast and box asked about is recorded.
class FakeGround : public vko::NavigationWorld {
public:
    // A floor covers x from x0 up to but not including x1, so two floors that share an edge never
    // both answer: with {-1000, 100} and {100, 1000}, a cast at x = 100 meets the second one.
    struct Floor {
        Floor(float from, float to, float height, float nz = 1.0f, std::optional<float> own_cos = std::nullopt)
            : x0(from), x1(to), z(height), normal_z(nz), walk_cos(own_cos)
        {
        }
        float x0, x1, z;
        // The z part of the unit normal. 1 is level ground, and a smaller value tilts the surface
        // towards x without changing its flat height.
        float normal_z;
        // A walk limit that belongs to this floor. Left empty, the hit carries none and the graph
        // judges the slope by its own limit.
        std::optional<float> walk_cos;
    };
    // What one cast was asked for, kept so that tests can check spacing, lift, radius and label
    // afterwards. The label is held as a string, so comparing it compares the text.
    struct Cast {
        std::string label;
        Vector3 from, to;
        float radius;
        vko::NavigationQuery query;
    };

    // No test hands the ground to a graph, so publishing it is what lets the graph's queries
    // arrive here.
    FakeGround() { publish_instance(); }

    // The ground knows no units. These three answers stand for "no such unit", and push_unit still
    // leaves one value on the Lua stack, as a push must.
    vko::WeakPointer<vko::Unit> weak_unit(lua_State *, int) override { return {}; }
    void push_unit(lua_State *L, const vko::WeakPointer<vko::Unit> &) override { lua_pushnil(L); }
    std::optional<Vector3> unit_translation(const vko::WeakPointer<vko::Unit> &) override { return std::nullopt; }

    // Answers vertical casts only: x is taken from the start point, and y is not looked at. A
    // floor counts when its height plus the radius lies between the two ends, both included. With
    // radius 10, a cast from z = 50 down to -300 meets a floor at 40 but passes one at 41, because
    // the sphere would already start inside it.
    vko::NavigationHit line_cast(const vko::NavigationQuery &query, const Vector3 &from, const Vector3 &to,
                                 float radius) override
    {
        casts.push_back({query.label, from, to, radius, query});
        const Floor *best = nullptr;
        // The highest floor wins, as it would for a ray coming from above. Of two floors at one
        // height the earlier in the list is kept, since the comparison is strict.
        for (const Floor &f : floors)
            if (from.x >= f.x0 && from.x < f.x1 && f.z + radius <= from.z && f.z + radius >= to.z &&
                (best == nullptr || f.z > best->z))
                best = &f;
        vko::NavigationHit hit;
        if (best == nullptr)
            return hit;
        hit.hit = true;
        hit.position = {from.x, from.y, best->z + radius}; // a sphere rests its radius above the floor
        // The x part is filled in so that the normal keeps length 1: normal_z = 0.3 gives x =
        // sqrt(1 - 0.09), about 0.954, and a level floor gives exactly (0, 0, 1).
        hit.normal = {std::sqrt(1.0f - best->normal_z * best->normal_z), 0.0f, best->normal_z};
        hit.walk_cos = best->walk_cos;
        return hit;
    }
    // Each cast of a run is recorded as a single one.
    std::unique_ptr<vko::NavigationLineCasts> line_casts(const vko::NavigationQuery &query, float radius) override
    {
        // Counted apart from the casts, so that a test can tell one run of 82 casts from 82
        // separate requests.
        ++runs;
        return NavigationWorld::line_casts(query, radius);
    }
    bool box_overlaps(const vko::NavigationQuery &query, const vko::NavigationBox &box) override
    {
        // The two lists grow together, so an index means the same request in both. The answer does
        // not depend on the box: a test sets blocked to choose it.
        box_labels.push_back(query.label);
        boxes.push_back(box);
        return blocked;
    }

    std::vector<Floor> floors;
    std::vector<Cast> casts;
    int runs = 0;
    std::vector<std::string> box_labels;
    std::vector<vko::NavigationBox> boxes;
    bool blocked = false;
};

class NavGraphs : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<NavGraph>::record_class();
        vko::ScriptReference<vko::Object3D>::record_class();
        MathScriptTest::SetUp();
        vko::reset_mask_groups_for_tests();
        // The settings must exist before the graph, whose default ray type is the first type they
        // name. TearDown lets the graph go first for the same reason.
        settings = std::make_unique<vko::PhysicsSettings>();
        graph = std::make_unique<NavGraph>();
        // Scripts in these tests reach the graph through the global g. A test that replaces the
        // graph and still runs scripts has to push the new one again.
        graph->push(state());
        lua_setglobal(state(), "g");
    }
    void TearDown() override
    {
        graph.reset();
        host.reset();
        settings.reset();
    }

    // Game-clock seconds; the clock is the process's, so tests move it on.
    static void advance(float seconds) { vko::TimerManager::instance()->game().update(seconds); }
    // Formats a vector with the engine's own operator, so that expected log lines are built in the
    // same format as the logged ones.
    static std::string text(const Vector3 &v)
    {
        std::ostringstream out;
        out << v;
        return out.str();
    }
    // The values stored in the lookup cell that covers a position, in stored order. Tests compare
    // the order too. The positions (10, 20), (30, 0) and (50, 5) used below share one cell, so
    // each of them lists the nodes of all three.
    std::vector<int32_t> cell_values(const Vector3 &at)
    {
        std::vector<int32_t> values;
        for (const vko::Grid2D::Item &item : graph->lookup().cell_of(at).items)
            values.push_back(item.value);
        return values;
    }

    std::unique_ptr<vko::PhysicsSettings> settings;
    std::unique_ptr<NavGraph> graph;
};

TEST_F(NavGraphs, AFreshGraphHoldsTheDefaults)
{
    // The probe refers to the graph and reads it at each call, so one probe made early also shows
    // values set later.
    const NavGraphProbe p{*graph};
    const struct {
        const char *name;
        // Floats and counts are both widened to double, which is exact, so 0.8f still equals 0.8f
        // and one table can hold them all.
        double value, expected;
    } cases[] = {
        {"slam_up", p.slam_up(), 0},
        {"slam_down", p.slam_down(), 0},
        {"autolink_radius", p.autolink_radius(), 1600},
        {"autolink_max_alignment", p.autolink_max_alignment(), 0.8f},
        {"ray_height_low", p.ray_height_low(), 50},
        {"ray_height_high", p.ray_height_high(), 180},
        {"ray_count", double(p.ray_count()), 5},
        {"sphere_cast_radius", p.sphere_cast_radius(), 25},
        {"walk_step_up", p.walk_step_up(), 30},
        {"walk_max_drop", p.walk_max_drop(), 100},
        {"walk_step_length", p.walk_step_length(), 20},
        {"walk_radius", p.walk_radius(), 0},
        {"max_search_nodes", double(p.max_search_nodes()), 150},
        {"search_counter", double(p.search_counter()), 0},
        {"local_mode", double(p.local_mode_flag()), 0},
        {"ray types required", double(p.ray_types(0)), 1}, // "body" is the settings' first type
        {"ray types excluded", double(p.ray_types(1)), 0},
        {"min x", graph->min().x, 3.4028235e38f},
        {"max z", graph->max().z, -3.4028235e38f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value, c.expected);
    }
    EXPECT_EQ(p.slot_mask(), vko::SlotMask::all());
    EXPECT_EQ(p.slam_slot_mask(), vko::SlotMask::all());
    // The stored flag is 0, yet local mode holds: without a reference object the graph's frame and
    // the world are the same.
    EXPECT_TRUE(graph->local_mode());
    EXPECT_TRUE(graph->is_kind_of(0x582AB0AC));
    EXPECT_TRUE(graph->is_kind_of(vko::CanHaveWeakPointer::TYPE_ID));
    EXPECT_FALSE(graph->is_kind_of(vko::Object3D::TYPE_ID));
    EXPECT_EQ(run("return g:ray_type()"), "body");
}

TEST_F(NavGraphs, NodeStorageKeepsItsIndexMapGridAndFreeList)
{
    const Vector3 p{10, 20, 0}, q{30, 0, 0}, r{50, 5, 0};
    const struct {
        const char *name;
        // Each check gets a graph of its own, so slots start at 0 and may be written as plain
        // numbers.
        std::function<void(NavGraph &)> check;
    } cases[] = {
        {"two nodes at one position are both kept, the earlier found",
         [&](NavGraph &g) {
             const int32_t first = g.add_node(NavGraph::MANUAL, p);
             const int32_t second = g.add_node(NavGraph::STATIC, p);
             EXPECT_NE(first, second);
             EXPECT_EQ(g.node_map().count(p), 2u);
             // The position index holds both entries, and the lookup returns the earlier one until
             // that is erased. A position nobody holds gives -1.
             EXPECT_EQ(g.find_node(p), first);
             g.erase_node(first);
             EXPECT_EQ(g.find_node(p), second);
             EXPECT_EQ(g.find_node(q), -1);
         }},
        {"add_node after erase_node takes the last freed slot",
         [&](NavGraph &g) {
             for (int i = 0; i < 4; ++i)
                 g.add_node(NavGraph::MANUAL, Vector3(float(i), 0, 0));
             // Freed slots are reused last in, first out: slots 1 and 2 are freed in that order,
             // so the next node gets 2 and the one after it gets 1. The list stays at 4 entries.
             g.erase_node(1);
             g.erase_node(2);
             EXPECT_EQ(g.add_node(NavGraph::STATIC, r), 2);
             EXPECT_EQ(g.add_node(NavGraph::STATIC, q), 1);
             EXPECT_EQ(g.nodes().size(), 4u);
             // A reused slot must not show its former node: the type is the new one, the island is
             // unset and no links are left.
             EXPECT_EQ(g.nodes()[2].type, NavGraph::STATIC);
             EXPECT_EQ(g.nodes()[2].island, -1);
             EXPECT_EQ(g.nodes()[2].link_count, 0);
         }},
        {"erasing unlinks the neighbours and frees the slot",
         [&](NavGraph &g) {
             const int32_t a = g.add_node(NavGraph::MANUAL, p), b = g.add_node(NavGraph::MANUAL, q),
                           c = g.add_node(NavGraph::MANUAL, r);
             // b now holds links to a and c, in that order. Erasing a leaves a gap at index 0,
             // which the last link, c, fills, so indices into a node's links do not survive an
             // erase.
             g.link_nodes(a, b);
             g.link_nodes(c, b);
             g.erase_node(a);
             EXPECT_EQ(g.nodes()[size_t(b)].link_count, 1);
             EXPECT_EQ(g.nodes()[size_t(b)].links[0].target, c); // the last slot moved into the gap
             EXPECT_EQ(g.nodes()[size_t(a)].type, NavGraph::FREE);
             EXPECT_EQ(g.freelist(), std::vector<int32_t>{a});
             EXPECT_EQ(g.node_map().count(p), 0u);
             // The cell loses a's value and keeps the others in their order.
             EXPECT_TRUE(cell_values(p) == std::vector<int32_t>({b, c}));
         }},
        {"compress with free slots only at the end shortens the list",
         [&](NavGraph &g) {
             for (int i = 0; i < 4; ++i)
                 g.add_node(NavGraph::MANUAL, Vector3(float(i), 0, 0));
             g.link_nodes(0, 1);
             // The free list now holds 3 and 2, both at the end of the storage, so compress can
             // cut them off without moving a node, and slots 0 and 1 keep their numbers.
             g.erase_node(3);
             g.erase_node(2);
             g.compress();
             EXPECT_EQ(g.nodes().size(), 2u);
             EXPECT_TRUE(g.freelist().empty());
             EXPECT_TRUE(g.has_link(0, 1));
             EXPECT_EQ(g.find_node(Vector3(1, 0, 0)), 1);
         }},
        {"compress moves the last node into a middle slot and every reference follows",
         [&](NavGraph &g) {
             const int32_t a = g.add_node(NavGraph::MANUAL, p), hole = g.add_node(NavGraph::MANUAL, q),
                           last = g.add_node(NavGraph::STATIC, r);
             // Slots are a = 0, hole = 1, last = 2. From here the test makes one reference of each
             // kind to slot 2: a link, a one-way flag, a static waiting for links, an obstacle
             // corner and a temporary disable. Once slot 1 is erased, compress moves slot 2 there
             // and each of them has to be renamed or dropped.
             g.link_nodes(a, last);
             g.set_direction(a, last);
             g.statics_to_link().push_back(last);
             NavGraph::Obstacle obstacle;
             obstacle.corners[0] = last;
             obstacle.corners[1] = a;
             g.obstacles().insert({{nullptr, 7}, obstacle});
             g.disable_temporary(p, r, 100.0f);
             g.erase_node(hole);
             g.compress();
             ASSERT_EQ(g.nodes().size(), 2u);
             EXPECT_EQ(g.nodes()[size_t(hole)].position, r);
             EXPECT_EQ(g.nodes()[size_t(hole)].type, NavGraph::STATIC);
             EXPECT_EQ(g.find_node(r), hole);
             EXPECT_EQ(g.node_map().size(), 2u);
             EXPECT_EQ(g.link_flags(a, hole), NavGraph::TEMPORARILY_DISABLED);
             // set_direction(a, last) blocks the way back from last to a, so after the move the
             // flag sits on hole to a. The temporary flag is on both directions and stays set,
             // although the entry that would clear it is gone.
             EXPECT_EQ(g.link_flags(hole, a), NavGraph::ONE_WAY_BLOCKED | NavGraph::TEMPORARILY_DISABLED);
             EXPECT_TRUE(cell_values(r) == std::vector<int32_t>({a, hole}));
             EXPECT_EQ(g.obstacles().begin()->second.corners[0], hole);
             EXPECT_EQ(g.obstacles().begin()->second.corners[1], a);
             EXPECT_EQ(g.statics_to_link(), std::vector<int32_t>{hole});
             EXPECT_TRUE(g.temporary_disables().empty()); // pending re-enables are dropped
             EXPECT_TRUE(g.freelist().empty());
         }},
        {"swapping two used slots renames both, sharing a cell",
         [&](NavGraph &g) {
             const int32_t a = g.add_node(NavGraph::MANUAL, p), b = g.add_node(NavGraph::STATIC, q);
             const int32_t c = g.add_node(NavGraph::MANUAL, r);
             g.link_nodes(a, c);
             // Slots 0 and 1 change places while c stays at 2. The position index, c's link and
             // the shared cell all have to follow. In the cell a's entry becomes b and b's becomes
             // a, which gives b, a, c; renaming one after the other without care would turn both
             // into the same value.
             g.swap_nodes(a, b);
             EXPECT_EQ(g.find_node(p), b);
             EXPECT_EQ(g.find_node(q), a);
             EXPECT_TRUE(g.has_link(c, b));
             EXPECT_FALSE(g.has_link(c, a));
             EXPECT_TRUE(cell_values(p) == std::vector<int32_t>({b, a, c}));
         }},
        {"erase_node drops the slot from the statics waiting for links",
         [&](NavGraph &g) {
             const int32_t a = g.add_node(NavGraph::STATIC, p), b = g.add_node(NavGraph::STATIC, q);
             // Both statics are queued by hand. A freed slot left in this list could later be
             // reused and linked as if it were the old node.
             g.statics_to_link() = {a, b};
             g.erase_node(a);
             EXPECT_EQ(g.statics_to_link(), std::vector<int32_t>{b});
         }},
        {"a node outside the grid is found through its border cell",
         [&](NavGraph &g) {
             const Vector3 far{5000, -300, 0};
             const int32_t n = g.add_node(NavGraph::MANUAL, far);
             std::vector<int32_t> found;
             // The query centre is 10 away from the node, within the radius of 50, and lies
             // outside the grid as well, so storing and searching must end up at the same border
             // cell.
             g.lookup().query_sphere(far + Vector3(10, 0, 0), 50.0f, found);
             EXPECT_EQ(found, std::vector<int32_t>{n});
             // The bounds take the real position, not the border cell it was filed under.
             EXPECT_EQ(g.max().x, 5000.0f);
             EXPECT_EQ(g.min().y, -300.0f);
         }},
        {"erasing a free slot is an internal error",
         [&](NavGraph &g) {
             const int32_t a = g.add_node(NavGraph::MANUAL, p);
             g.add_node(NavGraph::MANUAL, p); // the position keeps an entry of another node
             g.erase_node(a);
             // The freed slot still remembers position p, where the index has an entry for the
             // second node. A search by position alone would accept that entry, so the check has
             // to match the slot number as well. The expected text contains the failed condition
             // word for word.
             EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { g.erase_node(a); }),
                       "engine/application/source/navigation:1422 it != _node_map.end() ");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        graph = std::make_unique<NavGraph>();
        c.check(*graph);
    }
}

TEST_F(NavGraphs, TheReferenceObjectMapsTheGraphFrameToTheWorld)
{
    auto reference = std::make_unique<vko::Object3D>();
    vko::Matrix4 m;
    // With this matrix a world position is the graph position plus 1000 along x: (1010, 20, 0) in
    // the world is (10, 20, 0) in the graph.
    m.set_translation({1000, 0, 0});
    reference->set_local_matrix(m);
    // The world transform has to be brought up to date after each change of the local matrix,
    // before the graph is asked to convert.
    reference->update_world_transform();
    graph->set_reference_object(reference.get());

    // The inverse is a general one: near, not exact.
    const auto expect_near = [](const Vector3 &v, const Vector3 &expected) {
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(v[k], expected[k], 1e-3f) << "component " << k;
    };
    const Vector3 world{1010, 20, 0}, local{10, 20, 0};
    graph->add_link(world, Vector3(1100, 0, 0));
    EXPECT_FALSE(graph->local_mode());
    expect_near(graph->nodes()[0].position, local); // stored in the graph's frame
    {
        ChannelCapture err(vko::ERR);
        graph->remove_link(world, Vector3(1100, 0, 0)); // converted before the lookup
        // Silence shows that both nodes were found: a missing node would have been logged here.
        // The check on the link alone would not tell the two apart.
        EXPECT_EQ(err.text(), "");
        EXPECT_FALSE(graph->has_link(0, 1));
    }
    expect_near(graph->to_graph(world), local);
    EXPECT_EQ(graph->to_world(local), world);

    // In local mode positions given to the graph are taken as they are, even with a reference
    // object set, so to_graph returns its argument.
    graph->set_local_mode(true);
    EXPECT_EQ(graph->to_graph(world), world);
    // Taken from the node instead of written as (10, 20, 0): nodes are looked up by exact
    // position, and the inverse may have left a small difference.
    const Vector3 stored = graph->nodes()[0].position;
    graph->add_link(stored, Vector3(0, 0, 0)); // as given: the node is found, not made
    // Two nodes came from the first add_link and one from the new position (0, 0, 0).
    EXPECT_EQ(graph->nodes().size(), 3u);
    EXPECT_EQ(graph->find_node(world), -1);
    // Local mode is still on for the first two lines, so these conversions use the reference
    // object whatever the mode, unlike to_graph.
    const std::pair<const char *, const char *> converted[] = {
        {"return near(g:local_to_world(Vector3(10, 20, 0)))", "1010.0000 20.0000 0.0000"},
        {"return near(g:world_to_local(Vector3(1010, 20, 0)))", "10.0000 20.0000 0.0000"},
        {"g:set_local_mode(nil) return near(g:local_to_world(Vector3(0, 0, 0)))", "1000.0000 0.0000 0.0000"},
    };
    expect_results(converted);
    // A nil argument switches the mode off, as false would.
    EXPECT_EQ(vko::NavGraphProbe{*graph}.local_mode_flag(), 0);

    // A matrix that is not finite: one line, and the last finite one serves.
    vko::Matrix4 broken = m;
    // A single NaN element is enough for the whole matrix to be refused.
    broken.m[3][0] = NAN;
    reference->set_local_matrix(broken);
    reference->update_world_transform();
    {
        ChannelCapture err(vko::ERR);
        EXPECT_EQ(graph->local_to_world(local), world);
        expect_near(graph->world_to_local(world), local);
        // Two conversions were made with the broken matrix, but it is reported once.
        EXPECT_EQ(vko::testing::count_of(err.text(), "[NavGraph] Reference object matrix is not finite"), 1u);
    }

    // The graph does not own its reference object and must notice that it is gone: local mode
    // holds again and both conversions return their argument.
    reference.reset(); // gone: as if none were set
    EXPECT_TRUE(graph->local_mode());
    const std::pair<const char *, const char *> gone[] = {
        {"return near(g:local_to_world(Vector3(10, 20, 0)))", "10.0000 20.0000 0.0000"},
        {"return near(g:world_to_local(Vector3(1010, 20, 0)))", "1010.0000 20.0000 0.0000"},
    };
    expect_results(gone);
    EXPECT_EQ(graph->find_node(world), -1);
}

TEST_F(NavGraphs, EditingByPositionMakesLinksAndReportsMissingNodes)
{
    const Vector3 a{0, 0, 0}, b{100, 0, 0}, c{200, 0, 0};
    const struct {
        const char *name;
        std::function<void(NavGraph &)> check;
        // The exact text expected on the two log channels; an empty string means the case must log
        // nothing there.
        std::string wrn, err;
    } cases[] = {
        {"add_link of two new positions makes two manual nodes and one link, again nothing",
         [&](NavGraph &g) {
             g.add_link(a, b);
             // The repeated call finds both nodes and their link, so the counts of 1 below would
             // show a second copy.
             g.add_link(a, b);
             ASSERT_EQ(g.nodes().size(), 2u);
             EXPECT_EQ(g.nodes()[0].type, NavGraph::MANUAL);
             EXPECT_EQ(g.nodes()[1].type, NavGraph::MANUAL);
             EXPECT_EQ(g.nodes()[0].link_count, 1);
             EXPECT_EQ(g.nodes()[1].link_count, 1);
             EXPECT_EQ(g.link_flags(0, 1), 0);
         },
         "", ""},
        {"a full node refuses the link and the new node stays unlinked",
         [&](NavGraph &g) {
             // Twenty neighbours at y = 1 to 20 fill the node at a, which is slot 0. The link to c
             // would be the 21st.
             for (int i = 0; i < NavGraph::MAX_LINKS; ++i)
                 g.add_link(a, Vector3(0, float(i + 1), 0));
             g.add_link(a, c);
             EXPECT_EQ(g.nodes()[0].link_count, 20);
             // The node at c is made before the link is refused and it stays. Its count of 0 shows
             // that no half link was left on its side.
             const int32_t made = g.find_node(c);
             ASSERT_GE(made, 0);
             EXPECT_EQ(g.nodes()[size_t(made)].link_count, 0);
         },
         "[NavGraph] Cannot add link -- reached maximum node link count 20\n", ""},
        {"a node linked to itself needs two slots",
         [&](NavGraph &g) {
             // Nineteen neighbours leave one slot free. A link of a node to itself is stored twice
             // in that node, so 19 + 2 exceeds 20 and nothing is added.
             for (int i = 0; i < NavGraph::MAX_LINKS - 1; ++i)
                 g.add_link(a, Vector3(0, float(i + 1), 0));
             g.add_link(a, a);
             EXPECT_EQ(g.nodes()[0].link_count, 19);
         },
         "[NavGraph] Cannot add link -- reached maximum node link count 20\n", ""},
        {"remove_link on a missing node",
         [&](NavGraph &g) {
             g.add_link(a, b);
             g.remove_link(a, c);
             EXPECT_TRUE(g.has_link(0, 1));
         },
         "", "[NavGraph] Cannot remove link " + text(a) + "->" + text(c) + " -- link not found.\n"},
        {"remove_link takes both directions and keeps the nodes",
         [&](NavGraph &g) {
             g.add_link(a, b);
             g.add_link(b, c);
             // The ends are given in the other order than at add_link, since a link is stored at
             // both nodes and goes as a whole.
             g.remove_link(b, a);
             EXPECT_FALSE(g.has_link(0, 1));
             EXPECT_FALSE(g.has_link(1, 0));
             EXPECT_TRUE(g.has_link(1, 2));
             EXPECT_EQ(g.nodes().size(), 3u);
         },
         "", ""},
        {"set_one_way on a missing node",
         [&](NavGraph &g) { g.set_one_way(c, a); }, "",
         "[NavGraph] Cannot set one way link " + text(c) + "->" + text(a) + " -- link not found.\n"},
        {"set_one_way(a, b) then (b, a) blocks only a to b",
         [&](NavGraph &g) {
             g.add_link(a, b);
             g.set_one_way(a, b);
             // The flag is kept on the direction that is closed: allowing a to b marks b to a. The
             // second call moves the flag to the other side, so the link is never blocked both
             // ways by this.
             EXPECT_EQ(g.link_flags(0, 1), 0);
             EXPECT_EQ(g.link_flags(1, 0), NavGraph::ONE_WAY_BLOCKED);
             g.set_one_way(b, a);
             EXPECT_EQ(g.link_flags(0, 1), NavGraph::ONE_WAY_BLOCKED);
             EXPECT_EQ(g.link_flags(1, 0), 0);
         },
         "", ""},
        {"remove_node on an empty position only logs",
         [&](NavGraph &g) {
             g.add_link(a, b);
             g.remove_node(c);
             EXPECT_EQ(g.nodes().size(), 2u);
             g.remove_node(a);
             // The removed slot is only marked free: the storage is not compacted here, so b is
             // still slot 1.
             EXPECT_EQ(g.nodes()[0].type, NavGraph::FREE);
             EXPECT_EQ(g.nodes()[1].link_count, 0);
         },
         "", "[NavGraph] Cannot remove node " + text(c) + " -- node not found.\n"},
        {"clear_manual leaves the static nodes, compacted",
         [&](NavGraph &g) {
             g.add_link(a, b);
             const int32_t s = g.add_node(NavGraph::STATIC, c);
             // s is slot 2 and is linked to b in slot 1. Clearing the manual nodes removes that
             // link with b and then moves s down to slot 0, so slot numbers held across the call
             // are no longer valid.
             g.link_nodes(s, 1);
             g.clear_manual();
             ASSERT_EQ(g.nodes().size(), 1u);
             EXPECT_EQ(g.nodes()[0].type, NavGraph::STATIC);
             EXPECT_EQ(g.nodes()[0].link_count, 0);
             EXPECT_EQ(g.find_node(c), 0);
             g.clear_static();
             EXPECT_TRUE(g.nodes().empty());
         },
         "", ""},
        {"disable_temporary on a missing node",
         [&](NavGraph &g) {
             g.add_link(a, b);
             g.disable_temporary(a, c, 1.0f);
             // Nothing may be queued for a link that was not found.
             EXPECT_TRUE(g.temporary_disables().empty());
         },
         "", "[NavGraph] disable_temporary -- did not find nodes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        graph = std::make_unique<NavGraph>();
        // The captures are made anew for each case, so the text of one case cannot count for the
        // next.
        ChannelCapture wrn(vko::WRN), err(vko::ERR);
        c.check(*graph);
        EXPECT_EQ(wrn.text(), c.wrn);
        EXPECT_EQ(err.text(), c.err);
    }
}

TEST_F(NavGraphs, RemoveNodeOutsideLocalModeIsTheCallsError)
{
    vko::Object3D reference;
    run("g:add_link(Vector3(0, 0, 0), Vector3(1, 0, 0))");
    graph->set_reference_object(&reference);
    // A reference object is set and the flag is off, so the graph is not in local mode. The call
    // raises a script error and the node stays.
    EXPECT_THAT(error_of("g:remove_node(Vector3(0, 0, 0))"),
                testing::HasSubstr("engine/application/source/navigation:401 local_mode() "
                                   "remove_node can only be called in local mode"));
    EXPECT_EQ(graph->nodes()[0].type, NavGraph::MANUAL);
    run("g:set_local_mode(true) g:remove_node(Vector3(0, 0, 0))");
    EXPECT_EQ(graph->nodes()[0].type, NavGraph::FREE);
}

TEST_F(NavGraphs, TemporaryDisablesExpireOnePerUpdateOnTheGameClock)
{
    vko::ChildTimer &game = vko::TimerManager::instance()->game();
    const Vector3 a{0, 0, 0}, b{100, 0, 0}, c{200, 0, 0};
    graph->add_link(a, b);
    graph->add_link(b, c);
    // True only when both directions carry the flag, since a disable closes the whole link.
    auto disabled = [&](int32_t x, int32_t y) {
        return (graph->link_flags(x, y) & NavGraph::TEMPORARILY_DISABLED) != 0 &&
               (graph->link_flags(y, x) & NavGraph::TEMPORARILY_DISABLED) != 0;
    };

    // The later expiry is queued first on purpose: the order of expiry has to decide, not the
    // order of the calls.
    graph->disable_temporary(b, c, 2.0f);
    graph->disable_temporary(a, b, 1.0f);
    EXPECT_TRUE(disabled(0, 1));
    EXPECT_TRUE(disabled(1, 2));
    graph->update();
    EXPECT_TRUE(disabled(0, 1));
    game.pause();
    advance(5.0f);
    graph->update();
    // Resumed before the check that follows: the clock belongs to the process, and a paused one
    // would hold up the tests after this.
    game.play();
    EXPECT_TRUE(disabled(0, 1)) << "nothing expires while the clock is paused";
    advance(0.5f);
    graph->update();
    EXPECT_TRUE(disabled(0, 1));
    // The clock stands at 2.5 seconds since the disables, past both 1 and 2. The first update
    // clears a to b and the second b to c.
    advance(2.0f); // both passed: one per update, the earlier first
    graph->update();
    EXPECT_FALSE(disabled(0, 1));
    EXPECT_TRUE(disabled(1, 2));
    graph->update();
    EXPECT_FALSE(disabled(1, 2));
    EXPECT_TRUE(graph->temporary_disables().empty());

    // Of two disables of one link the first expiry clears it.
    graph->disable_temporary(a, b, 1.0f);
    // Both entries point at the same link. After 1.5 seconds the first is due and clears the flag,
    // while the 10 second entry remains in the list.
    graph->disable_temporary(a, b, 10.0f);
    advance(1.5f);
    graph->update();
    EXPECT_FALSE(disabled(0, 1));
    EXPECT_EQ(graph->temporary_disables().size(), 1u);

    // A clear while one is pending leaves that link disabled for good.
    const int32_t s = graph->add_node(NavGraph::STATIC, Vector3(300, 0, 0));
    const int32_t t = graph->add_node(NavGraph::STATIC, Vector3(400, 0, 0));
    graph->link_nodes(s, t);
    graph->disable_temporary(Vector3(300, 0, 0), Vector3(400, 0, 0), 1.0f);
    // The three manual nodes go and the two statics move to slots 0 and 1. The pending entries are
    // dropped with the compaction, so nothing is left that would clear the flag.
    graph->clear_manual();
    advance(20.0f);
    graph->update();
    // Two updates, because one update ends at most one disable and two were pending before the
    // clear.
    graph->update();
    ASSERT_EQ(graph->nodes().size(), 2u);
    EXPECT_TRUE(disabled(0, 1));
}

TEST_F(NavGraphs, ScriptSettersTakeTheirArguments)
{
    const std::pair<const char *, const char *> cases[] = {
        {"g:set_walk_test_parameters(10, 40, 90, 15) return g:ray_type()", "body"},
        {"g:set_ray_type('body -phantom') return g:ray_type()", "body -phantom"},
        {"g:set_ray_type('all') return g:ray_type()", "body phantom"},
    };
    expect_results(cases);
    const NavGraphProbe p{*graph};
    // The script takes step length, step up, greatest drop and radius in this order; four
    // different values would show any two mixed up.
    EXPECT_EQ(p.walk_step_length(), 10.0f);
    EXPECT_EQ(p.walk_step_up(), 40.0f);
    EXPECT_EQ(p.walk_max_drop(), 90.0f);
    EXPECT_EQ(p.walk_radius(), 15.0f);
    run("g:set_walk_test_parameters(20, 30, 100)");
    EXPECT_EQ(p.walk_radius(), 0.0f) << "an absent radius is 0 whatever it was";
    run("g:set_walk_test_parameters(20, 30, 100, nil)");
    EXPECT_EQ(p.walk_radius(), 0.0f);

    // The limit must also catch NaN, which 0/0 gives in Lua and which compares false with
    // everything, so a plain "less than 1" test would let it through.
    for (const char *bad : {"g:set_walk_test_parameters(0, 30, 100)", "g:set_walk_test_parameters(0.5, 30, 100)",
                            "g:set_walk_test_parameters(0/0, 30, 100)"}) {
        SCOPED_TRACE(bad);
        EXPECT_THAT(error_of(bad), testing::HasSubstr("[NavGraph] Walk step length must be at least 1"));
        // A refused call changes nothing: the step length is still the 20 set before.
        EXPECT_EQ(p.walk_step_length(), 20.0f);
    }

    run("g:set_ray_height(40, 200, 7) g:set_slam(10, 300) g:set_autolink(800, 0.5) g:set_sphere_cast_radius(30)"
        "g:set_max_search_nodes(99) g:set_slot_mask(1, 3) g:set_slam_slot_mask(2)");
    EXPECT_EQ(p.ray_height_low(), 40.0f);
    EXPECT_EQ(p.ray_height_high(), 200.0f);
    EXPECT_EQ(p.ray_count(), 7);
    EXPECT_EQ(p.slam_up(), 10.0f);
    EXPECT_EQ(p.slam_down(), 300.0f);
    EXPECT_EQ(p.autolink_radius(), 800.0f);
    EXPECT_EQ(p.autolink_max_alignment(), 0.5f);
    EXPECT_EQ(p.sphere_cast_radius(), 30.0f);
    EXPECT_EQ(p.max_search_nodes(), 99);
    // Slot numbers become bits: slots 1 and 3 give 2 + 8 = 0xA, and slot 2 alone gives 4.
    EXPECT_EQ(p.slot_mask(), vko::SlotMask(0xAu, 0u));
    EXPECT_EQ(p.slam_slot_mask(), vko::SlotMask(0x4u, 0u));
    // Without arguments the mask goes back to all slots, not to none.
    run("g:set_slot_mask()");
    EXPECT_EQ(p.slot_mask(), vko::SlotMask::all());
}

// ---- physics questions, asked of the fake ground

class NavGraphTests : public NavGraphs {
protected:
    // Forgets earlier casts first, so that the recorded ones belong to this walk alone.
    bool walk(const Vector3 &a, const Vector3 &b)
    {
        ground.casts.clear();
        return graph->step_test(a, b);
    }
    // A member of the fixture, so it is published before SetUp makes the graph and lives on until
    // TearDown has released it.
    FakeGround ground;
};

TEST_F(NavGraphTests, WalksClimbSmallStepsAndFailLedgesSteepGroundAndLiftedTargets)
{
    // The cases sit on both sides of the default limits, which are inclusive: up 30 passes and 31
    // fails, down 100 passes and 101 fails. In the steep case the step at 20 is not stood on, so
    // the walk compares 40 with 0 and fails; when the floor's own limit of 0.2 accepts its 0.3,
    // the same way is two steps of 20.
    const struct {
        const char *name;
        std::vector<FakeGround::Floor> floors;
        Vector3 b;
        bool passes;
    } cases[] = {
        {"a ledge of 30", {{-1000, 100, 0}, {100, 1000, 30}}, {200, 0, 30}, true},
        {"a ledge of 31", {{-1000, 100, 0}, {100, 1000, 31}}, {200, 0, 31}, false},
        {"a walkable middle step", {{-1000, 60, 0}, {60, 120, 20}, {120, 1000, 40}}, {200, 0, 40}, true},
        {"a steep middle step keeps the last walkable height",
         {{-1000, 60, 0}, {60, 120, 20, 0.3f}, {120, 1000, 40}}, {200, 0, 40}, false},
        {"the body's own walk angle makes the steep step walkable",
         {{-1000, 60, 0}, {60, 120, 20, 0.3f, 0.2f}, {120, 1000, 40}}, {200, 0, 40}, true},
        {"a target lifted 30 above the floor", {{-1000, 1000, 0}}, {200, 0, 30}, true},
        {"a target lifted 31 above the floor", {{-1000, 1000, 0}}, {200, 0, 31}, false},
        {"no floor under the way", {{-1000, 100, 0}}, {200, 0, 0}, false},
        {"a drop of 100", {{-1000, 100, 0}, {100, 1000, -100}}, {200, 0, -100}, true},
        {"a drop of 101", {{-1000, 100, 0}, {100, 1000, -101}}, {200, 0, -101}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ground.floors = c.floors;
        EXPECT_EQ(walk({0, 0, 0}, c.b), c.passes);
    }

    // The lifted target fails at the last of its 12 samples.
    ground.floors = {{-1000, 1000, 0}};
    // With a step of 20 the expected counts fit length / 20 + 2: 12 casts for 200, 2 for no length
    // and 82 for 1600. The floor is level all the way, so it is the height of the target that
    // fails, 31 above where the walk ends.
    EXPECT_FALSE(walk({0, 0, 0}, {200, 0, 31}));
    EXPECT_EQ(ground.casts.size(), 12u);
}

TEST_F(NavGraphTests, WalkRaysAreSpacedLiftedAndOfTheWalkRadius)
{
    ground.floors = {{-1000, 2000, 0}};
    EXPECT_TRUE(walk({0, 0, 0}, {0, 0, 0}));
    ASSERT_EQ(ground.casts.size(), 2u) << "a = b casts 2 rays at a";
    for (const FakeGround::Cast &cast : ground.casts) {
        EXPECT_EQ(cast.from, Vector3(0, 0, 50));
        EXPECT_EQ(cast.to, Vector3(0, 0, -300));
        EXPECT_EQ(cast.radius, 0.0f) << "radius 0 walks thin, whatever the raycast was made with";
        EXPECT_EQ(cast.label, "NavGraph::script_step_test");
    }

    ground.runs = 0;
    EXPECT_TRUE(walk({0, 0, 0}, {1600, 0, 0}));
    EXPECT_EQ(ground.runs, 1) << "the walk's rays are one run of casts";
    ASSERT_EQ(ground.casts.size(), 82u);
    // The first cast is at the start and the others follow at 1600 / 83, about 19.3, which stays
    // below the step length of 20. The last one is at about 1561.4.
    EXPECT_FLOAT_EQ(ground.casts[1].from.x, 1600.0f / 83.0f);
    EXPECT_FLOAT_EQ(ground.casts.back().from.x, 1600.0f * 81.0f / 83.0f); // the end itself is never sampled

    run("g:set_walk_test_parameters(20, 30, 100, 10)");
    EXPECT_TRUE(walk({0, 0, 0}, {100, 0, 0}));
    EXPECT_EQ(ground.casts.front().radius, 10.0f);

    ChannelCapture err(vko::ERR);
    run("g:set_walk_test_parameters(1, 30, 100)");
    // With a step of 1 the first target needs about two million samples. The second has a length
    // of about 4.2e38, more than a float can hold, and the third has none. All three must be
    // refused before a cast is made, or the loop would run far too long or on a meaningless count.
    for (const Vector3 &far : {Vector3(2000000, 0, 0), Vector3(3e38f, -3e38f, 0), Vector3(NAN, 0, 0)}) {
        SCOPED_TRACE(text(far));
        EXPECT_FALSE(walk({0, 0, 0}, far));
        EXPECT_TRUE(ground.casts.empty());
    }
    EXPECT_EQ(vko::testing::count_of(err.text(), "is above the limit of 1000000"), 3u) << err.text();
}

TEST_F(NavGraphTests, TheClearanceBoxFollowsTheSegment)
{
    const auto s = [](float x, float y, float z) { return Vector3(x, y, z).normalized(); };
    // The side half extent is the sphere cast radius, 25, and the forward one is half the length.
    // For a level segment the third covers the ray heights 50 to 180 plus the radius: 65 + 25 =
    // 90. For the nearly upright segments it is the radius alone. Their side axis drops the
    // smaller of x and y, swaps the other with z and negates one: (0.3, 0.1, 0.95) gives (0.95, 0,
    // -0.3), which is perpendicular to it.
    const struct {
        const char *name;
        Vector3 a, b, side, forward, up, half;
    } cases[] = {
        {"level", {0, 0, 0}, {100, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}, {25, 50, 90}},
        {"a = b faces (0, 1, 0) with no length", {5, 5, 5}, {5, 5, 5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {25, 0, 90}},
        {"x and y tie: x is dropped", {0, 0, 0}, s(0.1f, 0.1f, 0.99f), s(0, 0.99f, -0.1f), s(0.1f, 0.1f, 0.99f),
         {}, {25, 0.5f, 25}},
        {"y smallest", {0, 0, 0}, s(0.3f, 0.1f, 0.95f), s(0.95f, 0, -0.3f), s(0.3f, 0.1f, 0.95f), {}, {25, 0.5f, 25}},
        {"x smallest", {0, 0, 0}, s(0.1f, 0.3f, 0.95f), s(0, 0.95f, -0.3f), s(0.1f, 0.3f, 0.95f), {}, {25, 0.5f, 25}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vko::NavigationBox box = graph->clearance_box(c.a, c.b, false);
        // Cases that leave up empty expect forward x side. The level case writes its axis out, as
        // that product would point down there.
        const Vector3 up = c.up.length() > 0 ? c.up : vko::cross(c.forward, c.side);
        const Vector3 expected[] = {c.side, c.forward, up};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(box.axes[i][k], expected[i][k], 1e-5f) << "axis " << i << " component " << k;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(box.half_extents[k], c.half[k], 1e-5f);
        // The centre is lifted to the middle of the ray heights, (50 + 180) / 2 = 115 above the
        // middle of the segment.
        EXPECT_NEAR(box.centre.z, (c.a.z + c.b.z) / 2 + 115.0f, 1e-4f);
    }
    graph->clearance_test(graph->make_shape_query("x"), {0, 0, 0}, {100, 0, 0}, true);
    EXPECT_TRUE(ground.boxes.back().rounded);
}

TEST_F(NavGraphTests, QueriesCarryTheGraphsSettingsAndLabels)
{
    // The two slot masks and the ray types all differ from the defaults and from one another, so a
    // query that took the wrong setting would show.
    run("g:set_slot_mask(4) g:set_slam_slot_mask(6) g:set_ray_type('phantom -body') g:set_slam(100, 200)");
    ground.floors = {{-1000, 100, 0}};

    const vko::NavigationQuery query = graph->make_shape_query("NavGraph::find_closest");
    // Built from one slot number, unlike the two-word form, which takes the bits themselves.
    EXPECT_EQ(query.slots, vko::SlotMask(4));
    // Ray types are bits in the order of the settings: body is 1 and phantom is 2, so "phantom
    // -body" requires 2 and excludes 1.
    EXPECT_EQ(query.required_ray_types, 2u);
    EXPECT_EQ(query.excluded_ray_types, 1u);
    EXPECT_STREQ(query.label, "NavGraph::find_closest");
    // The flag chooses between a sphere of the sphere cast radius and a thin ray.
    EXPECT_EQ(graph->make_raycast("x", true).radius, 25.0f);
    EXPECT_EQ(graph->make_raycast("x", false).radius, 0.0f);

    EXPECT_EQ(graph->slam({50, 0, 50}), Vector3(50, 0, 0));
    const FakeGround::Cast &slam = ground.casts.back();
    EXPECT_EQ(slam.label, "NavGraph::slam");
    // The ray runs from 100 above the point to 200 below it: z = 50 gives 150 down to -150. It
    // meets the floor at 0.
    EXPECT_EQ(slam.from, Vector3(50, 0, 150));
    EXPECT_EQ(slam.to, Vector3(50, 0, -150));
    EXPECT_EQ(slam.radius, 0.0f);
    EXPECT_EQ(slam.query.slots, vko::SlotMask(6));
    EXPECT_EQ(slam.query.required_ray_types, 1u) << "the raycast's own ray type";
    EXPECT_EQ(slam.query.excluded_ray_types, 0u);
    // x = 500 is past the floor's end at 100. The result looks like any other position, so a
    // caller cannot tell from it that nothing was hit.
    EXPECT_EQ(graph->slam({500, 0, 50}), Vector3(500, 0, -150)) << "no hit: the ray's lower end";

    ground.casts.clear();
    EXPECT_EQ(run("return tostring(g:shape_cast(Vector3(0, 0, 0), Vector3(10, 0, 0)))"), "true");
    ground.blocked = true;
    EXPECT_EQ(run("return tostring(g:shape_cast(Vector3(0, 0, 0), Vector3(10, 0, 0)))"), "false");
    EXPECT_THAT(ground.box_labels, testing::Each(std::string("NavGraph::script_shape_cast")));
    EXPECT_TRUE(ground.boxes.back().rounded);
}

TEST_F(NavGraphTests, CanLinkNeedsRoomClearanceAndAWalk)
{
    ground.floors = {{-1000, 1000, 0}};
    const int32_t a = graph->add_node(NavGraph::STATIC, {0, 0, 0});
    const int32_t b = graph->add_node(NavGraph::STATIC, {100, 0, 0});
    // Sits 40 above the floor, more than the step up of 30 but less than the greatest drop of 100.
    // Walking to it therefore fails, while walking down from it passes.
    const int32_t high = graph->add_node(NavGraph::STATIC, {100, 100, 40});
    EXPECT_TRUE(graph->can_link(a, b));
    EXPECT_EQ(ground.box_labels.back(), "NavGraph::can_link");
    EXPECT_EQ(ground.casts.back().label, "NavGraph::can_link");
    EXPECT_FALSE(graph->can_link(a, high)) << "the walk decides";
    EXPECT_TRUE(graph->can_link(high, a)) << "and is directional";

    ground.blocked = true;
    ground.casts.clear();
    EXPECT_FALSE(graph->can_link(a, b));
    EXPECT_TRUE(ground.casts.empty()) << "a blocked volume needs no walk";

    ground.blocked = false;
    // Fills a to its 20 links. After that a link is refused from either end, because it would need
    // a slot in both nodes.
    for (int i = 0; i < NavGraph::MAX_LINKS; ++i)
        graph->link_nodes(a, graph->add_node(NavGraph::STATIC, Vector3(0, float(i + 1), 0)));
    // Emptied so that the last check can show that the full node is noticed before a box is asked
    // about.
    ground.boxes.clear();
    EXPECT_FALSE(graph->can_link(a, b));
    EXPECT_FALSE(graph->can_link(b, a));
    EXPECT_TRUE(ground.boxes.empty());
}

// ---- the same questions of the World's level, on Bullet

// A floor whose top is z = 0 and fixed boxes in units of slot 3, each box
// of the "body" ray type.
class NavGraphsOnTheLevel : public vko::testing::NavGraphLevel {
protected:
    // Slot 3 is outside the mask of slots 1 and 2 that one clearance case sets, which makes the
    // boxes invisible to it.
    NavGraphsOnTheLevel() { box_slot = 3; }
};

TEST_F(NavGraphsOnTheLevel, WalksMeetLedgesAndLiftedTargetsAsOnTheFake)
{
    const struct {
        const char *name;
        float ledge;
        Vector3 b;
        const char *walk;
        bool passes;
    } cases[] = {
        {"a ledge of 30", 30, {200, 0, 30}, "", true},
        {"a ledge of 31", 31, {200, 0, 31}, "", false},
        {"a sphere of the walk radius along the floor", 0, {200, 0, 0}, "g:set_walk_test_parameters(20, 30, 100, 10)",
         true},
        {"a sphere's target lifted 31", 0, {200, 0, 31}, "g:set_walk_test_parameters(20, 30, 100, 10)", false},
        {"a sphere's heights are where it rests, its radius above the floor", 0, {200, 0, 25},
         "g:set_walk_test_parameters(20, 30, 100, 10)", true},
        {"a target lifted 31 off the floor", 0, {-200, 0, 31}, "", false},
        {"a target lifted 30 off the floor", 0, {-200, 0, 30}, "", true},
        {"off the floor's edge", 0, {6000, 0, 0}, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        graph = std::make_unique<NavGraph>();
        // The global g still stands for the graph just replaced, so the new one has to be pushed
        // before the case's script runs.
        graph->push(state());
        lua_setglobal(state(), "g");
        run(c.walk);
        // Centre and half extents put the ledge between x = 100 and 300 with its top at the wanted
        // height: for 30, z runs from 0 to 30.
        if (c.ledge > 0)
            box("ledge", {200, 0, c.ledge / 2}, {100, 500, c.ledge / 2});
        EXPECT_EQ(graph->step_test({0, 0, 0}, c.b), c.passes);
        // The level is shared by all cases, so the ledge just made is switched off; otherwise the
        // next case would walk onto it as well.
        if (c.ledge > 0)
            units.back()->scene_model()->bodies().back()->update_enabled(ps3_name_collision::Body::OWN_BIT, false,
                                                                         false);
    }
}

TEST_F(NavGraphsOnTheLevel, ClearanceSeesTheBoxesOfItsSlotsAndRayTypes)
{
    // The crate fills x 80 to 120, y -20 to 20 and z 80 to 120. By default the clearance box spans
    // z 25 to 205 and 25 to each side, so it hits the crate at y = 0 and misses it at y = 100,
    // where it covers 75 to 125. With ray heights 150 and 200 its lower face is at 125, just above
    // the crate.
    box("crate", {100, 0, 100}, {20, 20, 20});
    // The cap begins at x = 505. A plain box ends at 500 and misses it, while the rounded one
    // reaches up to the radius of 25 further.
    box("cap", {515, 0, 115}, {10, 10, 10}); // just past the end of (300, 0, 0)-(500, 0, 0)
    const struct {
        const char *name;
        const char *setup;
        Vector3 a, b;
        bool rounded, free;
    } cases[] = {
        {"across the crate", "", {0, 0, 0}, {200, 0, 0}, false, false},
        {"beside the crate", "", {0, 100, 0}, {200, 100, 0}, false, true},
        {"under the band", "g:set_ray_height(150, 200, 5)", {0, 0, 0}, {200, 0, 0}, false, true},
        {"other slots", "g:set_slot_mask(1, 2)", {0, 0, 0}, {200, 0, 0}, false, true},
        {"other ray types", "g:set_ray_type('phantom')", {0, 0, 0}, {200, 0, 0}, false, true},
        {"a box stops at its end", "", {300, 0, 0}, {500, 0, 0}, false, true},
        {"the rounded box reaches past it", "", {300, 0, 0}, {500, 0, 0}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        graph = std::make_unique<NavGraph>();
        graph->push(state());
        lua_setglobal(state(), "g");
        run(c.setup);
        EXPECT_EQ(graph->clearance_test(graph->make_shape_query("test"), c.a, c.b, c.rounded), c.free);
    }
    // g is now the graph of the last case, whose setup was empty, so these two script calls run
    // with the default settings.
    EXPECT_EQ(run("return tostring(g:shape_cast(Vector3(0, 0, 0), Vector3(200, 0, 0)))"), "false");
    EXPECT_EQ(run("return tostring(g:shape_cast(Vector3(0, 100, 0), Vector3(200, 100, 0)))"), "true");
}

TEST_F(NavGraphsOnTheLevel, TheSlamRayGivesTheFloorOrItsLowerEnd)
{
    box("crate", {100, 0, 20}, {20, 20, 20});
    // From z = 50 the ray runs from 150 down to -250. The crate's top is at 40 and the floor at 0;
    // beyond the floor's edge the lower end, -250, comes back.
    run("g:set_slam(100, 300)");
    const struct {
        const char *name;
        Vector3 p, slammed;
    } cases[] = {
        {"onto the crate", {100, 0, 50}, {100, 0, 40}},
        {"onto the floor", {0, 0, 50}, {0, 0, 0}},
        {"off the floor", {6000, 0, 50}, {6000, 0, -250}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Vector3 slammed = graph->slam(c.p);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(slammed[k], c.slammed[k], 0.01f);
    }
}

} // namespace
