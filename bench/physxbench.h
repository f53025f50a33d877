#pragma once

// What the physics benchmarks hand the layer's SDK: plain malloc and an
// output that says nothing, so that neither costs time of its own; and the
// timing of a stepped world without its building and teardown.

#include "platform/physx/sdk.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace vko::bench {

class PlainAllocator : public NxUserAllocator {
public:
    void *mallocDEBUG(size_t size, const char *, int) override { return std::malloc(size); }
    void *mallocDEBUG(size_t size, const char *, int, const char *, NxMemoryType) override { return std::malloc(size); }
    void *malloc(size_t size) override { return std::malloc(size); }
    void *malloc(size_t size, NxMemoryType) override { return std::malloc(size); }
    void *realloc(void *memory, size_t size) override { return std::realloc(memory, size); }
    void free(void *memory) override { std::free(memory); }
    void check() override {}
};

class QuietOutput : public vko::px::OutputStream {
public:
    void report_error(vko::px::ErrorCode, const char *, const char *, int) override {}
    int report_assert_violation(const char *, const char *, int) override { return 0; }
    void print(const char *) override {}
};

// Each round builds a World and tears it down untimed and times `steps`
// calls of step on it.
template <class World, class Step> void time_steps(benchmark::State &state, int steps, Step step)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<World>();
        state.ResumeTiming();
        for (int s = 0; s < steps; ++s)
            step(*world);
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
}

} // namespace vko::bench
