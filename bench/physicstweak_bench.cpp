// The physics tweak lookup (level entry, else the entry for every level,
// quality column) against a plain std::unordered_map lookup of the same
// parameter names. Each iteration looks up all 32 names once; a quarter of
// them have an entry for the running level.

#include "settings/appenv.h"
#include "physics/physicssettings.h"
#include "settings/context.h"
#include "tests/support/tempdir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int PARAMETERS = 32;

struct Tweaks {
    Tweaks()
    {
        dir.write("context.xml", R"(<context><windows disable_user_folder="true"/></context>)");
        AppEnv::instance()->set_start_directory(dir.path());
        context = std::make_unique<Context>("context.xml");
        context->set_current_program("arena.lua");
        settings = std::make_unique<vko::PhysicsSettings>();
        settings->set_physics_quality(1);
        for (int i = 0; i < PARAMETERS; ++i) {
            const vko::idstring name(("tweak_parameter_" + std::to_string(i)).c_str());
            names.push_back(name);
            settings->set_tweak(vko::idstring(), name, 1, static_cast<float>(i));
            if (i % 4 == 0)
                settings->set_tweak(vko::idstring("arena"), name, 1, static_cast<float>(-i));
            plain[name] = static_cast<float>(i);
        }
    }

    vko::testing::TempDir dir;
    std::unique_ptr<Context> context;
    std::unique_ptr<vko::PhysicsSettings> settings;
    std::vector<vko::idstring> names;
    std::unordered_map<vko::idstring, float> plain;
};

Tweaks &tweaks()
{
    static Tweaks made;
    return made;
}

void BM_TweakLookup(benchmark::State &state)
{
    Tweaks &t = tweaks();
    for (auto _ : state) {
        float sum = 0.0f;
        for (vko::idstring name : t.names)
            sum += t.settings->tweak(name, 1.0f);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * PARAMETERS);
}
BENCHMARK(BM_TweakLookup);

void BM_UnorderedMapLookup(benchmark::State &state)
{
    Tweaks &t = tweaks();
    for (auto _ : state) {
        float sum = 0.0f;
        for (vko::idstring name : t.names)
            sum += t.plain.find(name)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * PARAMETERS);
}
BENCHMARK(BM_UnorderedMapLookup);

} // namespace

BENCHMARK_MAIN();
