// A navigation graph's search and build.
//
// Search: 1,000 random pairs on a built 224 x 224 8-connected grid graph
// (50,176 nodes, 100 cm apart, heights jittered by up to 40 cm), weight 1.4,
// edge costs the planar distance plus twice the height difference, the pop
// cap above the node count. The peer is a plain A* over the same links,
// costs, weight and heuristic with std::priority_queue and arrays reset for
// each search; both answer the same path costs, checked before anything is
// timed. Boost Graph's astar_search over the same edges is reported beside
// them (it reopens closed vertices, so its weighted costs may differ).
//
// Build: build_static over 10,000 static nodes (100 x 100, 100 cm apart) on
// a Bullet floor with 200 fixed boxes, against the same physics questions
// asked of Bullet bare: every ray the build casts as a closest-hit rayTest,
// every clearance box as one contactTest of an equal box. The aim is that
// the build's own work (grid, candidates, alignment, links, islands) stays
// below a tenth of its total.

#include "boostgoal.h"
#include "fixedlevel.h"
#include "navigation/navgraph.h"
#include "world/raycast.h"

#include "veskox/utility/debugstream.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using vko::bench::AnyContact;

using vko::NavGraph;
using vko::Vector3;

constexpr int SIDE = 224;
constexpr int PAIRS = 1000;
constexpr float SPACING = 100.0f;
constexpr float WEIGHT = NavGraph::SEARCH_WEIGHT;

struct SearchFixture {
    std::unique_ptr<NavGraph> graph;
    std::vector<std::pair<int32_t, int32_t>> pairs;
};

// The build writes its progress; the benchmarks keep their output clean.
struct QuietInfo {
    QuietInfo() : previous(vko::INF.rdbuf(sink.rdbuf())) {}
    ~QuietInfo() { vko::INF.rdbuf(previous); }
    std::stringstream sink;
    std::streambuf *previous;
};

SearchFixture &search_fixture()
{
    static SearchFixture made = [] {
        SearchFixture f;
        f.graph = std::make_unique<NavGraph>();
        std::mt19937 random(113);
        std::uniform_real_distribution<float> jitter(-40.0f, 40.0f);
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x)
                f.graph->add_node(NavGraph::MANUAL, {float(x) * SPACING, float(y) * SPACING, jitter(random)});
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x)
                for (const auto &[dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{-1, 1}})
                    if (x + dx >= 0 && x + dx < SIDE && y + dy < SIDE)
                        f.graph->link_nodes(x + y * SIDE, x + dx + (y + dy) * SIDE);
        {
            QuietInfo quiet;
            f.graph->build_static();
        }
        f.graph->set_max_search_nodes(SIDE * SIDE * 20);
        std::uniform_int_distribution<int32_t> node(0, SIDE * SIDE - 1);
        for (int i = 0; i < PAIRS; ++i)
            f.pairs.push_back({node(random), node(random)});
        return f;
    }();
    return made;
}

// The peer: textbook weighted A* over the graph's own links, with a closed
// set, its arrays reset for every search.
class PlainAStar {
public:
    explicit PlainAStar(const NavGraph &graph) : _nodes(graph.nodes())
    {
        _g.resize(_nodes.size());
        _closed.resize(_nodes.size());
    }
    float search(int32_t start, int32_t goal)
    {
        std::fill(_g.begin(), _g.end(), std::numeric_limits<float>::infinity());
        std::fill(_closed.begin(), _closed.end(), char(0));
        const Vector3 &target = _nodes[size_t(goal)].position;
        using Entry = std::pair<float, int32_t>;
        const auto later = [](const Entry &a, const Entry &b) { return a.first > b.first; };
        std::priority_queue<Entry, std::vector<Entry>, decltype(later)> open(later);
        _g[size_t(start)] = 0.0f;
        open.push({WEIGHT * NavGraph::edge_cost(_nodes[size_t(start)].position, target), start});
        while (!open.empty()) {
            const int32_t e = open.top().second;
            open.pop();
            if (e == goal)
                return _g[size_t(e)];
            if (_closed[size_t(e)])
                continue;
            _closed[size_t(e)] = 1;
            const NavGraph::Node &node = _nodes[size_t(e)];
            for (int8_t i = 0; i < node.link_count; ++i) {
                if (node.links[i].flags != 0)
                    continue;
                const int32_t k = node.links[i].target;
                const Vector3 &p = _nodes[size_t(k)].position;
                const float g = _g[size_t(e)] + NavGraph::edge_cost(node.position, p);
                if (_closed[size_t(k)] || !(g < _g[size_t(k)]))
                    continue;
                _g[size_t(k)] = g;
                open.push({g + WEIGHT * NavGraph::edge_cost(p, target), k});
            }
        }
        return -1.0f;
    }

private:
    const std::vector<NavGraph::Node> &_nodes;
    std::vector<float> _g;
    std::vector<char> _closed;
};

using vko::bench::BoostGraph;
using vko::bench::Found;
using vko::bench::GoalVisitor;

class BoostAStar {
public:
    explicit BoostAStar(const NavGraph &graph) : _nodes(graph.nodes()), _graph(graph.nodes().size())
    {
        for (size_t a = 0; a < _nodes.size(); ++a)
            for (int8_t i = 0; i < _nodes[a].link_count; ++i) {
                const size_t b = size_t(_nodes[a].links[i].target);
                boost::add_edge(a, b, NavGraph::edge_cost(_nodes[a].position, _nodes[b].position), _graph);
            }
        _distance.resize(_nodes.size());
        _predecessor.resize(_nodes.size());
    }
    float search(int32_t start, int32_t goal)
    {
        const Vector3 target = _nodes[size_t(goal)].position;
        const auto heuristic = [this, &target](size_t v) {
            return WEIGHT * NavGraph::edge_cost(_nodes[v].position, target);
        };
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
    const std::vector<NavGraph::Node> &_nodes;
    BoostGraph _graph;
    std::vector<float> _distance;
    std::vector<size_t> _predecessor;
};

float ours(NavGraph &graph, int32_t s, int32_t t)
{
    static const std::vector<int32_t> none;
    static const std::vector<NavGraph::BlockingSphere> no_spheres;
    return graph.astar(s, t, none, no_spheres) ? graph.nodes()[size_t(t)].cost : -1.0f;
}

// Ours and the plain one answer the same costs, or nothing is timed.
void check_costs()
{
    static bool checked = false;
    if (checked)
        return;
    SearchFixture &f = search_fixture();
    PlainAStar plain(*f.graph);
    for (const auto &[s, t] : f.pairs) {
        const float a = ours(*f.graph, s, t), b = plain.search(s, t);
        if (a != b) {
            std::fprintf(stderr, "costs differ from %d to %d: %g against %g\n", s, t, a, b);
            std::abort();
        }
    }
    checked = true;
}

void BM_NavGraphAStar(benchmark::State &state)
{
    check_costs();
    SearchFixture &f = search_fixture();
    size_t i = 0;
    double cost = 0;
    for (auto _ : state) {
        const auto &[s, t] = f.pairs[i++ % PAIRS];
        cost += ours(*f.graph, s, t);
    }
    benchmark::DoNotOptimize(cost);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NavGraphAStar)->Unit(benchmark::kMicrosecond);

void BM_PlainAStar(benchmark::State &state)
{
    check_costs();
    SearchFixture &f = search_fixture();
    PlainAStar plain(*f.graph);
    size_t i = 0;
    double cost = 0;
    for (auto _ : state) {
        const auto &[s, t] = f.pairs[i++ % PAIRS];
        cost += plain.search(s, t);
    }
    benchmark::DoNotOptimize(cost);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAStar)->Unit(benchmark::kMicrosecond);

void BM_BoostAStar(benchmark::State &state)
{
    SearchFixture &f = search_fixture();
    static BoostAStar boost_search(*f.graph);
    size_t i = 0;
    double cost = 0, excess = 0;
    for (auto _ : state) {
        const auto &[s, t] = f.pairs[i++ % PAIRS];
        cost += boost_search.search(s, t);
    }
    for (int k = 0; k < 50; ++k) { // how far its weighted costs stray from ours
        const auto &[s, t] = f.pairs[size_t(k)];
        excess = std::max(excess, double(boost_search.search(s, t) / std::max(ours(*f.graph, s, t), 1.0f)));
    }
    benchmark::DoNotOptimize(cost);
    state.counters["cost_ratio_max"] = excess;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostAStar)->Unit(benchmark::kMicrosecond);

// ---- the build on Bullet

constexpr int BUILD_SIDE = 100;
constexpr int BOXES = 200;
constexpr float AREA = 5000.0f; // the nodes cover 0..9900 cm in x and y

btVector3 metres(const Vector3 &v) { return {v.x * 0.01f, v.y * 0.01f, v.z * 0.01f}; }

// The level answering the graph as the World does; it can record what it is asked.
struct BuildLevel : vko::bench::FixedLevel, vko::NavigationWorld {
    struct Ray {
        Vector3 from, to;
    };

    BuildLevel()
    {
        std::mt19937 random(113);
        std::uniform_real_distribution<float> spread(0.0f, 2.0f * AREA), height(0.0f, 200.0f);
        add({AREA * 0.01f + 1.0f, AREA * 0.01f + 1.0f, 0.1f}, {AREA, AREA, -10.0f});
        for (int i = 0; i < BOXES; ++i)
            add({0.3f, 0.3f, 0.5f}, {spread(random), spread(random), height(random)});
        publish_instance();
    }
    ~BuildLevel() override { withdraw_instance(); }

    vko::WeakPointer<vko::Unit> weak_unit(lua_State *, int) override { return {}; }
    void push_unit(lua_State *, const vko::WeakPointer<vko::Unit> &) override {}
    std::optional<Vector3> unit_translation(const vko::WeakPointer<vko::Unit> &) override { return std::nullopt; }
    vko::NavigationHit line_cast(const vko::NavigationQuery &query, const Vector3 &from, const Vector3 &to,
                                 float radius) override
    {
        if (recording)
            rays.push_back({from, to});
        const auto start = std::chrono::steady_clock::now();
        const vko::NavigationHit hit = vko::navigation_line_cast(&scene.scene(), query, from, to, radius);
        in_world += std::chrono::steady_clock::now() - start;
        return hit;
    }
    bool box_overlaps(const vko::NavigationQuery &query, const vko::NavigationBox &box) override
    {
        if (recording)
            boxes.push_back(box);
        const auto start = std::chrono::steady_clock::now();
        const bool overlaps = vko::navigation_box_overlaps(&scene.scene(), query, box);
        in_world += std::chrono::steady_clock::now() - start;
        return overlaps;
    }

    // Time spent in the World's casts and overlaps: the rest of a build is its own.
    std::chrono::steady_clock::duration in_world{};
    bool recording = false;
    std::vector<Ray> rays;
    std::vector<vko::NavigationBox> boxes;
};

std::unique_ptr<NavGraph> static_graph()
{
    auto graph = std::make_unique<NavGraph>();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> jitter(-20.0f, 20.0f);
    for (int y = 0; y < BUILD_SIDE; ++y)
        for (int x = 0; x < BUILD_SIDE; ++x)
            graph->add_static({float(x) * SPACING + jitter(random), float(y) * SPACING + jitter(random), 0.0f});
    return graph;
}

void BM_BuildStatic(benchmark::State &state)
{
    BuildLevel level;
    QuietInfo quiet;
    size_t links = 0;
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<NavGraph> graph = static_graph();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        graph->build_static();
        total += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        for (const NavGraph::Node &node : graph->nodes())
            links += size_t(node.link_count);
        graph.reset();
        state.ResumeTiming();
    }
    state.counters["links_per_node"] = double(links) / double(state.iterations()) / (BUILD_SIDE * BUILD_SIDE);
    state.counters["own_share"] = 1.0 - std::chrono::duration<double>(level.in_world).count() /
                                            std::chrono::duration<double>(total).count();
}
BENCHMARK(BM_BuildStatic)->Unit(benchmark::kMillisecond);

// The same questions as one build asks, of Bullet alone.
void BM_BuildStaticBareCalls(benchmark::State &state)
{
    BuildLevel level;
    {
        QuietInfo quiet;
        level.recording = true;
        static_graph()->build_static();
        level.recording = false;
    }
    btCollisionWorld &world = level.scene.scene().bullet_world();
    std::vector<std::pair<btVector3, btVector3>> rays;
    for (const BuildLevel::Ray &ray : level.rays)
        rays.push_back({metres(ray.from), metres(ray.to)});
    std::vector<std::unique_ptr<btBoxShape>> shapes;
    std::vector<std::unique_ptr<btCollisionObject>> objects;
    for (const vko::NavigationBox &box : level.boxes) {
        shapes.push_back(std::make_unique<btBoxShape>(metres(box.half_extents)));
        objects.push_back(std::make_unique<btCollisionObject>());
        btMatrix3x3 basis(box.axes[0].x, box.axes[1].x, box.axes[2].x, box.axes[0].y, box.axes[1].y, box.axes[2].y,
                          box.axes[0].z, box.axes[1].z, box.axes[2].z);
        objects.back()->setWorldTransform(btTransform(basis, metres(box.centre)));
        objects.back()->setCollisionShape(shapes.back().get());
    }
    size_t hits = 0;
    for (auto _ : state) {
        for (const auto &[a, b] : rays) {
            btCollisionWorld::ClosestRayResultCallback closest(a, b);
            world.rayTest(a, b, closest);
            hits += closest.hasHit() ? 1 : 0;
        }
        for (const auto &object : objects) {
            AnyContact contact;
            world.contactTest(object.get(), contact);
            hits += contact.touched ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.counters["rays"] = double(rays.size());
    state.counters["boxes"] = double(objects.size());
}
BENCHMARK(BM_BuildStaticBareCalls)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
