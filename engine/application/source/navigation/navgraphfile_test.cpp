// The navigation graph's save file: a round trip of what the file holds and
// what the loading graph keeps of its own, the older versions as packed by
// an independent script, the load offset, the refused save of an unbuilt
// graph, and damaged files that leave the graph as it was.

#include "navigation/navgraph.h"

#include "physics/physics.h"
#include "physics/physicssettings.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/error.h"

#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/navgraphprobe.h"
#include "tests/support/referencetool.h"
#include "tests/support/tempdir.h"
#include "tests/support/writablememoryfilesystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using vko::NavGraph;
using vko::NavGraphProbe;
using vko::Vector3;
using vko::testing::message_of;

// Ties one NavGraph to a script state, so that a test can work on it from C++ through graph and
// from scripts through the global g. written and read pass a graph through a byte string without
// touching the file system, while memory is where the saves made by scripts end up and where
// damaged files are planted.
class NavGraphFiles : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<NavGraph>::record_class();
        MathScriptTest::SetUp();
        vko::reset_mask_groups_for_tests();
        settings = std::make_unique<vko::PhysicsSettings>();
        vfs.set_root(&memory, false);
        graph = std::make_unique<NavGraph>();
        // push leaves the graph's script object on the stack and lua_setglobal pops it again, so
        // the stack is level when a test starts.
        graph->push(state());
        lua_setglobal(state(), "g");
    }
    // Reverses the order of SetUp: the graph goes while the host is still there, and the physics
    // settings go last. A test that pushes a graph of its own as a local gets the same order,
    // because locals of the test body are gone before this runs.
    void TearDown() override
    {
        graph.reset();
        host.reset();
        settings.reset();
    }

    // Takes the graph by non-const reference because writing compresses it first: free slots
    // disappear and node indices may change. Look indices up again with find_node after a call
    // instead of keeping older ones.
    static std::string written(NavGraph &g)
    {
        vko::Archive out = vko::testing::writable_archive();
        g.write(out);
        return vko::testing::archive_bytes(out);
    }
    // Calls read directly, so an error text starts at the failed check. Loading by script puts the
    // file name in front of the same text, which is why the expected messages of the two routes
    // differ.
    static void read(NavGraph &g, const std::string &bytes, const Vector3 &offset = Vector3())
    {
        vko::Archive in = vko::testing::file_archive(bytes, "nav/x.nav");
        g.read(in, offset);
    }

    // The fixture of that version, and the offsets of its fields by name.
    struct Fixture {
        std::string bytes;
        std::map<std::string, size_t> fields;
        std::vector<std::pair<std::string, size_t>> in_order;
    };
    // Runs the script, which writes the file to the path and prints one pair of field name and
    // byte offset per field. The offsets let tests patch or cut the file by name instead of by
    // fixed numbers.
    static Fixture fixture(int version)
    {
        vko::testing::TempDir dir;
        // No separator is added here, so path() has to end in one for the file to land inside the
        // directory.
        const std::string path = dir.path() + "sample.nav";
        std::istringstream listing(
            vko::testing::reference_tool_output("navgraph_file.py", {std::to_string(version), path}));
        Fixture f;
        std::string name;
        size_t offset = 0;
        while (listing >> name >> offset) {
            f.fields[name] = offset;
            // "end" stays out of in_order because that list supplies the places to truncate at,
            // and a cut at the end of the file would leave it whole and loadable.
            if (name != "end")
                f.in_order.emplace_back(name, offset);
        }
        // Opened in binary mode so that no byte is translated and the offsets stay true. The
        // content is copied into the fixture before the temporary directory goes out of scope.
        std::ifstream file(path, std::ios::binary);
        f.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return f;
    }

    // A built graph with a one-way link, a disabled link, an obstacle mark,
    // static nodes and a free slot, and settings away from the defaults.
    void build_sample(NavGraph &g)
    {
        g.add_link({0, 0, 0}, {100, 0, 0});
        g.add_link({100, 0, 0}, {100, 100, 0});
        g.add_link({100, 100, 0}, {0, 100, 5});
        g.add_link({0, 100, 5}, {-50, 0, 0});
        // The mark lands on the link back: afterwards the link from (100, 0, 0) to (0, 0, 0)
        // carries ONE_WAY_BLOCKED, which the round trip checks.
        g.set_one_way({0, 0, 0}, {100, 0, 0});
        g.disable_temporary({100, 0, 0}, {100, 100, 0}, 60.0f);
        const int32_t a = g.find_node({100, 100, 0}), b = g.find_node({0, 100, 5});
        // Two flags on one link show that loading strips a single bit: OBSTACLE_BLOCKED goes and
        // ONE_WAY_BLOCKED has to survive.
        g.set_link_flags(a, b, NavGraph::OBSTACLE_BLOCKED | NavGraph::ONE_WAY_BLOCKED);
        g.erase_node(g.find_node({-50, 0, 0}));
        g.add_static({300, 0, 0});
        g.add_static({300, 0, 0}); // two nodes at one position keep their order
        g.add_static({400, 200, 10});
        // Needed before a save, which is refused while static nodes still wait to be linked. It
        // also gives the nodes their islands of 1 and above.
        g.build_static();
        g.set_slam(5, 15);
        g.set_autolink(700, 0.25f);
        g.set_ray_height(45, 170, 9);
        g.set_sphere_cast_radius(30);
        // The values differ from one another so that swapped fields would show. The last one, the
        // walk radius 3, is not taken over by a loading graph, and neither is the search limit of
        // 90 below.
        g.set_walk_test_parameters(22, 33, 44, 3);
        g.set_slot_mask(vko::SlotMask(0x11, 0x22));
        g.set_slam_slot_mask(vko::SlotMask(0x33, 0x44));
        g.set_ray_type("body -water");
        g.set_max_search_nodes(90);
    }

    std::unique_ptr<vko::PhysicsSettings> settings;
    vko::testing::WritableMemoryFileSystem memory;
    vko::VirtualFileSystem vfs;
    std::unique_ptr<NavGraph> graph;
};

// Compares bounds and cell counts first, then the items cell by cell. The order of items within a
// cell counts, so two grids with the same content in another order are different. The size checks
// come before the indexing and keep it in range.
bool same_grid(const vko::Grid2D &a, const vko::Grid2D &b)
{
    if (!(a.min() == b.min() && a.max() == b.max() && a.cells_x() == b.cells_x() && a.cells_y() == b.cells_y() &&
          a.cells().size() == b.cells().size()))
        return false;
    for (size_t c = 0; c < a.cells().size(); ++c) {
        const auto &x = a.cells()[c].items, &y = b.cells()[c].items;
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!(x[i].position == y[i].position && x[i].value == y[i].value))
                return false;
    }
    return true;
}

TEST_F(NavGraphFiles, ARoundTripKeepsTheGraphAndTheLoadersOwnSettings)
{
    NavGraph saved;
    build_sample(saved);
    const std::string bytes = written(saved); // compresses first
    ASSERT_TRUE(saved.freelist().empty());
    // Five link ends less the erased one, plus three static nodes of which two share a position,
    // make seven.
    ASSERT_EQ(saved.nodes().size(), 7u);

    graph->add_link({1, 2, 3}, {4, 5, 6}); // replaced by the load
    // The first three values must give way to the file's 22, 33 and 44, while the radius 7 must
    // stay.
    graph->set_walk_test_parameters(20, 30, 100, 7);
    graph->set_max_search_nodes(33);
    // Leaves a pending expiry in the loading graph. It belongs to a link that the load replaces,
    // so the list has to be empty afterwards, just as the search counter set below has to return
    // to 0.
    graph->disable_temporary({1, 2, 3}, {4, 5, 6}, 10.0f);
    graph->set_search_counter(12);
    read(*graph, bytes);

    const NavGraphProbe was{saved}, now{*graph};
    const auto &before = saved.nodes(), &after = graph->nodes();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        EXPECT_EQ(after[i].type, before[i].type);
        EXPECT_EQ(after[i].position, before[i].position);
        EXPECT_GE(before[i].island, 1) << "the saved graph was built";
        // Islands are not restored. With -1 at either end astar does not rule a path out by its
        // islands, so a freshly loaded graph can be searched before it is built again.
        EXPECT_EQ(after[i].island, -1);
        ASSERT_EQ(after[i].link_count, before[i].link_count);
        for (int k = 0; k < before[i].link_count; ++k) {
            EXPECT_EQ(after[i].links[k].target, before[i].links[k].target);
            EXPECT_EQ(after[i].links[k].flags, before[i].links[k].flags & ~NavGraph::OBSTACLE_BLOCKED);
        }
    }
    const int32_t a = graph->find_node({100, 100, 0}), b = graph->find_node({0, 100, 5});
    const int32_t c = graph->find_node({100, 0, 0}), d = graph->find_node({0, 0, 0});
    // Flags, counts and floats share one table as doubles. These values convert exactly, so plain
    // equality is the right comparison, also for 0.25f.
    const struct {
        const char *name;
        double value, expected;
    } cases[] = {
        {"obstacle mark gone, one-way kept", double(graph->link_flags(a, b)), NavGraph::ONE_WAY_BLOCKED},
        {"disabled link stays disabled", double(graph->link_flags(c, a)), NavGraph::TEMPORARILY_DISABLED},
        {"and its other direction", double(graph->link_flags(a, c)), NavGraph::TEMPORARILY_DISABLED},
        {"one-way", double(graph->link_flags(c, d)), NavGraph::ONE_WAY_BLOCKED},
        {"no pending expiry", double(graph->temporary_disables().size()), 0},
        {"free list", double(graph->freelist().size()), 0},
        {"search counter", double(now.search_counter()), 0},
        {"walk radius is the loader's", now.walk_radius(), 7},
        {"max search nodes are the loader's", double(now.max_search_nodes()), 33},
        {"walk step length", now.walk_step_length(), 22},
        {"walk step up", now.walk_step_up(), 33},
        {"walk max drop", now.walk_max_drop(), 44},
        {"sphere cast radius", now.sphere_cast_radius(), 30},
        {"ray height low", now.ray_height_low(), 45},
        {"ray height high", now.ray_height_high(), 170},
        {"ray count", double(now.ray_count()), 9},
        {"slam up", now.slam_up(), 5},
        {"slam down", now.slam_down(), 15},
        {"autolink radius", now.autolink_radius(), 700},
        {"autolink alignment", now.autolink_max_alignment(), 0.25f},
        {"ray types required", double(now.ray_types(0)), double(was.ray_types(0))},
        {"ray types excluded", double(now.ray_types(1)), double(was.ray_types(1))},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.value, k.expected);
    }
    // Guards the comparison of excluded types above: if "-water" gave no bits, 0 would equal 0 and
    // the row would prove nothing.
    EXPECT_NE(was.ray_types(1), 0u);
    EXPECT_EQ(now.slot_mask(), vko::SlotMask(0x11, 0x22));
    EXPECT_EQ(now.slam_slot_mask(), vko::SlotMask(0x33, 0x44));
    EXPECT_EQ(graph->ray_type(), "body -water");
    EXPECT_TRUE(graph->node_map() == saved.node_map());
    EXPECT_TRUE(same_grid(graph->lookup(), saved.lookup()));
    EXPECT_EQ(graph->min(), saved.min());
    EXPECT_EQ(graph->max(), saved.max());
    // The saved graph still has the mark that loading dropped, so it is cleared here before the
    // bytes are compared. The two graphs still differ in walk radius (3 and 7) and search limit
    // (90 and 33), so equal bytes also show that neither is written.
    saved.clear_link_flags(saved.find_node({100, 100, 0}), saved.find_node({0, 100, 5}), NavGraph::OBSTACLE_BLOCKED);
    EXPECT_EQ(written(*graph), written(saved)) << "the loaded graph saves what it was saved from, less the mark";
}

TEST_F(NavGraphFiles, OlderVersionsKeepWhatTheyLackAndLoseTheirObstacles)
{
    // The expected values mix two sources. For version 1 the mask 9, the height 2 and the count 4
    // are those set on the graph before loading, and only 33 comes from the file. For versions 2
    // and 3 the file replaces all of them.
    const struct {
        int version;
        vko::SlotMask slam_slot_mask;
        float low, high;
        int32_t count;
    } cases[] = {
        {1, vko::SlotMask(9), 33, 2, 4}, // the third of the old heights; the rest stays
        {2, vko::SlotMask(0x3, 0x1), 40, 150, 7},
        {3, vko::SlotMask(0x3, 0x1), 40, 150, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        // A new graph for each version, so that nothing an earlier load set can pass for a value
        // that this one kept.
        NavGraph g;
        g.set_slam_slot_mask(vko::SlotMask(9));
        g.set_ray_height(1, 2, 4);
        g.set_ray_type("water");
        read(g, fixture(c.version).bytes);
        const NavGraphProbe p{g};
        EXPECT_EQ(p.slam_slot_mask(), c.slam_slot_mask);
        EXPECT_EQ(p.ray_height_low(), c.low);
        EXPECT_EQ(p.ray_height_high(), c.high);
        EXPECT_EQ(p.ray_count(), c.count);
        EXPECT_EQ(g.ray_type(), "body");
        EXPECT_EQ(p.slot_mask(), vko::SlotMask(0x5, 0x80000000));
        EXPECT_EQ(p.slam_up(), 10);
        EXPECT_EQ(p.slam_down(), 20);
        EXPECT_EQ(p.autolink_radius(), 500);
        EXPECT_EQ(p.autolink_max_alignment(), 0.5f);
        EXPECT_EQ(p.sphere_cast_radius(), 12);
        EXPECT_EQ(p.walk_step_up(), 31);
        EXPECT_EQ(p.walk_max_drop(), 99);
        EXPECT_EQ(p.walk_step_length(), 21);
        // The dynamic corner is erased: its slot free, its links gone, the
        // obstacle marks cleared.
        ASSERT_EQ(g.nodes().size(), 3u);
        // Reading frees the slot but does not compact the array, so nodes 0 and 1 keep their
        // indices and the size stays 3. Compacting is left to the next write.
        EXPECT_EQ(g.nodes()[2].type, NavGraph::FREE);
        EXPECT_EQ(g.freelist(), std::vector<int32_t>{2});
        EXPECT_EQ(g.node_map().size(), 2u);
        EXPECT_EQ(g.find_node({50, 50, 0}), -1);
        EXPECT_EQ(g.nodes()[0].type, NavGraph::MANUAL);
        EXPECT_EQ(g.nodes()[1].type, NavGraph::STATIC);
        // Nodes 0 and 1 each lose their link to the corner and keep the one to each other.
        EXPECT_EQ(g.nodes()[0].link_count, 1);
        EXPECT_EQ(g.nodes()[1].link_count, 1);
        EXPECT_EQ(g.link_flags(0, 1), NavGraph::ONE_WAY_BLOCKED);
        EXPECT_EQ(g.link_flags(1, 0), NavGraph::TEMPORARILY_DISABLED);
        EXPECT_EQ(g.nodes()[0].island, -1);
        ASSERT_EQ(g.lookup().cells().size(), 1u);
        // The fixture's grid has three items, grid_item0 to grid_item2; the corner's must leave
        // the grid along with its node, or queries would return a free slot.
        EXPECT_EQ(g.lookup().cells()[0].items.size(), 2u);
        EXPECT_EQ(g.min(), Vector3(0, 0, 0));
        EXPECT_EQ(g.max(), Vector3(100, 50, 0));
    }
}

TEST_F(NavGraphFiles, TheOffsetMovesThePositionIndexOnly)
{
    NavGraph saved;
    saved.add_link({100, 0, 0}, {200, 0, 0});
    saved.add_static({150, 50, 0});
    saved.build_static();
    read(*graph, written(saved), {10, 0, 0});
    // enabled asks find_node, whose key has moved to 100 + 10 = 110. find_sphere asks the lookup
    // grid, which still holds the stored position 100. The same node therefore answers to a
    // different point in each of the two.
    expect_results({
        {"return tostring(g:enabled(Vector3(110, 0, 0)))", "true"},
        {"return tostring(g:enabled(Vector3(100, 0, 0)))", "false"},
        {"local t = g:find_sphere(Vector3(100, 0, 0), 1) return #t .. ' ' .. near(t[1])", "1 100.0000 0.0000 0.0000"},
        {"return #g:find_sphere(Vector3(110, 0, 0), 1)", "0"},
    });
    EXPECT_EQ(graph->nodes()[size_t(graph->find_node({110, 0, 0}))].position, Vector3(100, 0, 0));
    EXPECT_EQ(graph->min(), saved.min());
}

TEST_F(NavGraphFiles, SavingAndLoadingByScriptGoThroughTheFileSystem)
{
    // The static node is left unlinked on purpose, which is the state that the save below has to
    // refuse.
    run("g:add_link(Vector3(0, 0, 0), Vector3(100, 0, 0)) g:add_static(Vector3(50, 50, 0))");
    EXPECT_NE(error_of("g:save('nav/x.nav')").find("engine/application/source/navigation:104 "
                                                   "_statics_to_link.size() == 0 [NavGraph] Navgraph not built "
                                                   "before save"),
              std::string::npos);
    EXPECT_TRUE(memory.files.empty()) << "a refused save leaves no file";

    run("g:build_static() g:save('nav/x.nav')");
    ASSERT_EQ(memory.files.size(), 1u);
    EXPECT_EQ(memory.read("nav/x.nav"), written(*graph));
    NavGraph other;
    other.push(state());
    lua_setglobal(state(), "h");
    run("h:load('nav/x.nav', Vector3(0, 0, 1))");
    EXPECT_EQ(other.nodes().size(), 3u);
    // Equal indices show that the node order survives the file, and the key at z = 1 that the
    // offset was applied.
    EXPECT_EQ(other.find_node({100, 0, 1}), graph->find_node({100, 0, 0}));
    // Loading again without an offset brings the key back to z = 0: a load replaces the index and
    // does not add to the earlier offset.
    run("h:load('nav/x.nav')");
    EXPECT_EQ(other.find_node({100, 0, 0}), graph->find_node({100, 0, 0}));

    // Backslashes are escaped twice, once for C++ and once for Lua, so the script's name is
    // c:\x.nav. In nav/../../x.nav the first step up only returns to the root and the second one
    // leaves it. 0 / 0 makes the offset a NaN.
    expect_errors({
        {"g:save('../x.nav')", "[NavGraph] Cannot save ../x.nav -- not a name inside the folder"},
        {"g:save('nav/../../x.nav')", "not a name inside the folder"},
        {"g:save('/tmp/x.nav')", "not a name inside the folder"},
        {"g:save('c:\\\\x.nav')", "not a name inside the folder"},
        {"g:save()", "[NavGraph] A file name is needed"},
        {"h:load('..\\\\x.nav')", "[NavGraph] Cannot load ..\\x.nav -- not a name inside the folder"},
        {"h:load('/x.nav')", "not a name inside the folder"},
        {"h:load('nav/x.nav', Vector3(0 / 0, 0, 0))", "is not finite"},
        {"h:load('nav/none.nav')", "nav/none.nav: [NavGraph] Cannot read save file -- cannot open it."},
    });
    EXPECT_EQ(memory.files.size(), 1u);
    // A damaged file is the call's script error, and the graph keeps what it had.
    memory.write("nav/bad.nav", std::string("\x04\0\0\0", 4));
    // The four bytes are a little-endian 4, one above the highest version that is read. Their
    // length is given explicitly because a string built from the bare literal would stop at the
    // first zero.
    EXPECT_NE(error_of("h:load('nav/bad.nav')").find("nav/bad.nav: engine/application/source/navigation:128 version "
                                                     ">= 1 && version <= 3 [NavGraph] Cannot read save file -- "
                                                     "version error."),
              std::string::npos);
    EXPECT_EQ(run("return tostring(h:enabled(Vector3(100, 0, 0)))"), "true");
}

TEST_F(NavGraphFiles, DamagedFilesAreRefusedAndLeaveTheGraphAsItWas)
{
    const Fixture f = fixture(3);
    // Overwrites as many bytes as the value has, so the file keeps its length and the other
    // offsets stay valid. at() throws for a field name the fixture does not list, where operator[]
    // would not compile on the const map.
    auto patched = [&f](const char *field, const std::string &value) {
        std::string bytes = f.bytes;
        bytes.replace(f.fields.at(field), value.size(), value);
        return bytes;
    };
    auto int32 = [](int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    // The grid item of node 0, as the fixture writes it.
    auto patched_item = [&f](int i) { return f.bytes.substr(f.fields.at("grid_item" + std::to_string(i)), 16); };
    const size_t ray = f.fields.at("ray_type");
    // One-byte fields take their value as a character: \x19 is 25 and \xff is -1 in a signed byte.
    // Zero bytes need an explicit length, since a bare "\0" would become an empty string and patch
    // nothing. With three nodes the valid indices are 0 to 2, so 3 is the first one refused.
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } damaged[] = {
        {"version 4", patched("version", int32(4)), "version error."},
        {"version 0", patched("version", int32(0)), "version error."},
        {"link count 25", patched("node0_link_count", "\x19"), "node 0 has 25 links."},
        {"link count -1", patched("node1_link_count", "\xff"), "node 1 has -1 links."},
        {"type 0", patched("node1_type", std::string(1, '\0')), "node 1 has type 0."},
        {"type 4", patched("node1_type", "\x04"), "node 1 has type 4."},
        {"target out of range", patched("node1_link0_target", int32(3)), "node 1 links to node 3 of 3."},
        {"negative target", patched("node0_link1_target", int32(-1)), "node 0 links to node -1 of 3."},
        {"index out of range", patched("index1_node", int32(7)), "index entry 1 names node 7 of 3."},
        {"node count beyond the file", patched("node_count", int32(1000)), "node count 1000 does not fit the file."},
        {"negative node count", patched("node_count", int32(-2)), "node count -2 does not fit the file."},
        {"index count beyond the file", patched("index_count", int32(30)), "index count 30 does not fit the file."},
        {"bad cell count", patched("grid_cell_count", int32(2)), "Damaged grid block"},
        {"grid item out of range", patched("grid_item2", std::string(12, '\0') + int32(5)),
         "the lookup grid names node 5 of 3."},
        {"grid version", patched("grid_version", int32(2)), "Cannot read version"},
        {"grid item at another position", patched("grid_item1", std::string(4, '\0')),
         "the lookup grid's item of node 1 does not match it."},
        {"grid item named twice", patched("grid_item1", patched_item(0)), "the lookup grid's item of node 0"},
        {"non-finite position", patched("node0_position", std::string("\x00\x00\xc0\x7f", 4)),
         "the position of node 0 is not finite."},
        {"ray text without zero at the end", f.bytes.substr(0, ray) + "body", "at the end of the file."},
        {"ray text without zero", f.bytes.substr(0, ray) + std::string(300, 'a'), "within 256 bytes."},
        {"index entry of another node's position", patched("index1_node", int32(0)),
         "index entry 1 does not match node 0."},
        {"a node without its index entry", patched("index_count", int32(2)), "index count 2 for 3 nodes."},
    };
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto &d : damaged)
        cases.emplace_back(d.name, d.reason);
    // A cut at a field keeps the bytes before it, so that field is the first thing missing. The
    // reason is left empty because it depends on the place; find("") matches at 0, so only the
    // common prefix is checked.
    for (const auto &[name, offset] : f.in_order)
        cases.emplace_back("truncated at " + name, "");
    NavGraph saved;
    build_sample(saved);
    const std::string kept = written(saved);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        // Reloaded for each case, so that a graph changed by one failed read cannot affect the
        // next.
        read(*graph, kept);
        // The bytes to compare with come from the loaded graph and not from kept, because loading
        // drops the obstacle mark that build_sample set.
        const std::string loaded = written(*graph);
        // The cases list the damaged rows first and the truncations after them, so an index past
        // the table, less its size, selects the cut.
        const std::string bytes =
            i < std::size(damaged) ? damaged[i].bytes : f.bytes.substr(0, f.in_order[i - std::size(damaged)].second);
        const std::string message = message_of<vko::DataError>([&] { read(*graph, bytes); });
        // The first tag in the message has to be the one that opens the prefix, so no second tag
        // stands before it. Two failed finds would compare equal too, which is why the next check
        // is needed.
        EXPECT_EQ(message.find("[NavGraph] Cannot read save file -- "), message.find("[NavGraph]")) << message;
        EXPECT_NE(message.find("[NavGraph] Cannot read save file -- "), std::string::npos) << message;
        EXPECT_NE(message.find(cases[i].second), std::string::npos) << message;
        EXPECT_EQ(written(*graph), loaded) << "the graph is as it was";
    }
    // Shows that the refusals above come from the patches and not from the fixture itself.
    read(*graph, f.bytes); // the undamaged fixture loads
    EXPECT_EQ(graph->nodes().size(), 3u);
    // The corner does not list the static node back: its link goes with the corner all the same.
    read(*graph, patched("node2_link1_target", int32(2)));
    // The patched target 2 is the corner itself and within range, so the file loads. Node 1 still
    // linked to the corner; going only by the corner's own list would leave that link pointing at
    // a free slot.
    EXPECT_EQ(graph->nodes()[1].link_count, 1);
    EXPECT_EQ(graph->nodes()[1].links[0].target, 0);
    EXPECT_EQ(graph->nodes()[0].link_count, 1);
    EXPECT_EQ(message_of<vko::DataError>([&] { read(*graph, patched("version", int32(4))); }),
              "engine/application/source/navigation:128 version >= 1 && version <= 3 [NavGraph] Cannot read save "
              "file -- version error.");
}

} // namespace
