/*
 * Computes four-lane and three-lane dot products in three instruction-set variants and picks one
 * pair at run time. Each variant multiplies lane by lane, then spreads the sum over all lanes.
 * select_dot_products copies the matching constant table into the global one that the inline
 * wrappers call through.
 */
#include "veskox/math/dotproduct.h"

#include <pmmintrin.h>
#include <smmintrin.h>
#include <strings.h>

namespace vko {

namespace {

__m128 dot4_sse(__m128 a, __m128 b)
{
    __m128 p = _mm_mul_ps(a, b);
    // Swapping neighbours gives (x+y, x+y, z+w, z+w); swapping halves next completes the sum in
    // each lane.
    p = _mm_add_ps(p, _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_add_ps(p, _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 0, 3, 2)));
}

__m128 dot3_sse(__m128 a, __m128 b)
{
    const __m128 p = _mm_mul_ps(a, b);
    const __m128 x = _mm_shuffle_ps(p, p, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 y = _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_add_ps(_mm_add_ps(x, y), z);
}

// The target attribute permits SSE3 instructions in this function alone, so it must run only on
// processors that have them.
__attribute__((target("sse3"))) __m128 dot4_sse3(__m128 a, __m128 b)
{
    const __m128 p = _mm_mul_ps(a, b);
    const __m128 h = _mm_hadd_ps(p, p);
    return _mm_hadd_ps(h, h);
}

__attribute__((target("sse3"))) __m128 dot3_sse3(__m128 a, __m128 b)
{
    // The w product is cleared so the horizontal sums see three lanes.
    const __m128 mask = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    // Masking the product, not an input, also removes an infinite or NaN w product.
    const __m128 p = _mm_and_ps(_mm_mul_ps(a, b), mask);
    const __m128 h = _mm_hadd_ps(p, p);
    return _mm_hadd_ps(h, h);
}

__attribute__((target("sse4.1"))) __m128 dot4_sse41(__m128 a, __m128 b)
{
    return _mm_dp_ps(a, b, 0xFF);
}

__attribute__((target("sse4.1"))) __m128 dot3_sse41(__m128 a, __m128 b)
{
    // The high four bits choose the products summed, here lanes 0 to 2; the low four choose the
    // lanes written.
    return _mm_dp_ps(a, b, 0x7F);
}

bool has_feature(const std::vector<std::string> &features, const char *name)
{
    for (const std::string &f : features)
        if (strcasecmp(f.c_str(), name) == 0)
            return true;
    return false;
}

} // namespace

const DotProductTable dot_products_sse = {dot4_sse, dot3_sse};
const DotProductTable dot_products_sse3 = {dot4_sse3, dot3_sse3};
const DotProductTable dot_products_sse41 = {dot4_sse41, dot3_sse41};

// Constant-initialised, so it is usable before any static constructor runs.
DotProductTable dot_products = {dot4_sse, dot3_sse};

void select_dot_products(const std::vector<std::string> &processor_features)
{
    // Tested first because a processor listing SSE4.1 normally lists SSE3 too.
    if (has_feature(processor_features, "sse4.1"))
        dot_products = dot_products_sse41;
    else if (has_feature(processor_features, "sse3"))
        dot_products = dot_products_sse3;
    else
        dot_products = dot_products_sse;
}

} // namespace vko
