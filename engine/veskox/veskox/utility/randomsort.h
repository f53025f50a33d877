#pragma once

// The quicksort that orders the engine's directory names, table keys and
// font ids: the pivot is drawn from the common random generator (so every
// sort moves the sequence for all its users), moved to the end, smaller
// elements go to the front and the pivot lands between them. Distinct keys
// come out in the same order whatever the draws; equal keys in any order.

#include "veskox/utility/random.h"

#include <cstdint>

namespace vko {

// Sorts the positions lo..hi of whatever `less(i, j)` compares and
// `swap(i, j)` exchanges. The smaller side is sorted by recursion and the
// larger one by the loop, so the depth stays logarithmic.
template <class Less, class Swap> void random_quicksort(int32_t lo, int32_t hi, const Less &less, const Swap &swap)
{
    while (lo < hi) {
        swap(random_int(lo, hi), hi);
        int32_t store = lo;
        for (int32_t i = lo; i < hi; ++i) {
            if (less(i, hi)) {
                swap(i, store);
                ++store;
            }
        }
        swap(store, hi);
        if (store - lo < hi - store) {
            random_quicksort(lo, store - 1, less, swap);
            lo = store + 1;
        } else {
            random_quicksort(store + 1, hi, less, swap);
            hi = store - 1;
        }
    }
}

} // namespace vko
