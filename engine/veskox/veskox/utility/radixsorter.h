#pragma once

// Least-significant-byte radix sort of 32-bit float keys: four passes of one
// byte each over the keys' bit patterns, the last placing negative keys
// first and in reverse, so that the answer is the ascending order of the
// values. Culling sorts box keys with it every frame, where it beats a
// comparison sort. NaN keys have no place in the order.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vko {

class RadixSorter {
public:
    // The indexes of the keys in ascending order of value; valid until the
    // next call. -0.0 comes before +0.0; equal negative keys come out in
    // reverse of their input order, equal positive ones in input order.
    const uint32_t *sort(const float *keys, size_t count);
    const uint32_t *ranks() const { return _ranks.data(); }
    size_t count() const { return _count; }

private:
    // Reallocated whenever the count differs from the last call's.
    std::vector<uint32_t> _ranks;
    std::vector<uint32_t> _spare;
    size_t _count = 0;
};

} // namespace vko
