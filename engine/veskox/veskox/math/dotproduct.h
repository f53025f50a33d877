#pragma once

// Dot products of 4-lane float registers for the particle code. The result
// is the sum of the lane products, copied into every lane. Which instructions
// compute it is decided once at start-up from the processor's features.

#include <string>
#include <vector>
#include <xmmintrin.h>

namespace vko {

using DotProductFunction = __m128 (*)(__m128 a, __m128 b);

// The two-entry table the callers go through: all four lanes, first three.
struct DotProductTable {
    DotProductFunction dot4;
    DotProductFunction dot3;
};

// Plain SSE until select_dot_products has run; every x86-64 has that.
extern DotProductTable dot_products;

inline __m128 dot4(__m128 a, __m128 b) { return dot_products.dot4(a, b); }
inline __m128 dot3(__m128 a, __m128 b) { return dot_products.dot3(a, b); }

// The three implementations, for callers and tests that want one by name.
extern const DotProductTable dot_products_sse;
extern const DotProductTable dot_products_sse3;
extern const DotProductTable dot_products_sse41;

// Picks the table from the processor's feature names ("sse4.1", then "sse3";
// letter case does not matter, the name must match whole). Called once when
// the engine starts, before any thread uses the table.
void select_dot_products(const std::vector<std::string> &processor_features);

} // namespace vko
