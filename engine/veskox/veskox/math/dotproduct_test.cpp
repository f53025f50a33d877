/*
 * Runs each dot product variant the processor supports against hand-worked sums, then checks which
 * table a feature list selects. The first test calls the variants through their own tables; the
 * second changes the global table, restores it, and only then calls through the inline wrappers.
 */
#include "veskox/math/dotproduct.h"

#include <gtest/gtest.h>

namespace {

struct Implementation {
    const char *name;
    const vko::DotProductTable *table;
    // Guards the calls: running a variant the processor lacks would fault on an illegal
    // instruction.
    bool available;
};

const Implementation implementations[] = {
    {"sse", &vko::dot_products_sse, true},
    {"sse3", &vko::dot_products_sse3, bool(__builtin_cpu_supports("sse3"))},
    {"sse4.1", &vko::dot_products_sse41, bool(__builtin_cpu_supports("sse4.1"))},
};

void expect_all_lanes(__m128 v, float expected, const char *what)
{
    // _mm_store_ps needs a 16-byte aligned address.
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(lanes[i], expected) << what << " lane " << i;
}

TEST(DotProduct, EveryImplementationSumsTheLaneProducts)
{
    // The first row gives 5 + 12 + 21 + 32 = 70 over four lanes, and 38 without the w product of
    // 32.
    const struct {
        float a[4], b[4];
        float dot4, dot3;
    } cases[] = {
        {{1, 2, 3, 4}, {5, 6, 7, 8}, 70, 38},
        {{-1, 0.5f, 2, 100}, {3, -4, 0.25f, 0}, -4.5f, -4.5f},
        {{0, 0, 0, 9}, {1, 1, 1, 9}, 81, 0},  // w only counts in four lanes
    };
    for (const Implementation &impl : implementations) {
        if (!impl.available)
            continue;
        for (const auto &c : cases) {
            // Unaligned loads, since the case arrays carry no 16-byte alignment.
            const __m128 a = _mm_loadu_ps(c.a), b = _mm_loadu_ps(c.b);
            std::string what = std::string(impl.name) + " dot4";
            expect_all_lanes(impl.table->dot4(a, b), c.dot4, what.c_str());
            what = std::string(impl.name) + " dot3";
            expect_all_lanes(impl.table->dot3(a, b), c.dot3, what.c_str());
        }
    }
}

TEST(DotProduct, SelectionFollowsTheProcessorFeatures)
{
    const vko::DotProductTable saved = vko::dot_products;
    const struct {
        std::vector<std::string> features;
        const vko::DotProductTable *expected;
    } cases[] = {
        {{"SSE", "SSE2", "SSE3", "SSSE3", "SSE4.1", "SSE4.2"}, &vko::dot_products_sse41},
        {{"sse", "sse2", "sse3"}, &vko::dot_products_sse3},
        {{"SSE", "SSE2", "SSE4.2"}, &vko::dot_products_sse},  // names match whole, not by prefix
        {{}, &vko::dot_products_sse},
    };
    for (const auto &c : cases) {
        vko::select_dot_products(c.features);
        // Only the pointers are compared, so the SSE4.1 selection can be checked on a processor
        // without it.
        EXPECT_EQ(vko::dot_products.dot4, c.expected->dot4);
        EXPECT_EQ(vko::dot_products.dot3, c.expected->dot3);
    }
    // The table is global, so the earlier choice is put back for later users and for the two calls
    // below.
    vko::dot_products = saved;
    alignas(16) const float one[4] = {1, 1, 1, 1};
    expect_all_lanes(vko::dot4(_mm_load_ps(one), _mm_load_ps(one)), 4, "dispatch dot4");
    expect_all_lanes(vko::dot3(_mm_load_ps(one), _mm_load_ps(one)), 3, "dispatch dot3");
}

} // namespace
