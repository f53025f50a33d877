// The spatial search's two hot paths. The grid's sphere query over 100,000
// random items in a sized grid (a level 100 m across and 1 m high, about 20
// items a cell), with radii of one to four cells, against nanoflann's
// radius search (unsorted) over a 3-D k-d tree of the same points; both
// answer the same sets, checked before anything is timed. And a search
// map's per-frame step over 20 and over 10,000 followed objects, every one
// of them moved before each frame, which should cost the same.

#include "navigation/grid2d.h"
#include "navigation/searchmap.h"

#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using vko::Grid2D;
using vko::Vector3;

constexpr int ITEMS = 100000;
constexpr int QUERIES = 1000;
constexpr float HALF = 5000.0f;  // cm
constexpr float HEIGHT = 100.0f; // cm

struct Points {
    std::vector<Vector3> items, queries;
};

const Points &points()
{
    static const Points made = [] {
        std::mt19937 random(109);
        std::uniform_real_distribution<float> across(-HALF, HALF), up(0.0f, HEIGHT);
        Points p;
        for (int i = 0; i < ITEMS; ++i)
            p.items.push_back({across(random), across(random), up(random)});
        for (int i = 0; i < QUERIES; ++i)
            p.queries.push_back({across(random), across(random), up(random)});
        return p;
    }();
    return made;
}

const Grid2D &grid()
{
    static const Grid2D made = [] {
        Grid2D g({-HALF, -HALF, 0.0f}, {HALF, HALF, HEIGHT}, ITEMS);
        for (int i = 0; i < ITEMS; ++i)
            g.cell_of(points().items[size_t(i)]).items.push_back({points().items[size_t(i)], i});
        return g;
    }();
    return made;
}

float cell_size() { return 2.0f * HALF / float(grid().cells_x()); }

struct Cloud {
    size_t kdtree_get_point_count() const { return points().items.size(); }
    float kdtree_get_pt(size_t index, size_t axis) const { return points().items[index][int(axis)]; }
    template <class Box> bool kdtree_get_bbox(Box &) const { return false; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, uint32_t>;

Tree &tree()
{
    static Cloud cloud;
    static const std::unique_ptr<Tree> made = [] {
        auto t = std::make_unique<Tree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        t->buildIndex();
        return t;
    }();
    return *made;
}

void tree_query(const Vector3 &p, float r, std::vector<std::pair<uint32_t, float>> &matches)
{
    const float at[3] = {p.x, p.y, p.z};
    tree().radiusSearch(at, r * r, matches, nanoflann::SearchParams(32, 0.0f, false));
}

// Both sides must find the same items for every query and radius.
void check_same_sets()
{
    std::vector<int32_t> found;
    std::vector<std::pair<uint32_t, float>> matches;
    for (int cells = 1; cells <= 4; ++cells) {
        for (const Vector3 &q : points().queries) {
            found.clear();
            grid().query_sphere(q, float(cells) * cell_size(), found);
            tree_query(q, float(cells) * cell_size(), matches);
            std::vector<int32_t> expected;
            for (const auto &[index, distance] : matches)
                expected.push_back(int32_t(index));
            std::sort(found.begin(), found.end());
            std::sort(expected.begin(), expected.end());
            if (found != expected) {
                std::fprintf(stderr, "the grid and the tree differ at %d cells\n", cells);
                std::abort();
            }
        }
    }
}

void BM_GridQuerySphere(benchmark::State &state)
{
    const float r = float(state.range(0)) * cell_size();
    std::vector<int32_t> out;
    int64_t found = 0;
    for (auto _ : state) {
        for (const Vector3 &q : points().queries) {
            out.clear();
            grid().query_sphere(q, r, out);
            found += int64_t(out.size());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["found_per_query"] = double(found) / double(state.iterations() * QUERIES);
    state.counters["cell_cm"] = cell_size();
}

void BM_NanoflannRadiusSearch(benchmark::State &state)
{
    const float r = float(state.range(0)) * cell_size();
    std::vector<std::pair<uint32_t, float>> matches;
    int64_t found = 0;
    for (auto _ : state) {
        for (const Vector3 &q : points().queries) {
            tree_query(q, r, matches);
            found += int64_t(matches.size());
        }
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["found_per_query"] = double(found) / double(state.iterations() * QUERIES);
}

// A map following `count` objects spread over the level, rebuilt to its
// size as its first find does.
struct FollowedMap {
    explicit FollowedMap(int count)
    {
        std::mt19937 random(count);
        std::uniform_real_distribution<float> across(-HALF, HALF);
        for (int i = 0; i < count; ++i) {
            objects.push_back(std::make_unique<vko::Object3D>());
            place(*objects.back(), {across(random), across(random), 0.0f});
            map.add(objects.back().get(), {});
        }
        map.find("sphere", {}, 1.0f, 1);
    }
    // Every object a metre along x from where it was, or back.
    void move_all(float phase)
    {
        for (const auto &object : objects) {
            Vector3 at = object->world_matrix().translation();
            at.x += phase;
            place(*object, at);
        }
    }
    static void place(vko::Object3D &object, const Vector3 &at)
    {
        vko::Matrix4 m;
        m.set_translation(at);
        object.set_local_matrix(m);
        object.update_world_transform();
    }

    std::vector<std::unique_ptr<vko::Object3D>> objects;
    vko::SearchMap map;
};

void BM_SearchMapUpdateFollowed(benchmark::State &state)
{
    FollowedMap followed(int(state.range(0)));
    float phase = 100.0f;
    for (auto _ : state) {
        state.PauseTiming();
        followed.move_all(phase);
        phase = -phase;
        state.ResumeTiming();
        followed.map.update_followed();
    }
}

void BM_SearchMapUpdateFollowedStill(benchmark::State &state)
{
    FollowedMap followed(int(state.range(0)));
    for (auto _ : state)
        followed.map.update_followed();
}

[[maybe_unused]] const bool checked = (check_same_sets(), true);

// Ours and the peer alternate, one radius after the other.
BENCHMARK(BM_GridQuerySphere)->Arg(1);
BENCHMARK(BM_NanoflannRadiusSearch)->Arg(1);
BENCHMARK(BM_GridQuerySphere)->Arg(2);
BENCHMARK(BM_NanoflannRadiusSearch)->Arg(2);
BENCHMARK(BM_GridQuerySphere)->Arg(3);
BENCHMARK(BM_NanoflannRadiusSearch)->Arg(3);
BENCHMARK(BM_GridQuerySphere)->Arg(4);
BENCHMARK(BM_NanoflannRadiusSearch)->Arg(4);
BENCHMARK(BM_SearchMapUpdateFollowed)->Arg(20);
BENCHMARK(BM_SearchMapUpdateFollowed)->Arg(10000);
BENCHMARK(BM_SearchMapUpdateFollowedStill)->Arg(20);
BENCHMARK(BM_SearchMapUpdateFollowedStill)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
