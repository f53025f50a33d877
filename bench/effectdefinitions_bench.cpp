// Loading effect definitions against reading their XML alone, in one run:
// 1,000 definitions of three atoms each (initializer, simulator and
// visualizer stacks of the operators built so far) parsed into nodes and
// compiled into molds by the effect manager, against parsing the same
// texts into nodes only. Aim: loading within 2x of the parse.

#include "particlesystem/effectmanager.h"
#include "veskox/config/node.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int DEFINITIONS = 1000;

std::string atom(int n)
{
    const std::string k = std::to_string(n);
    return "<atom name=\"a" + k + "\" lifetime=\"" + std::to_string(1 + n % 3) +
           "\" min_size=\"10\" max_size=\"40\" fade_out_start=\"30\" cull_policy=\"kill\">"
           "<initializerstack><boxrandomposition min=\"-10 -10 0\" max=\"10 10 " + k +
           "\" relative=\"effect\"/><boxrandomvelocity min=\"-50 -50 100\" max=\"50 50 300\" relative=\"world\"/>"
           "</initializerstack><simulatorstack><velocityintegrator channel=\"world\"/>"
           "<eventtick frequency=\"4\" use_velocity=\"true\" use_rotation=\"false\" jitter=\"0.1\"/>"
           "<variablesize name=\"s" + k + "\" size=\"3 1\"/></simulatorstack>"
           "<visualizerstack><billboard/></visualizerstack></atom>";
}

const std::vector<std::string> &texts()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < DEFINITIONS; ++i)
            out.push_back("<effect>" + atom(i) + atom(i + 1) + atom(i + 2) + "</effect>");
        return out;
    }();
    return all;
}

void BM_ParseDefinitionsIntoNodes(benchmark::State &state)
{
    for (auto _ : state) {
        for (const std::string &text : texts()) {
            vko::Node node;
            vko::Node::parse(node, text);
            benchmark::DoNotOptimize(node.num_children());
        }
    }
    state.SetItemsProcessed(state.iterations() * DEFINITIONS);
}

void BM_LoadDefinitions(benchmark::State &state)
{
    std::vector<vko::idstring> names;
    for (int i = 0; i < DEFINITIONS; ++i)
        names.emplace_back(("fx" + std::to_string(i)).c_str());
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = std::make_unique<effects_tng::EffectManager>();
        state.ResumeTiming();
        for (int i = 0; i < DEFINITIONS; ++i) {
            vko::Node node;
            vko::Node::parse(node, texts()[size_t(i)]);
            manager->load_node(node, names[size_t(i)]);
        }
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * DEFINITIONS);
}

BENCHMARK(BM_ParseDefinitionsIntoNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDefinitions)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
