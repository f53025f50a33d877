// Mixed-size allocation throughput of the default heap against glibc malloc,
// jemalloc and mimalloc, on one thread and on eight.
//
// Each thread keeps 1024 live blocks and replaces one per iteration (free,
// then allocate a new size and touch it); sizes are spread evenly over the
// powers of two from 8 bytes to 16 KB. jemalloc and mimalloc are loaded
// locally so that they do not take over malloc for the whole process.

#include "veskox/memory/defaultheap.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <random>
#include <vector>

namespace {

struct Allocator {
    void *(*allocate)(size_t) = nullptr;
    void (*release)(void *) = nullptr;
};

void *default_heap_allocate(size_t n)
{
    return vko::default_heap()->allocate(vko::ALLOCATION_MALLOC, nullptr, n, 1, 0, 0, 0);
}

void default_heap_release(void *p)
{
    vko::default_heap()->deallocate(vko::DEALLOCATION_FREE, p);
}

void *glibc_allocate(size_t n) { return std::malloc(n); }
void glibc_release(void *p) { std::free(p); }

void *library_symbol(const char *path, const char *name)
{
    if (!path || !*path)
        return nullptr;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return library ? dlsym(library, name) : nullptr;
}

#ifndef VKO_JEMALLOC_PATH
#define VKO_JEMALLOC_PATH ""
#endif
#ifndef VKO_MIMALLOC_PATH
#define VKO_MIMALLOC_PATH ""
#endif

struct Libraries {
    void *(*mallocx)(size_t, int) = reinterpret_cast<void *(*)(size_t, int)>(library_symbol(VKO_JEMALLOC_PATH, "mallocx"));
    void (*dallocx)(void *, int) = reinterpret_cast<void (*)(void *, int)>(library_symbol(VKO_JEMALLOC_PATH, "dallocx"));
    void *(*mi_malloc)(size_t) = reinterpret_cast<void *(*)(size_t)>(library_symbol(VKO_MIMALLOC_PATH, "mi_malloc"));
    void (*mi_free)(void *) = reinterpret_cast<void (*)(void *)>(library_symbol(VKO_MIMALLOC_PATH, "mi_free"));
};

const Libraries &libraries()
{
    static const Libraries loaded;
    return loaded;
}

void *jemalloc_allocate(size_t n) { return libraries().mallocx(n, 0); }
void jemalloc_release(void *p) { libraries().dallocx(p, 0); }
void *mimalloc_allocate(size_t n) { return libraries().mi_malloc(n); }
void mimalloc_release(void *p) { libraries().mi_free(p); }

const Allocator DEFAULT_HEAP{default_heap_allocate, default_heap_release};
const Allocator GLIBC{glibc_allocate, glibc_release};
const Allocator JEMALLOC{jemalloc_allocate, jemalloc_release};
const Allocator MIMALLOC{mimalloc_allocate, mimalloc_release};

constexpr size_t SLOTS = 1024;
constexpr size_t SEQUENCE = 1 << 16;

void mixed_sizes(benchmark::State &state, const Allocator *allocator)
{
    const Libraries &l = libraries();
    if ((allocator == &JEMALLOC && !(l.mallocx && l.dallocx)) || (allocator == &MIMALLOC && !(l.mi_malloc && l.mi_free))) {
        state.SkipWithError("library not available");
        return;
    }
    std::mt19937 rng(static_cast<uint32_t>(state.thread_index()) + 1);
    std::uniform_real_distribution<double> bits(3.0, 14.0);
    std::vector<size_t> sizes(SEQUENCE);
    std::vector<uint32_t> order(SEQUENCE);
    for (size_t i = 0; i < SEQUENCE; ++i) {
        sizes[i] = static_cast<size_t>(std::exp2(bits(rng)));
        order[i] = static_cast<uint32_t>(rng() % SLOTS);
    }
    std::vector<char *> slots(SLOTS, nullptr);
    size_t k = 0;
    for (auto _ : state) {
        size_t at = k & (SEQUENCE - 1);
        ++k;
        char *&slot = slots[order[at]];
        if (slot)
            allocator->release(slot);
        slot = static_cast<char *>(allocator->allocate(sizes[at]));
        slot[0] = 1;
        benchmark::DoNotOptimize(slot);
    }
    for (char *p : slots)
        if (p)
            allocator->release(p);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(mixed_sizes, default_heap, &DEFAULT_HEAP)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(mixed_sizes, glibc, &GLIBC)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(mixed_sizes, jemalloc, &JEMALLOC)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(mixed_sizes, mimalloc, &MIMALLOC)->Threads(1)->Threads(8)->UseRealTime();

// jemalloc is built for the initial-exec TLS model, which a library loaded
// at run time can only use with static TLS room set aside at start-up: the
// benchmark starts itself once more with that room asked for.
int main(int argc, char **argv)
{
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables || !std::strstr(tunables, "glibc.rtld.optional_static_tls")) {
        std::string value = "glibc.rtld.optional_static_tls=65536";
        if (tunables && *tunables)
            value = std::string(tunables) + ":" + value;
        setenv("GLIBC_TUNABLES", value.c_str(), 1);
        execv("/proc/self/exe", argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
