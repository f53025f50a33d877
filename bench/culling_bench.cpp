// The culling manager's per-frame light boxes for 500 lights and 50 ambient
// cubes, against a plain loop that makes the same boxes into a vector kept
// between frames; and unloading 50,000 culling entries (removed in the
// order they came, as a scene unloads) against making them.

#include "scene/cullingmanager.h"

#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

// ENTRIES is both the number of models made and the item count per iteration, so making and
// unloading report rates per entry that compare directly.
constexpr int LIGHTS = 500, CUBES = 50, ENTRIES = 50000;

struct LightScene {
    LightScene()
    {
        // The seed is fixed, so both light benchmarks get the same lights.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> place(-5000, 5000), range(10, 500);
        for (int i = 0; i < LIGHTS + CUBES; ++i) {
            vko::Light &light = lights.emplace_back();
            light.set_local_position(vko::Vector3(place(random), place(random), place(random)));
            light.set_far_range(range(random));
            // Of the 500 ordinary lights, 56 (0, 9, up to 495) get a multiplier of zero, to
            // exercise the test for black lights. Six of the cubes get it too, but the plain loop
            // makes no colour test for cubes.
            if (i % 9 == 0)
                light.set_multiplier(0);
            light.update_animation();
            (i < LIGHTS ? ordinary : ambient).add_light(&light);
        }
    }
    // A deque, because the light sets keep pointers to the lights and emplace_back on a deque
    // never moves the elements already there.
    std::deque<vko::Light> lights;
    vko::LightSet ordinary, ambient;
};

void LightBoxesOfTheManager(benchmark::State &state)
{
    LightScene scene;
    vko::CullingManager manager;
    for (auto _ : state) {
        manager.update(scene.ordinary, scene.ambient);
        benchmark::DoNotOptimize(manager.light_boxes().ordinary.data());
    }
}
BENCHMARK(LightBoxesOfTheManager);

// The same boxes and the same tests, straight into a kept vector.
void LightBoxesOfAPlainLoop(benchmark::State &state)
{
    LightScene scene;
    std::vector<vko::LightBox> boxes, cubes;
    // Nothing changes the ambient set inside the loop, so the cubes are rebuilt at most once and
    // later iterations pay only for the version compare.
    uint32_t cubes_version = 0;
    for (auto _ : state) {
        // clear keeps the capacity, so the reserve below allocates in the first iteration only.
        boxes.clear();
        boxes.reserve(scene.ordinary.lights().size());
        for (vko::Light *light : scene.ordinary.lights()) {
            const vko::Vector3 c = light->final_color();
            if (!light->enabled() || (c.x == 0 && c.y == 0 && c.z == 0))
                continue;
            const vko::Vector3 p = light->world_matrix().translation();
            const float r = light->far_range();
            // The upper corner comes before the lower one: a light at x = 100 with a range of 50
            // gives 150, then 50.
            boxes.push_back({light, p + vko::Vector3(r, r, r), p - vko::Vector3(r, r, r)});
        }
        if (scene.ambient.version() != cubes_version) {
            cubes.clear();
            for (vko::Light *light : scene.ambient.lights()) {
                const vko::Vector3 p = light->world_matrix().translation();
                const float r = light->far_range();
                cubes.push_back({light, p + vko::Vector3(r, r, r), p - vko::Vector3(r, r, r)});
            }
            cubes_version = scene.ambient.version();
        }
        benchmark::DoNotOptimize(boxes.data());
    }
}
BENCHMARK(LightBoxesOfAPlainLoop);

// The order of the members matters: the manager must exist before it can create the group, and
// destruction in reverse drops the group first, then the manager, then the models.
struct EntryScene {
    EntryScene() : models(ENTRIES) {}
    std::vector<vko::Model> models;
    vko::CullingManager manager;
    std::unique_ptr<vko::CullingGroup> group = manager.create_group(nullptr, 1, false, nullptr, nullptr);
};

void add_all(EntryScene &scene)
{
    vko::CullingManager::ObjectInterface &front = scene.manager.object_interface();
    for (vko::Model &model : scene.models)
        front.add_object(&scene.manager.root_pass_list(), &model, scene.group.get(), 1, false, false);
}

void MakingEntries(benchmark::State &state)
{
    EntryScene scene;
    for (auto _ : state) {
        add_all(scene);
        state.PauseTiming();
        // The list is emptied off the clock, so each iteration adds to an empty list and no model
        // is entered twice.
        scene.manager.root_pass_list().find(1)->objects.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(MakingEntries)->Unit(benchmark::kMillisecond);

void UnloadingEntries(benchmark::State &state)
{
    EntryScene scene;
    vko::CullingManager::ObjectInterface &front = scene.manager.object_interface();
    for (auto _ : state) {
        state.PauseTiming();
        add_all(scene);
        state.ResumeTiming();
        // Each removal takes the oldest entry left. A list that closed the gap by shifting the
        // rest would move about 1.25 billion entries per iteration (50,000 * 49,999 / 2).
        for (vko::Model &model : scene.models)
            front.remove_object(&scene.manager.root_pass_list(), &model, 1);
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(UnloadingEntries)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
