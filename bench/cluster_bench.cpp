// Grouping by bearing: Search:cluster as a script calls it over 200, 1,000
// and 5,000 positions around a centre, and its merge tree alone built two
// ways over the same bearings: the heap of neighbouring pairs the service
// uses and the plain scan of every pair after each merge. Both trees are
// checked equal before anything is timed.

#include "navigation/angularcluster.h"
#include "navigation/scriptsearch.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/threads/threadregistry.h"
#include "tests/support/neighbourmerge.h"

#include "lua.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using vko::ClusterItem;
using vko::ScriptSearch;

// Times the merge tree and the whole scripted call over the same input: random bearings from a
// fixed seed, so runs with equal counts see equal items. The two tree benchmarks hand those items
// straight to a builder, and their node lists are compared outside the timed loop. The script
// benchmark turns each bearing back into a position around the origin, leaves the positions in a
// Lua global, and then times calls to a small Lua function that reads them.
std::vector<ClusterItem> bearings(int64_t count)
{
    std::mt19937 random(111);
    std::uniform_real_distribution<float> angle(-3.1415926f, 3.1415926f);
    std::vector<ClusterItem> items(static_cast<size_t>(count));
    for (ClusterItem &item : items)
        item.angle = angle(random);
    // Items next to each other in the vector are now neighbours in bearing, except across the wrap
    // at plus and minus pi.
    std::sort(items.begin(), items.end(), [](const ClusterItem &a, const ClusterItem &b) { return a.angle < b.angle; });
    return items;
}

void check_same_trees(const std::vector<ClusterItem> &items)
{
    const std::vector<vko::ClusterNode> heap = ScriptSearch::build_cluster_tree(items);
    const std::vector<vko::ClusterNode> scan = vko::testing::scanned_cluster_tree(items);
    // Ids and child links count too, so the builders must create their nodes in the same order,
    // not merely end with the same groups.
    const auto same = [](const vko::ClusterNode &a, const vko::ClusterNode &b) {
        return a.id == b.id && a.count == b.count && a.first == b.first && a.last == b.last && a.left == b.left &&
               a.right == b.right;
    };
    // Sizes go first because this form of std::equal reads as many nodes from scan as heap holds.
    if (heap.size() != scan.size() || !std::equal(heap.begin(), heap.end(), scan.begin(), same)) {
        std::fprintf(stderr, "the two merges disagree over %zu bearings\n", items.size());
        std::abort();
    }
}

void BM_TreeByHeap(benchmark::State &state)
{
    const std::vector<ClusterItem> items = bearings(state.range(0));
    check_same_trees(items);
    for (auto _ : state)
        benchmark::DoNotOptimize(ScriptSearch::build_cluster_tree(items));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TreeByHeap)->Arg(200)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_TreeByScanOfEveryPair(benchmark::State &state)
{
    const std::vector<ClusterItem> items = bearings(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(vko::testing::scanned_cluster_tree(items));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TreeByScanOfEveryPair)->Arg(200)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

struct Scripts {
    Scripts()
    {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        // Constructed for its side effect; the object itself is not used again.
        vko::ScriptVector3 registers_vector3;
        vko::ScriptReference<ScriptSearch>::record_class();
        interpreter = std::make_unique<vko::LuaInterpreter>(vko::MAIN_THREAD, true, true, true,
                                                            vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
        search = std::make_unique<ScriptSearch>();
    }
    ~Scripts()
    {
        // The search object goes before the interpreter whose state it was pushed into.
        search.reset();
        interpreter.reset();
    }
    std::unique_ptr<vko::LuaInterpreter> interpreter;
    std::unique_ptr<ScriptSearch> search;
};

// The whole call: reading the positions, both sorts, the tree, the cut and
// the result table.
void BM_ScriptCluster(benchmark::State &state)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter->state();
    scripts.search->push(L);
    lua_setglobal(L, "Search");
    const std::vector<ClusterItem> items = bearings(state.range(0));
    lua_createtable(L, int(items.size()), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        // Distances run from 100 to 196 and repeat: item 96 lies at 196, item 97 at 100 again.
        const float distance = 100.0f + float(i % 97);
        vko::script::push_vector3(L, {std::cos(items[i].angle) * distance, std::sin(items[i].angle) * distance, 0});
        // Lua arrays start at 1, hence i + 1; the call pops the vector and leaves the table on
        // top.
        lua_rawseti(L, -2, int(i + 1));
    }
    lua_setglobal(L, "items");
    // Returning only the field n leaves one number on the stack, while the result table itself
    // becomes garbage on each call.
    scripts.interpreter->run_string("centre = Vector3(0, 0, 0)"
                                    "function cluster() return Search:cluster(items, centre, 12, 20).n end");
    for (auto _ : state) {
        lua_getglobal(L, "cluster");
        vko::script::call(L, 0, 1);
        // Drops the returned number, so the stack does not grow with the iterations.
        lua_settop(L, 0);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScriptCluster)->Arg(200)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
