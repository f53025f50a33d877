// State-machine definitions: loading a machine of 400 states under
// wildcard templates (with their substitutions) from a parsed file, and the
// state-name lookups a network message does (name to index by a binary
// search over the texts, and back) against a std::map keyed by the names.

#include "animation/statemachine.h"
#include "veskox/config/node.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int WEAPONS = 40;
constexpr int ACTIONS = 10;

std::string machine_text()
{
    std::string text = "<state_machine name=\"bench\" timebase=\"frames\"><segment name=\"base\"/>"
                       "<segment name=\"upper\"/><default state=\"w0/a0\"/><constant name=\"step\" value=\"6\"/>"
                       "<state type=\"template_state\" name=\"$w\"><default time=\"step\" blend=\"4\"/>"
                       "<to_group name=\"std/move\" time=\"2\"/><from_group name=\"std\" blend=\"3\"/></state>";
    for (int a = 0; a < ACTIONS; ++a) {
        const std::string action = "a" + std::to_string(a);
        text += "<state type=\"template_state\" name=\"$w/" + action + "\"><to name=\"$w/a" +
                std::to_string((a + 1) % ACTIONS) + "\" time=\"3\" redirect=\"$w/a0\"/><exit name=\"$w/a0\"/>"
                "<keys><key at=\"enter\" unblock_group=\"std\"/></keys></state>";
    }
    for (int w = 0; w < WEAPONS; ++w)
        for (int a = 0; a < ACTIONS; ++a)
            text += "<state type=\"loop\" name=\"w" + std::to_string(w) + "/a" + std::to_string(a) +
                    "\" segments=\"upper\" speed=\"speed * 2\"><anim name=\"x\"/><block name=\"w" +
                    std::to_string(w) + "/a9\"/></state>";
    return text + "</state_machine>";
}

const vko::Node &machine_node()
{
    static const vko::Node node = [] {
        vko::Node n;
        vko::Node::parse(n, machine_text());
        return n;
    }();
    return node;
}

void BM_LoadMachine(benchmark::State &state)
{
    for (auto _ : state) {
        animation::StateMachine machine;
        machine.load(machine_node());
        benchmark::DoNotOptimize(machine.state_names().size());
    }
    state.SetItemsProcessed(state.iterations() * WEAPONS * ACTIONS);
}
BENCHMARK(BM_LoadMachine)->Unit(benchmark::kMillisecond);

void BM_StateNameRoundTrip(benchmark::State &state)
{
    animation::StateMachine machine;
    machine.load(machine_node());
    const std::vector<vko::idstring> names = machine.state_names();
    for (auto _ : state)
        for (vko::idstring name : names)
            benchmark::DoNotOptimize(machine.index_to_state_name(machine.state_name_to_index(name)));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_StateNameRoundTrip);

// The yardstick: an ordered map from names to indices and a vector back.
void BM_StateNameRoundTripMap(benchmark::State &state)
{
    animation::StateMachine machine;
    machine.load(machine_node());
    const std::vector<vko::idstring> names = machine.state_names();
    std::map<std::string, int32_t, std::less<>> index;
    for (size_t i = 0; i < names.size(); ++i)
        index[names[i].s()] = static_cast<int32_t>(i);
    for (auto _ : state)
        for (vko::idstring name : names)
            benchmark::DoNotOptimize(names[static_cast<size_t>(index.find(name.c_str())->second)]);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_StateNameRoundTripMap);

} // namespace

BENCHMARK_MAIN();
