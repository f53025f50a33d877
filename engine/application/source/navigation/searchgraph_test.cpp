// Search graphs as scripts and the search service see them: assembly,
// the build that keeps the largest part, searches with their avoid entries,
// the point grid's sizing, filling and lookups (degenerate boxes among
// them), the refusals of a graph's state, the node cap and the stamp wrap.

#include "navigation/scriptsearch.h"
#include "navigation/searchgraph.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/memory/heap.h"
#include "veskox/utility/error.h"

#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/referencetool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::SearchGraph;
using vko::SearchPointGrid;
using vko::Vector3;

// Positions as "x,y" with the graph's helpers for scripts.
const char *const HELPERS = R"(
V = Vector3
function texts(list)
    local out = {}
    for i, v in ipairs(list) do out[i] = string.format('%g,%g', v.x, v.y) end
    return table.concat(out, ' ')
end
function chain(g, points, both)
    for i = 1, #points - 1 do g:add_link(points[i], points[i + 1], both) end
end
)";

// Fixture for the script-side tests. Script globals outlive a single run() call, so the V, texts
// and chain helpers, and a g set by one chunk, are there for the next. The script service is bound
// to the global Search, which lets a test build a graph by script and then look at the same object
// through graph().
class SearchGraphs : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<vko::ScriptSearch>::record_class();
        vko::ScriptReference<vko::SearchMap>::record_class();
        vko::ScriptReference<vko::SearchMapObject>::record_class();
        vko::ScriptReference<SearchGraph>::record_class();
        vko::ScriptReference<vko::NavGraph>::record_class();
        MathScriptTest::SetUp();
        // Created after the base set-up because push() needs the Lua state. push() leaves the
        // handle on the Lua stack, and lua_setglobal pops it again while naming it Search.
        search = std::make_unique<vko::ScriptSearch>();
        search->push(state());
        lua_setglobal(state(), "Search");
        run(HELPERS);
    }
    void TearDown() override
    {
        // The service with its graphs goes before the host, the reverse of the order in which
        // SetUp made them.
        search.reset();
        host.reset();
    }
    // Names the graph that scripts reach as Search:graph('g'), making it if no script has asked
    // for it yet. Clearing the service ends the graph's life, so don't hold the reference across
    // search->clear().
    SearchGraph &graph() { return search->graph(vko::idstring("g")); }
    // The script error of the code holds the text.
    void expect_refusal(const std::string &code, const std::string &text)
    {
        // The text is looked for as a part of the message, since an error raised through a script
        // may carry more around it. A failure prints only the first 300 characters.
        const std::string message = error_of(code);
        EXPECT_NE(message.find(text), std::string::npos) << message.substr(0, 300);
    }

    std::unique_ptr<vko::ScriptSearch> search;
};

// Each case runs a script on a fresh graph g, compares the string it returns, then counts the
// lines logged about dropped links and last looks at the nodes from C++ if it has a check.
TEST_F(SearchGraphs, EdgeCases)
{
    struct Case {
        const char *name;
        const char *code;
        const char *expected;
        // The exact number of dropped-link lines the case must log. The default of 0 makes every
        // other case assert that no link was dropped.
        size_t link_lines = 0;
        std::function<void(const SearchGraph &)> check = nullptr;
    };
    // A found path lists the asked start, the nodes, then the asked end. An end lying right on a
    // node therefore shows twice, and two ends nearest to one node still give three positions.
    // Among the avoid entries, V(5, 5, 5) matches no node and changes nothing; the sphere of
    // radius 2 about (10, 1, 0) takes in the node at (10, 0, 0), 1 away, while the one about (10,
    // 5, 0) is 5 away and leaves all five positions.
    const Case cases[] = {
        {"a one-way link is searched one way only",
         "g:add_link(V(0, 0, 0), V(10, 0, 0)); g:build()\n"
         "return #g:search(V(9, 0, 0), V(1, 0, 0)) .. ' | ' .. texts(g:search(V(1, 0, 0), V(9, 0, 0)))",
         "0 | 1,0 0,0 10,0 9,0"},
        {"the thirteenth link of a node is logged and dropped",
         "for i = 1, 13 do local a = i * math.pi / 7; g:add_link(V(0, 0, 0), V(10 * math.cos(a), 10 * math.sin(a), 0)) "
         "end\n"
         "g:build(); return #g:neighbors(V(0, 0, 0))",
         "12", 1,
         [](const SearchGraph &g) {
             // The hub is made first and gets index 0, the targets 1 to 13. The node of the
             // thirteenth link exists although the link to it was dropped, hence 14 nodes for 12
             // links.
             ASSERT_EQ(g.nodes().size(), 14u);
             for (int i = 0; i < 12; ++i)
                 EXPECT_EQ(g.nodes()[0].links[i], i + 1);
         }},
        {"of groups of 3 and 5 only the 5 answer",
         "chain(g, {V(100, 50, 0), V(101, 50, 0), V(102, 50, 0)}, true)\n"
         "chain(g, {V(0, 0, 0), V(1, 0, 0), V(2, 0, 0), V(3, 0, 0), V(4, 0, 0)}, true); g:build()\n"
         "return texts({g:find_close(V(101, 50, 0))}) .. ' | ' .. texts(g:search(V(100, 50, 0), V(0, 0, 0))) .. ' | ' "
         ".. #g:find_sphere(V(101, 50, 0), 10)",
         "4,0 | 100,50 4,0 3,0 2,0 1,0 0,0 0,0 | 0",
         0,
         [](const SearchGraph &g) {
             // The group of three was added first and holds indices 0 to 2. Losing to the larger
             // part takes their links away but neither removes nor renumbers them.
             for (int i = 0; i < 3; ++i)
                 EXPECT_EQ(g.nodes()[size_t(i)].link_count, 0) << i;
             for (int i = 3; i < 8; ++i)
                 EXPECT_GT(g.nodes()[size_t(i)].link_count, 0) << i;
             // The position map still knows all eight nodes after the build, which is why leaving
             // the point grid is what keeps the small group out of lookups.
             EXPECT_EQ(g.node_of_position().size(), 8u);
         }},
        {"of equal parts the one with the lowest node survives",
         "chain(g, {V(50, 0, 0), V(51, 0, 0), V(52, 0, 0)}, true)\n"
         "chain(g, {V(0, 0, 0), V(1, 0, 0), V(2, 0, 0)}, true); g:build()\n"
         "return texts({g:find_close(V(0, 0, 0))}) .. ' | ' .. #g:neighbors(V(1, 0, 0))",
         "50,0 | 1"},
        {"ends on one node give three positions",
         "g:add_link(V(0, 0, 0), V(10, 0, 0), true); g:build()\n"
         "return texts(g:search(V(1, 0, 0), V(2, 0, 0)))",
         "1,0 0,0 2,0"},
        {"an avoided start does not block, an avoided middle does",
         "chain(g, {V(0, 0, 0), V(10, 0, 0), V(20, 0, 0)}, true); g:build()\n"
         "return texts(g:search(V(0, 0, 0), V(20, 0, 0), V(0, 0, 0), V(20, 0, 0), V(5, 5, 5))) .. ' | ' "
         ".. #g:search(V(0, 0, 0), V(20, 0, 0), V(10, 0, 0)) .. ' ' "
         ".. #g:search(V(0, 0, 0), V(20, 0, 0), 'sphere', V(10, 1, 0), 2) .. ' ' "
         ".. #g:search(V(0, 0, 0), V(20, 0, 0), 'sphere', V(10, 5, 0), 2)",
         "0,0 0,0 10,0 20,0 20,0 | 0 0 5"},
        {"an avoid entry of another kind is passed over",
         "chain(g, {V(0, 0, 0), V(10, 0, 0), V(20, 0, 0)}, true); g:build()\n"
         "return #g:search(V(0, 0, 0), V(20, 0, 0), 42, {}, V(10, 0, 0)) .. ' ' "
         ".. #g:search(V(0, 0, 0), V(20, 0, 0), 'cube', V(7, 7, 7))",
         "0 5"},
        {"a detour is taken around an avoided node",
         "chain(g, {V(0, 0, 0), V(10, 0, 0), V(20, 0, 0)}, true); chain(g, {V(0, 0, 0), V(10, 30, 0), V(20, 0, 0)}, true)\n"
         "g:build(); return texts(g:search(V(0, 0, 0), V(20, 0, 0))) .. ' | ' "
         ".. texts(g:search(V(0, 0, 0), V(20, 0, 0), V(10, 0, 0)))",
         "0,0 0,0 10,0 20,0 20,0 | 0,0 0,0 10,30 20,0 20,0"},
        {"a built graph without nodes answers nothing",
         "g:build(); return #g:search(V(0, 0, 0), V(1, 0, 0)) .. ' ' .. #g:neighbors(V(0, 0, 0)) .. ' ' "
         ".. texts({g:find_close(V(3, 3, 3))}) .. ' ' .. #g:find_sphere(V(0, 0, 0), 10)",
         "0 0 0,0 0"},
        {"a link from a new position to itself makes two nodes",
         "g:add_link(V(3, 4, 0), V(3, 4, 0)); g:build(); return texts(g:neighbors(V(3, 4, 0)))", "3,4", 0,
         [](const SearchGraph &g) {
             // Both ends are looked up as missing before either is made, so one position gets two
             // nodes. The map keeps the second, index 1, and the only link runs from node 0 to it.
             ASSERT_EQ(g.nodes().size(), 2u);
             EXPECT_EQ(g.node_of_position().at(Vector3(3, 4, 0)), 1);
             EXPECT_EQ(g.nodes()[0].link_count, 1);
             EXPECT_EQ(g.nodes()[0].links[0], 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the graph of the case before. All cases use the name g, and a graph that is
        // already built would refuse the next case's add_link.
        search->clear();
        // The log runs on through all cases, so only the growth since this point belongs to the
        // current one.
        const size_t before = environment.count_lines_starting("ERR|[SearchGraph] Node cannot have more than 12 links.");
        EXPECT_EQ(run(std::string("g = Search:graph('g')\n") + c.code), c.expected);
        EXPECT_EQ(environment.count_lines_starting("ERR|[SearchGraph] Node cannot have more than 12 links.") - before,
                  c.link_lines);
        // Runs last because the checks look at link counts as the build left them.
        if (c.check)
            c.check(graph());
    }
}

TEST_F(SearchGraphs, RefusalsOfTheGraphsStateLeaveItAsItWas)
{
    // The expected texts are matched literally, with the place, the number and the condition in
    // them. A change to any of these in the graph's messages has to be made here too.
    const std::pair<const char *, const char *> unbuilt[] = {
        {"g:search(V(0, 0, 0), V(1, 0, 0))",
         "engine/application/source/unitsearch:568 _built Must build before search."},
        // The state is checked before an avoid entry is read.
        {"g:search(V(0, 0, 0), V(1, 0, 0), 'sphere')",
         "engine/application/source/unitsearch:568 _built Must build before search."},
        {"g:neighbors(V(0, 0, 0))", "engine/application/source/unitsearch:611 _built Must build before neighbors."},
        {"g:find_close(V(0, 0, 0))",
         "engine/application/source/unitsearch:625 _built Must build before find_close."},
        {"g:find_sphere(V(0, 0, 0), 5)",
         "engine/application/source/unitsearch:640 _built Must build before find_sphere."},
    };
    const std::pair<const char *, const char *> built[] = {
        {"g:add_link(V(0, 0, 0), V(5, 5, 0))",
         "engine/application/source/unitsearch:475 !_built Cannot add to built search graph."},
        {"g:build()", "engine/application/source/unitsearch:514 !_built Cannot build search graph twice."},
    };
    // One link both ways: two nodes with one link each. The checks below compare against these
    // counts after every refused call.
    run("g = Search:graph('g'); g:add_link(V(0, 0, 0), V(1, 0, 0), true)");
    for (const auto &[code, expected] : unbuilt) {
        SCOPED_TRACE(code);
        expect_refusal(code, expected);
        EXPECT_FALSE(graph().built());
        EXPECT_EQ(graph().nodes().size(), 2u);
    }
    // In Lua 0 / 0 is NaN and 1 / 0 is infinity. A NaN coordinate must not become a map key:
    // PositionOrder would find it neither less nor greater than any other x, so it would count as
    // equal to every key. The finite end of a refused link must not be made either, such as V(1,
    // 1, 1) in the first call, so the count stays at 2.
    const char *const not_finite[] = {"g:add_link(V(0 / 0, 0, 0), V(1, 1, 1))", "g:add_link(V(0, 0, 0), V(0, 1 / 0, 0))",
                                      "g:add_link(V(0, 0, 0), V(0, 0, -1 / 0), true)"};
    for (const char *code : not_finite) {
        SCOPED_TRACE(code);
        EXPECT_NE(error_of(code).find("is not finite"), std::string::npos);
        EXPECT_EQ(graph().nodes().size(), 2u);
        EXPECT_EQ(graph().nodes()[0].link_count, 1);
    }
    // From here the state is the opposite one: searching is allowed, while adding a link or
    // building again is refused.
    run("g:build()");
    for (const auto &[code, expected] : built) {
        SCOPED_TRACE(code);
        expect_refusal(code, expected);
        EXPECT_EQ(graph().nodes().size(), 2u);
        EXPECT_EQ(graph().nodes()[0].link_count, 1);
    }
    // The graph still answers after the refusals. Both asked ends lie on nodes, so each position
    // appears twice.
    EXPECT_EQ(run("return texts(g:search(V(0, 0, 0), V(1, 0, 0)))"), "0,0 0,0 1,0 1,0");

    // The point grid keeps a built state of its own, so it is tried here without a graph around
    // it.
    SearchPointGrid grid;
    grid.add_point(Vector3(0, 0, 0), 0);
    grid.build();
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { grid.add_point(Vector3(1, 1, 1), 1); }),
              "engine/application/source/unitsearch:238 !_built Cannot add points to built grid.");
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { grid.remove_point(0); }),
              "engine/application/source/unitsearch:247 !_built Cannot remove points from built grid.");
    // Shows that both refused calls did nothing: had point 1 been added it would be the answer at
    // its own position, and had point 0 been removed there would be none.
    EXPECT_EQ(grid.closest(Vector3(1, 1, 1)), 0);
}

TEST_F(SearchGraphs, TheNodeCapRefusesALinkWholeAndChangesNothing)
{
    // Fills the graph to one node below the cap. Every i gives another position, in rows of 200,
    // so no two calls share a spot.
    SearchGraph &g = graph();
    for (int i = 0; i < 32767; ++i)
        g.add_node(Vector3(float(i % 200), float(i / 200), 0));
    // Two new ends would pass the cap: neither is made.
    const std::string refusal = vko::testing::message_of<vko::ArgumentError>(
        [&] { g.add_link(Vector3(-1, -1, 0), Vector3(-2, -2, 0), false); });
    EXPECT_NE(refusal.find("_nodes.size() < 32768 Search graph cannot hold more than 32768 nodes."), std::string::npos)
        << refusal;
    // The node list and the point grid are checked together, since a node made for the first end
    // before the refusal would show in both.
    EXPECT_EQ(g.nodes().size(), 32767u);
    EXPECT_EQ(g.point_grid().points().size(), 32767u);
    // Only one end is new here, so the link fits. Its node gets index 32767, the largest an
    // int16_t link can hold, and the checks below read it back in both directions.
    g.add_link(Vector3(0, 0, 0), Vector3(-1, -1, 0), true);
    ASSERT_EQ(g.nodes().size(), 32768u);
    EXPECT_EQ(g.nodes()[32767].links[0], 0);
    EXPECT_EQ(g.nodes()[0].links[0], 32767);
    // Now the graph is full, and a single new end is enough for a refusal.
    expect_refusal("Search:graph('g'):add_link(V(0, 0, 0), V(-3, -3, 0))",
                   "_nodes.size() < 32768 Search graph cannot hold more than 32768 nodes.");
    EXPECT_EQ(g.nodes().size(), 32768u);
    EXPECT_EQ(g.nodes()[0].link_count, 1);
    // Links between existing nodes are still made.
    g.add_link(Vector3(1, 0, 0), Vector3(0, 0, 0), false);
    EXPECT_EQ(g.nodes()[1].link_count, 1);
}

TEST_F(SearchGraphs, SearchesStayRightAcrossTheStampWrap)
{
    // Stamps from 0 on, so that a counter starting again meets them.
    SearchGraph::set_stamp_counter(0);
    // The graph has a short way of length 20 through (10, 0, 0) and a detour of about 63 through
    // (10, 30, 0). both() searches twice, the second time avoiding the middle node, so the two
    // answers differ and marks left over from one search would show in the next.
    run("g = Search:graph('g')\n"
        "chain(g, {V(0, 0, 0), V(10, 0, 0), V(20, 0, 0)}, true); chain(g, {V(0, 0, 0), V(10, 30, 0), V(20, 0, 0)}, true)\n"
        "g:build()\n"
        "function both() return texts(g:search(V(0, 0, 0), V(20, 0, 0))) .. ' | ' "
        ".. texts(g:search(V(0, 0, 0), V(20, 0, 0), V(10, 0, 0))) end");
    // Stamped 1 by its build, then left alone.
    run("h = Search:graph('h'); chain(h, {V(0, 100, 0), V(10, 100, 0), V(20, 100, 0)}, true); h:build()");
    const std::string expected = "0,0 0,0 10,0 20,0 20,0 | 0,0 0,0 10,30 20,0 20,0";
    // Confirms the answers with ordinary stamps first, so that a later mismatch can only come from
    // the wrap.
    ASSERT_EQ(run("return both()"), expected);
    // The second search after the wrap takes stamp 0 again, and the other
    // graph's next one stamp 1, which its nodes still bear unless the wrap
    // cleared them.
    SearchGraph::set_stamp_counter(std::numeric_limits<int32_t>::max() - 1);
    EXPECT_EQ(run("return both()"), expected);
    EXPECT_EQ(run("return texts(h:search(V(0, 100, 0), V(20, 100, 0)))"), "0,100 0,100 10,100 20,100 20,100");
    // The starts place the wrap at different points in the run of searches, down to the very first
    // one.
    for (const int32_t start : {std::numeric_limits<int32_t>::max() - 3, std::numeric_limits<int32_t>::max() - 1,
                                std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(start);
        SearchGraph::set_stamp_counter(start);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(run("return both()"), expected) << i;
        // Four rounds of two searches take eight stamps, so a counter that started again from 0 is
        // at most 8. One that had not wrapped would still be near the int32_t maximum, or
        // negative.
        EXPECT_GE(SearchGraph::stamp_counter(), 0);
        EXPECT_LE(SearchGraph::stamp_counter(), 8);
    }
}

float path_length(const std::vector<Vector3> &path)
{
    float length = 0;
    // Starts at 1 so that each step has a predecessor; an empty path or a single position gives 0.
    for (size_t i = 1; i < path.size(); ++i)
        length += (path[i] - path[i - 1]).length();
    return length;
}

// Takes the next three numbers off the stream, so the order of calls decides which position is
// which.
Vector3 read_position(std::istream &in)
{
    Vector3 p;
    in >> p.x >> p.y >> p.z;
    return p;
}

// Grids and geometric graphs, some links one way, against Dijkstra's lengths
// of an independent tool; unreachable pairs are empty on both sides.
TEST(SearchGraphPaths, LengthsAreThoseOfDijkstra)
{
    // The tool's output is read line by line: "graph" and a name open a new graph, "l" adds a
    // link, "q" asks for a path and gives its length, "end" closes the graph.
    std::istringstream lines(vko::testing::reference_tool_output("search_graph_reference.py", {"110"}));
    std::unique_ptr<SearchGraph> g;
    std::string name;
    int graphs = 0, searches = 0, unreachable = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "graph") {
            // Takes the rest of the line, so a name may contain spaces.
            std::getline(in >> std::ws, name);
            g = std::make_unique<SearchGraph>();
        } else if (kind == "l") {
            // The first position is read in a statement of its own, because C++ leaves the order
            // in which arguments are evaluated open and two reads in one call could swap the ends.
            // Links are added one way, so a two-way link needs two lines.
            const Vector3 a = read_position(in);
            g->add_link(a, read_position(in), false);
        } else if (kind == "q") {
            // The first query builds the graph. All links have to come before it, as a built graph
            // refuses more.
            if (!g->built())
                g->build();
            const Vector3 from = read_position(in), to = read_position(in);
            double expected = 0;
            in >> expected;
            const std::vector<Vector3> path = g->find_path(from, to, {});
            SCOPED_TRACE(name + ": " + line);
            ++searches;
            // A negative length stands for an unreachable pair, for which find_path must return an
            // empty list.
            if (expected < 0) {
                ++unreachable;
                EXPECT_TRUE(path.empty());
            } else {
                // Stops the test here if the path is empty, since front() and back() need an
                // element.
                ASSERT_FALSE(path.empty());
                EXPECT_EQ(path.front(), from);
                EXPECT_EQ(path.back(), to);
                // Lengths are compared rather than nodes, since several paths can be equally
                // short. The tolerance grows with the length: 0.101 for a length of 1000, and
                // about 0.001 for very short paths, which allows for summing in float.
                EXPECT_NEAR(path_length(path), expected, 1e-4 * expected + 1e-3);
            }
        } else if (kind == "end") {
            ++graphs;
        }
    }
    // The counts guard against output that is empty or cut short, with which the loop would pass
    // having compared little or nothing.
    EXPECT_EQ(graphs, 6);
    EXPECT_GT(searches, 400);
    EXPECT_GT(unreachable, 0);
}

// An 8-connected grid of side x side nodes 10 apart, both ways.
void grid_graph(SearchGraph &g, int side)
{
    const auto at = [](int x, int y) { return Vector3(float(x) * 10, float(y) * 10, 0); };
    // Each node links to its right neighbour and the three in the next row. Being two-way, these
    // links also supply the other four directions, so each pair is linked once and an inner node
    // has 8 links, below the limit of 12. dy is never negative, so y needs no lower check.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (const auto &[dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{-1, 1}})
                if (x + dx >= 0 && x + dx < side && y + dy < side)
                    g.add_link(at(x, y), at(x + dx, y + dy), true);
}

TEST(SearchGraphPaths, AWarmSearchAllocatesNothing)
{
    SearchGraph g;
    grid_graph(g, 30);
    g.build();
    // Made before counting begins, so that its own allocation stays out of the measurement.
    const std::vector<Vector3> avoid = {Vector3(50, 50, 0), Vector3(60, 50, 0)};
    // Reads only the size of the returned list; copying the list would itself allocate and spoil
    // the count.
    const auto searches = [&] {
        size_t lengths = 0;
        for (int i = 0; i < 20; ++i)
            lengths += g.find_path(Vector3(float(i), 0, 0), Vector3(290, 290 - float(i) * 10, 0), avoid).size();
        return lengths;
    };
    searches(); // the shared lists grow to their size
    const size_t before = vko::default_heap()->allocation_count();
    const size_t lengths = searches();
    EXPECT_EQ(vko::default_heap()->allocation_count() - before, 0u);
    // An empty answer would allocate nothing either. Twenty paths of asked start, one node and
    // asked end make 60 positions, so a larger sum shows that real paths were found.
    EXPECT_GT(lengths, 20u * 3);
}

// A grid of the points, each with its index as value.
SearchPointGrid built_grid(const std::vector<Vector3> &points)
{
    SearchPointGrid grid;
    // The build empties the grid's own list, so callers keep their vector to get from a value back
    // to its position.
    for (size_t i = 0; i < points.size(); ++i)
        grid.add_point(points[i], int32_t(i));
    grid.build();
    return grid;
}

// A point may be filed in several cells, so the count is for one cell only; a result above 1 would
// mean the same point filed twice there.
size_t count_in(const vko::Grid2D &grid, int32_t column, int32_t row, int32_t value)
{
    const auto &items = grid.cell(column, row).items;
    return size_t(std::count_if(items.begin(), items.end(), [value](const auto &item) { return item.value == value; }));
}

TEST(SearchPointGrids, CellsFollowTheCountAndTheBoxsShape)
{
    struct Case {
        const char *name;
        int count;
        float width, depth;
        int32_t cells_x, cells_y;
    };
    // At three points a cell, five points still make one cell and six make two, laid along the
    // longer side. Thirty points in a box of 100 x 10 make ten cells in one row, while nine in a
    // square box end as 2 x 2.
    const Case cases[] = {
        {"one point", 1, 10, 10, 1, 1},   {"two", 2, 10, 10, 1, 1},          {"five", 5, 10, 10, 1, 1},
        {"six, wide", 6, 30, 10, 2, 1},   {"six, tall", 6, 10, 30, 1, 2},    {"six, square", 6, 10, 10, 2, 1},
        {"nine, square", 9, 10, 10, 2, 2}, {"thirty, wide", 30, 100, 10, 10, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vector3> points;
        // The indices 0 to 3 give (0, 0), (width, 0), (0, depth) and (width, depth), after which
        // they repeat. One or two points span no depth at all, so these cases also go through the
        // widening of the box.
        for (int i = 0; i < c.count; ++i) // the box's corners come first
            points.push_back(Vector3(i % 2 == 0 ? 0.0f : c.width, (i / 2) % 2 == 0 ? 0.0f : c.depth, 0.0f));
        const SearchPointGrid grid = built_grid(points);
        EXPECT_TRUE(grid.built());
        EXPECT_TRUE(grid.points().empty());
        EXPECT_EQ(grid.grid().cells_x(), c.cells_x);
        EXPECT_EQ(grid.grid().cells_y(), c.cells_y);
        // The points sit only on the box's corners, yet inner cells, such as the middle ones of
        // the row of ten, must hold something too, or a lookup there would find nothing.
        for (const auto &cell : grid.grid().cells())
            EXPECT_FALSE(cell.items.empty());
    }
}

TEST(SearchPointGrids, PointsGoToTheirNearestCornerAndAreReportedOnce)
{
    // Six points over a box of 4 x 1 make two columns with corners at x = 0,
    // 2 and 4; the point at x = 1 lies halfway between the first two.
    const SearchPointGrid grid =
        built_grid({Vector3(0, 0, 0), Vector3(0, 1, 0), Vector3(4, 0, 0), Vector3(4, 1, 0), Vector3(2.5f, 1, 0),
                    Vector3(1, 0, 0)});
    ASSERT_EQ(grid.grid().cells_x(), 2);
    ASSERT_EQ(grid.grid().cells_y(), 1);
    // The higher corner (2, 0): filed once on each side of it, and no corner
    // left for the ring search to file it again.
    EXPECT_EQ(count_in(grid.grid(), 0, 0, 5), 1u);
    // The corner at x = 2 belongs to both columns, so the same point must stand in the second cell
    // as well.
    EXPECT_EQ(count_in(grid.grid(), 1, 0, 5), 1u);
    // The box's corner (min.x, min.y) has one cell around it.
    EXPECT_EQ(count_in(grid.grid(), 0, 0, 0), 1u);
    EXPECT_EQ(count_in(grid.grid(), 1, 0, 0), 0u);
    // The 99 stands for what a caller already has in the list. It must stay in front: sorting the
    // whole list instead of the appended part would give 5, 99.
    std::vector<int32_t> found = {99};
    grid.sphere_set(Vector3(1, 0, 0), 0.5f, found);
    EXPECT_EQ(found, (std::vector<int32_t>{99, 5}));
    found.clear();
    // The radius covers both columns, where points 4 and 5 are filed on either side of the middle
    // corners, yet each value must come out once.
    grid.sphere_set(Vector3(2, 0.5f, 0), 10, found);
    EXPECT_EQ(found, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    // The bounds stay those of every point added, a removed one too.
    SearchPointGrid removed;
    removed.add_point(Vector3(-5, 0, 0), 0);
    removed.add_point(Vector3(5, 2, 1), 1);
    removed.add_point(Vector3(0, 1, 0), 2);
    // Value 2, the last in the list, moves into the place of value 0, so the order becomes 2, 1.
    // The minimum x of -5 came from the removed point alone and stays.
    removed.remove_point(0);
    EXPECT_EQ(removed.points().size(), 2u);
    EXPECT_EQ(removed.points()[0].value, 2);
    EXPECT_EQ(removed.min().x, -5);
    EXPECT_EQ(removed.max().z, 1);
}

TEST(SearchPointGrids, ClosestIsAtMostACellDiagonalFartherThanTheNearest)
{
    struct Case {
        unsigned seed;
        int count;
        float width, depth;
    };
    const Case cases[] = {{1, 7, 100, 100}, {2, 200, 1000, 1000}, {3, 1000, 2000, 50}, {4, 3000, 40, 900}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::mt19937 random(c.seed);
        std::uniform_real_distribution<float> x(0, c.width), y(0, c.depth), z(-5, 5);
        std::vector<Vector3> points;
        for (int i = 0; i < c.count; ++i)
            points.push_back(Vector3(x(random), y(random), z(random)));
        const SearchPointGrid grid = built_grid(points);
        const vko::Grid2D &cells = grid.grid();
        // The diagonal is that of a cell in x and y only; the grid has no layers in z.
        const float diagonal = std::hypot((cells.max().x - cells.min().x) / float(cells.cells_x()),
                                          (cells.max().y - cells.min().y) / float(cells.cells_y()));
        for (int q = 0; q < 500; ++q) {
            const Vector3 p(x(random), y(random), z(random));
            // Finds the true nearest distance by going through all points, as the measure for the
            // grid's answer.
            float nearest = std::numeric_limits<float>::max();
            for (const Vector3 &point : points)
                nearest = std::min(nearest, (point - p).length());
            const int32_t found = grid.closest(p);
            // Must stop here on -1, which as a size_t would index far outside the points.
            ASSERT_GE(found, 0);
            // The lookup scans one cell, and a nearer point may be filed only in another, so the
            // answer may be farther by up to a diagonal. The factor leaves room for float
            // rounding.
            ASSERT_LE((points[size_t(found)] - p).length(), nearest + diagonal * 1.0001f) << q;
        }
    }
}

TEST(SearchPointGrids, DegenerateBoxesAnswerRealNodes)
{
    struct Case {
        const char *name;
        std::function<Vector3(int)> at;
        int count;
    };
    const Case cases[] = {
        {"10,000 on a line of one y", [](int i) { return Vector3(float(i) * 0.5f, 5, 0); }, 10000},
        {"10,000 on a line of one x", [](int i) { return Vector3(-7, float(i) * 2.0f, float(i % 3)); }, 10000},
        {"one node", [](int) { return Vector3(12, -30, 4); }, 1},
        {"two on one spot", [](int) { return Vector3(1, 1, 1); }, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SearchGraph g;
        // Links neighbours along the line. With two on one spot this is a link from a position to
        // itself, which makes two nodes; with one node the loop does nothing, so the node is added
        // directly below.
        for (int i = 0; i + 1 < c.count; ++i)
            g.add_link(c.at(i), c.at(i + 1), true);
        if (c.count == 1)
            g.add_node(c.at(0));
        g.build();
        for (int q = 0; q < 200; ++q) {
            // 7919 shares no factor with 10,000, so the 200 queries meet 200 different nodes
            // spread over the line: q = 1 asks at 7919, q = 2 at 5838.
            const int i = (q * 7919) % c.count;
            const Vector3 near = c.at(i) + Vector3(0.1f, -0.2f, 0.05f);
            const Vector3 found = g.find_close(near);
            // The answer must be exactly a node's position. find_close gives (0, 0, 0) when it
            // finds none, and no case has a node there, so that answer fails too.
            const auto node = g.node_of_position().find(found);
            ASSERT_NE(node, g.node_of_position().end()) << found;
            ASSERT_LE((found - near).length(), 8.0f) << q; // a cell's diagonal at most
        }
        // A position far outside the box must still be answered with a real node.
        EXPECT_NE(g.node_of_position().find(g.find_close(Vector3(1e6f, 1e6f, 0))), g.node_of_position().end());
    }
}

} // namespace
