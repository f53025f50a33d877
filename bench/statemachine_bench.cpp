// State-machine definitions: loading a machine of 400 states under
// wildcard templates (with their substitutions) from a parsed file, and the
// state-name lookups a network message does (name to index by a binary
// search over the texts, and back) against a std::map keyed by the names.
//
// State machines at run time: one update of each of 1,000 instances playing
// the test character's set in two segments (a looping state with four timed
// keys and the speed "speed * 1.5", and a mix of two), against a plain loop
// of the same arithmetic (relative time, key windows, the loop test, one
// speed value); and the unit's whole animation frame, that update and the
// evaluation of a 60-bone blender, per unit.

#include "keyedblender.h"

#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "animation/trigger.h"
#include "tests/support/machineloader.h"
#include "veskox/config/node.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <span>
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

constexpr int UNITS = 1000;
constexpr float DT = 1.0f / 60.0f;
constexpr float SPEED_SCALE = 1.5f; // "speed * 1.5" with the machine's speed at 1
constexpr float WALK_LENGTH = 1.2f; // the test character's walk, in seconds
constexpr std::array<float, 4> KEY_TIMES = {0.1f, 0.3f, 0.6f, 0.9f};

const char *const RUNNING_MACHINE = R"(<segment name="base"/><segment name="upper"/>
    <default state="run"/><default state="blend"/>
    <state type="loop" name="run" segments="base" speed="speed * 1.5"><anim name="walk"/>
        <keys><key at="0.1" callback="a"/><key at="0.3" callback="b"/><key at="0.6" callback="c"/>
        <key at="0.9" callback="d"/></keys></state>
    <state type="mixloop" name="blend" segments="upper"><anim name="idle"/><anim name="walk" weight="0.5"/></state>)";

uint32_t frame = 1;
uint32_t read_frame() { return frame; }

struct CountedKeys : animation::Trigger {
    void fire(const animation::TriggerAction &) override { ++fired; }
    int64_t fired = 0;
};

// 1,000 instances of the running machine, each on a blender of its own.
struct Units {
    Units()
    {
        animation::set_frame_reader(read_frame);
        loader.tree.manager.load_animation_definitions("data/animation/def");
        animation::StateMachine &machine = loader.load(RUNNING_MACHINE, "timebase=\"seconds\"");
        animation::AnimationSet &set = *loader.tree.manager.animation_set(vko::idstring("human"));
        for (int u = 0; u < UNITS; ++u) {
            blenders.push_back(std::make_unique<animation::AnimationBlender>(*set.animatable_set()));
            instances.push_back(std::make_unique<animation::StateMachineInstance>(machine, set, *blenders.back(), keys));
            instances.back()->play(vko::idstring("run")); // an instance for no unit plays only when asked
            instances.back()->play(vko::idstring("blend"));
        }
    }
    ~Units()
    {
        instances.clear();
        animation::set_frame_reader(nullptr);
    }

    vko::testing::MachineLoader loader;
    CountedKeys keys;
    std::vector<std::unique_ptr<animation::AnimationBlender>> blenders;
    std::vector<std::unique_ptr<animation::StateMachineInstance>> instances;
};

void BM_InstanceUpdate(benchmark::State &state)
{
    Units units;
    for (auto _ : state) {
        ++frame;
        for (auto &instance : units.instances)
            instance->update(DT);
    }
    // Four keys per 0.8 s pass of the walk: about 83 a frame over the 1,000, as in the plain loop.
    state.counters["keys"] = benchmark::Counter(double(units.keys.fired), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * UNITS);
}
BENCHMARK(BM_InstanceUpdate)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(false);

// The yardstick: the records' arithmetic alone.
struct PlainSegment {
    float relative = 0;
    float previous = 0;
    float real = 0;
    float length = WALK_LENGTH;
};

struct PlainUnit {
    PlainSegment run;
    PlainSegment blend;
    float weights[2] = {1.0f, 0.5f};
};

// The relative time advanced and wrapped; the keys whose time the window passed.
int64_t advance(PlainSegment &s, float dt, float speed, std::span<const float> keys)
{
    s.previous = s.relative;
    s.real += dt * speed;
    s.relative += dt * speed / s.length;
    int64_t fired = 0;
    for (float key : keys)
        fired += s.previous < key / s.length && key / s.length <= s.relative;
    if (s.relative >= 1) {
        s.relative -= 1;
        for (float key : keys)
            fired += key / s.length <= s.relative;
    }
    return fired;
}

void BM_PlainRecordLoop(benchmark::State &state)
{
    std::vector<PlainUnit> units(UNITS);
    float speed_variable = 1;
    int64_t fired = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(speed_variable);
        for (PlainUnit &unit : units) {
            fired += advance(unit.run, DT, speed_variable * SPEED_SCALE, KEY_TIMES);
            advance(unit.blend, DT, 1, {});
            const float total = unit.weights[0] + unit.weights[1];
            unit.weights[0] /= total;
            unit.weights[1] /= total;
        }
        benchmark::DoNotOptimize(units.back());
    }
    state.counters["keys"] = benchmark::Counter(double(fired), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * UNITS);
}
BENCHMARK(BM_PlainRecordLoop)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(false);

// The unit's animation frame: its instance's update, then its animator's
// evaluation, here a 60-bone blender of two layers of two animations.
void BM_UnitFrame(benchmark::State &state)
{
    Units units;
    const std::unique_ptr<animation::AnimatableSet> set = vko_bench::bone_set();
    const vko_bench::KeyedAnimations animations(*set);
    std::vector<std::unique_ptr<animation::AnimationBlender>> evaluated;
    for (int u = 0; u < UNITS; ++u)
        evaluated.push_back(vko_bench::playing_blender(*set, animations));
    float phase = 0.0f;
    for (auto _ : state) {
        ++frame;
        phase = std::fmod(phase + 0.37f, 0.9f); // the times stay inside the keys
        for (int u = 0; u < UNITS; ++u) {
            units.instances[size_t(u)]->update(DT);
            evaluated[size_t(u)]->set_time_all(phase);
            evaluated[size_t(u)]->update(DT);
        }
        benchmark::DoNotOptimize(evaluated.back()->pose().data());
    }
    state.SetItemsProcessed(state.iterations() * UNITS);
    evaluated.clear();
}
BENCHMARK(BM_UnitFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

} // namespace

BENCHMARK_MAIN();
