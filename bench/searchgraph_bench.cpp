// A search graph's path search: 1,000 random pairs on a 178 x 178
// 8-connected grid (31,684 nodes, links both ways, Euclidean lengths),
// against a plain A* over the same adjacency with std::priority_queue, the
// same heuristic and arrays reset for each search, and Boost Graph's
// astar_search; all three answer the same lengths, checked before anything
// is timed. Also the heap's allocations of a warm search and the point
// grid's build.

#include "boostgoal.h"
#include "navigation/searchgraph.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/memory/heap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace {

using vko::SearchGraph;
using vko::Vector3;

constexpr int SIDE = 178;
constexpr int PAIRS = 1000;
constexpr float SPACING = 100.0f;

// Corner (x, y) on the plane z = 0, so at(3, 2) is (300, 200, 0). Equal arguments give bit-equal
// positions, so links added from different corners name a shared node by exactly the same point.
Vector3 at(int x, int y) { return Vector3(float(x) * SPACING, float(y) * SPACING, 0.0f); }

struct Fixture {
    std::unique_ptr<SearchGraph> graph;
    std::vector<std::pair<int32_t, int32_t>> pairs; // node indices
};

// The graph and the pairs are built on the first call and shared from then on, so the searches are
// timed on the same work.
Fixture &fixture()
{
    static Fixture made = [] {
        Fixture f;
        f.graph = std::make_unique<SearchGraph>();
        // A corner links to four of its eight neighbours: right, up, up-right and up-left. The
        // other four links come from those neighbours' own turns, since a link goes both ways. dy
        // is 0 or 1, so y needs no lower bound; at (0, 0) the step (-1, 1) is dropped because x
        // would be -1.
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x)
                for (const auto &[dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{-1, 1}})
                    if (x + dx >= 0 && x + dx < SIDE && y + dy < SIDE)
                        f.graph->add_link(at(x, y), at(x + dx, y + dy), true);
        // Built before the node count is read below, because the pairs are indices into nodes().
        f.graph->build();
        // The fixed seed repeats the same pairs in every run with the same standard library. A
        // pair may name one node twice; its length is then 0.
        std::mt19937 random(110);
        std::uniform_int_distribution<int32_t> node(0, int32_t(f.graph->nodes().size()) - 1);
        for (int i = 0; i < PAIRS; ++i)
            f.pairs.push_back({node(random), node(random)});
        return f;
    }();
    return made;
}

// The peer: textbook A* over the graph's own links, with a closed set.
class PlainAStar {
public:
    // Keeps a reference to the graph and sizes its arrays once, so the graph must outlive this
    // object and gain no nodes after it.
    explicit PlainAStar(const SearchGraph &graph) : _graph(graph)
    {
        const size_t n = graph.nodes().size();
        _g.resize(n);
        _closed.resize(n);
    }
    // Returns the length from start to goal, or -1 when the open queue runs dry first. A shorter
    // way to a queued node pushes a second entry instead of changing the first, so a node can be
    // queued several times.
    float search(int32_t start, int32_t goal)
    {
        const std::vector<SearchGraph::Node> &nodes = _graph.nodes();
        // Both fills touch every node of the graph, however short the path, so this cost is part
        // of each search.
        std::fill(_g.begin(), _g.end(), std::numeric_limits<float>::infinity());
        std::fill(_closed.begin(), _closed.end(), false);
        const Vector3 &target = nodes[size_t(goal)].position;
        using Entry = std::pair<float, int32_t>;
        // std::greater turns the queue into a min-heap: the top has the least length so far plus
        // straight-line distance left, and ties go to the lower node index.
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
        _g[size_t(start)] = 0.0f;
        open.push({(nodes[size_t(start)].position - target).length(), start});
        while (!open.empty()) {
            const int32_t e = open.top().second;
            open.pop();
            // The goal is tested when popped, not when pushed. The straight-line estimate does not
            // exceed the real remaining length, so no entry still queued can lead to a shorter
            // path, rounding aside.
            if (e == goal)
                return _g[size_t(e)];
            // A node met again here is an older, longer entry left in the queue, and its links
            // were already followed.
            if (_closed[size_t(e)])
                continue;
            _closed[size_t(e)] = true;
            const SearchGraph::Node &node = nodes[size_t(e)];
            for (int16_t i = 0; i < node.link_count; ++i) {
                const int32_t k = node.links[i];
                // The link's cost comes from the two positions: 100 for a straight step and about
                // 141.42 for a diagonal one.
                const float g = _g[size_t(e)] + (nodes[size_t(k)].position - node.position).length();
                // An equal length is skipped too, so ties between routes add no further entries to
                // the queue.
                if (_closed[size_t(k)] || !(g < _g[size_t(k)]))
                    continue;
                _g[size_t(k)] = g;
                open.push({g + (nodes[size_t(k)].position - target).length(), k});
            }
        }
        return -1.0f;
    }

private:
    const SearchGraph &_graph;
    std::vector<float> _g;
    std::vector<char> _closed;
};

using vko::bench::BoostGraph;
using vko::bench::Found;
using vko::bench::GoalVisitor;

class BoostAStar {
public:
    // The graph starts with one vertex per node, so vertex numbers and node indices are the same
    // and need no mapping. The link lengths are computed here once and stored as edge weights,
    // whereas the plain search computes them as it goes.
    explicit BoostAStar(const SearchGraph &graph) : _nodes(graph.nodes()), _graph(graph.nodes().size())
    {
        for (size_t a = 0; a < _nodes.size(); ++a)
            for (int16_t i = 0; i < _nodes[a].link_count; ++i)
                boost::add_edge(a, size_t(_nodes[a].links[i]),
                                (_nodes[size_t(_nodes[a].links[i])].position - _nodes[a].position).length(), _graph);
        // Sized once and handed over as raw arrays; astar_search sets up both maps itself at the
        // start of a call, so nothing is reset here between searches.
        _distance.resize(_nodes.size());
        _predecessor.resize(_nodes.size());
    }
    float search(int32_t start, int32_t goal)
    {
        const Vector3 target = _nodes[size_t(goal)].position;
        const auto heuristic = [this, &target](size_t v) { return (_nodes[v].position - target).length(); };
        // Boost's search has no return value to stop it early, so the goal is reported by throwing
        // Found, and the distance is read in the handler. A normal return means the search ended
        // without the goal, which gives -1 as in the plain search.
        try {
            boost::astar_search(_graph, size_t(start), heuristic,
                                boost::visitor(GoalVisitor(size_t(goal)))
                                    .distance_map(_distance.data())
                                    .predecessor_map(_predecessor.data()));
        } catch (const Found &) {
            return _distance[size_t(goal)];
        }
        return -1.0f;
    }

private:
    const std::vector<SearchGraph::Node> &_nodes;
    BoostGraph _graph;
    std::vector<float> _distance;
    std::vector<size_t> _predecessor;
};

// Sums the legs between neighbouring points. An empty path or a single point gives 0, as the loop
// starts at 1.
float length_of(const std::vector<Vector3> &path)
{
    float length = 0;
    for (size_t i = 1; i < path.size(); ++i)
        length += (path[i] - path[i - 1]).length();
    return length;
}

// The three answer the same lengths, or nothing is timed.
void check_lengths()
{
    // Several benchmarks call this before their timed loops; the first call does the work and the
    // later ones return at once.
    static bool checked = false;
    if (checked)
        return;
    Fixture &f = fixture();
    PlainAStar plain(*f.graph);
    BoostAStar boost_search(*f.graph);
    for (const auto &[s, t] : f.pairs) {
        const auto &nodes = f.graph->nodes();
        const float ours = length_of(f.graph->find_path(nodes[size_t(s)].position, nodes[size_t(t)].position, {}));
        const float peer = plain.search(s, t), other = boost_search.search(s, t);
        // The tolerance is a thousandth of the length plus 0.01, so a length of 10,000 may differ
        // by 10.01. It absorbs float sums taken in different orders. An empty path measures 0 and
        // so passes only where the peer's length is practically 0 too.
        if (std::fabs(ours - peer) > 1e-3f * peer + 1e-2f || std::fabs(other - peer) > 1e-3f * peer + 1e-2f) {
            std::fprintf(stderr, "lengths differ from %d to %d: %g, %g, %g\n", s, t, ours, peer, other);
            std::abort();
        }
    }
    checked = true;
}

void BM_SearchGraph(benchmark::State &state)
{
    check_lengths();
    Fixture &f = fixture();
    const auto &nodes = f.graph->nodes();
    // Made once outside the loop and passed to each search as its empty third argument.
    const std::vector<Vector3> none;
    size_t allocations = 0;
    for (auto _ : state) {
        const size_t before = vko::default_heap()->allocation_count();
        for (const auto &[s, t] : f.pairs)
            benchmark::DoNotOptimize(f.graph->find_path(nodes[size_t(s)].position, nodes[size_t(t)].position, none).size());
        // Keeps the largest difference between the two readings around a pass, not a sum, so one
        // pass that allocates shows up even among many that do not.
        allocations = std::max(allocations, vko::default_heap()->allocation_count() - before);
    }
    // The most of any pass of the 1,000 searches (all warm: the length
    // check ran them first).
    state.counters["allocations"] = double(allocations);
}

void BM_PlainAStar(benchmark::State &state)
{
    check_lengths();
    Fixture &f = fixture();
    PlainAStar plain(*f.graph);
    size_t allocations = 0;
    for (auto _ : state) {
        const size_t before = vko::default_heap()->allocation_count();
        for (const auto &[s, t] : f.pairs)
            benchmark::DoNotOptimize(plain.search(s, t));
        allocations = std::max(allocations, vko::default_heap()->allocation_count() - before);
    }
    // The same count over the peer, whose queue grows in every search: it
    // shows the count sees the standard containers' allocations.
    state.counters["allocations"] = double(allocations);
}

void BM_BoostAStar(benchmark::State &state)
{
    check_lengths();
    Fixture &f = fixture();
    // Copying the links into Boost's graph happens before the loop and is not timed.
    BoostAStar boost_search(*f.graph);
    for (auto _ : state)
        for (const auto &[s, t] : f.pairs)
            benchmark::DoNotOptimize(boost_search.search(s, t));
}

// Building the point grid of the graph's 31,684 nodes.
void BM_PointGridBuild(benchmark::State &state)
{
    // Taking the nodes here builds the fixture outside the timed loop. No lengths are checked, as
    // nothing is searched.
    const auto &nodes = fixture().graph->nodes();
    for (auto _ : state) {
        // A new grid in each pass, so the time covers adding the points, the build and the grid's
        // destruction.
        vko::SearchPointGrid grid;
        for (size_t i = 0; i < nodes.size(); ++i)
            grid.add_point(nodes[i].position, int32_t(i));
        grid.build();
        benchmark::DoNotOptimize(grid.grid().cells().data());
    }
}

// One iteration is a pass of all 1,000 pairs, so the milliseconds shown read equally as
// microseconds per search: 50 ms a pass is 50 us a search.
BENCHMARK(BM_SearchGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAStar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostAStar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointGridBuild)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
