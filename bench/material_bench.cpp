// Looking a shader variable up by name in a material (kind, then value, as
// get_variable does) and through a combiner that caches the answering
// source, against a hash map keyed by the interned name.

#include "veskox/render/material.h"
#include "veskox/device/shadervariable.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Times three ways of reading a float by name over one shared set of 64 variables. The set is
// built on the first call to variables(), which each benchmark makes before its loop, so no timing
// includes the construction. All three loops step through the names in the same order and wrap at
// the end, so they differ only in the lookup itself.
constexpr size_t VARIABLES = 64;

struct Variables {
    Variables()
    {
        for (size_t i = 0; i < VARIABLES; ++i) {
            names.emplace_back(("variable_" + std::to_string(i)).c_str());
            values.push_back(std::make_unique<vko::DynamicScalarVariable>());
            values.back()->set(static_cast<float>(i));
            // The material receives a bare pointer while the unique_ptr in values keeps ownership.
            // The variable stays at its heap address when the vector grows.
            material.add_variable(names.back(), values.back().get());
            peer.emplace(names.back().c_str(), values.back().get());
        }
        combiner.add_source(&material);
    }

    std::vector<vko::idstring> names;
    std::vector<std::unique_ptr<vko::DynamicScalarVariable>> values;
    vko::Material material;
    vko::CustomSPCombiner combiner;
    // The key is the pointer, hashed and compared by address and not by characters. A lookup hits
    // only while a name's c_str() returns the address it had on insertion.
    absl::flat_hash_map<const char *, vko::ScalarShaderVariable *> peer;
};

Variables &variables()
{
    static Variables shared;
    return shared;
}

void BM_MaterialGetVariable(benchmark::State &state)
{
    Variables &v = variables();
    size_t i = 0;
    for (auto _ : state) {
        const vko::idstring name = v.names[i++ % VARIABLES];
        float value = 0;
        if (v.material.kind(name) == vko::SCALAR_VARIABLE)
            value = v.material.scalar(name);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_MaterialGetVariable);

void BM_CombinerLookup(benchmark::State &state)
{
    Variables &v = variables();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(v.combiner.scalar(v.names[i++ % VARIABLES]));
}
BENCHMARK(BM_CombinerLookup);

void BM_FlatHashMapLookup(benchmark::State &state)
{
    Variables &v = variables();
    size_t i = 0;
    for (auto _ : state) {
        const auto found = v.peer.find(v.names[i++ % VARIABLES].c_str());
        benchmark::DoNotOptimize(found != v.peer.end() ? found->second->value() : 0.0f);
    }
}
BENCHMARK(BM_FlatHashMapLookup);

} // namespace

BENCHMARK_MAIN();
