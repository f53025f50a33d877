// The two passes around the physics step over 1,000 moving scene models of
// 30 animatables each (a chain of objects, the physics dummy in the middle
// of each list), against a plain loop over the same animatables' updates.
// The aim is that the passes stay within 1.2 times the plain loop. A second
// set of models has the dummy at the end of each list (all updated before
// physics), which shows what the split itself costs.

#include "physics/physicsdummyanimatable.h"
#include "scene/scenemodel.h"

#include "veskox/scene/object3d.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int MODELS = 1000, ANIMATABLES = 30;

struct Models {
    explicit Models(int split)
    {
        for (int m = 0; m < MODELS; ++m) {
            auto model = std::make_unique<ps3_name_collision::SceneModel>();
            std::vector<vko::Animatable *> list;
            for (int a = 0; a < ANIMATABLES; ++a) {
                objects.push_back(std::make_unique<vko::Object3D>());
                vko::Object3D &object = *objects.back();
                object.set_local_position({float(a), float(m), 0.0f});
                if (a > 0)
                    object.link(objects[objects.size() - 2].get());
                list.push_back(&object);
                plain.push_back(&object);
                if (a == split - 1)
                    list.push_back(vko::PhysicsDummyAnimatable::instance());
            }
            model->set_update_list(std::move(list));
            model->mark_dirty(1 << 30); // moving for the whole run
            models.push_back(std::move(model));
        }
    }
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<vko::Animatable *> plain;
    std::vector<std::unique_ptr<ps3_name_collision::SceneModel>> models;
};

// The models with the dummy after that many animatables; one set at a time.
Models &shared_models(int split)
{
    static std::unique_ptr<Models> models;
    static int made = -1;
    if (made != split) {
        models.reset();
        models = std::make_unique<Models>(split);
        made = split;
    }
    return *models;
}

void BM_ScenePasses(benchmark::State &state)
{
    Models &m = shared_models(int(state.range(0)));
    for (auto _ : state) {
        for (const auto &model : m.models)
            model->update_before_physics();
        for (const auto &model : m.models)
            model->update_after_physics();
    }
    state.SetItemsProcessed(state.iterations() * MODELS * ANIMATABLES);
}
BENCHMARK(BM_ScenePasses)->Arg(ANIMATABLES / 2)->Arg(ANIMATABLES);

void BM_PlainUpdates(benchmark::State &state)
{
    Models &m = shared_models(ANIMATABLES / 2);
    for (auto _ : state) {
        for (vko::Animatable *animatable : m.plain)
            animatable->update_animation();
    }
    state.SetItemsProcessed(state.iterations() * MODELS * ANIMATABLES);
}
BENCHMARK(BM_PlainUpdates);

} // namespace

BENCHMARK_MAIN();
