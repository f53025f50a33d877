#include "veskox/utility/radixsorter.h"

#include <cstring>

namespace vko {

namespace {

constexpr size_t PASSES = 4;
constexpr size_t BUCKETS = 256;

// The four byte histograms, one table for every sorter of the thread: a
// sort fills it whole before reading it, and sorters never nest.
thread_local uint32_t t_histograms[PASSES][BUCKETS];

inline uint32_t bits_of(float key)
{
    uint32_t u;
    std::memcpy(&u, &key, sizeof u);
    return u;
}

} // namespace

const uint32_t *RadixSorter::sort(const float *keys, size_t count)
{
    if (count != _count) {
        _ranks.assign(count, 0);
        _spare.assign(count, 0);
        _count = count;
    }
    std::memset(t_histograms, 0, sizeof t_histograms);
    for (size_t i = 0; i < count; ++i) { // all four histograms in one read of the keys
        const uint32_t u = bits_of(keys[i]);
        ++t_histograms[0][u & 0xFF];
        ++t_histograms[1][(u >> 8) & 0xFF];
        ++t_histograms[2][(u >> 16) & 0xFF];
        ++t_histograms[3][u >> 24];
    }
    for (size_t i = 0; i < count; ++i)
        _ranks[i] = static_cast<uint32_t>(i);

    uint32_t offsets[BUCKETS];
    for (size_t pass = 0; pass < PASSES; ++pass) {
        const uint32_t *counts = t_histograms[pass];
        const uint32_t shift = static_cast<uint32_t>(pass * 8);
        const uint32_t first = count == 0 ? 0 : (bits_of(keys[0]) >> shift) & 0xFF;
        const bool one_bucket = counts[first] == count;
        if (pass + 1 < PASSES) {
            if (one_bucket) // every key has this byte: the pass would change nothing
                continue;
            offsets[0] = 0;
            for (size_t b = 1; b < BUCKETS; ++b)
                offsets[b] = offsets[b - 1] + counts[b - 1];
            for (size_t i = 0; i < count; ++i) {
                const uint32_t index = _ranks[i];
                _spare[offsets[(bits_of(keys[index]) >> shift) & 0xFF]++] = index;
            }
            _ranks.swap(_spare);
            continue;
        }
        // The sign byte. Negative keys sort by magnitude the wrong way round:
        // their buckets go first, highest byte first, each filled backwards.
        if (one_bucket) {
            if (first >= 128) // all negative, one bucket: only the reversal
                for (size_t i = 0, j = count; i < j--; ++i)
                    std::swap(_ranks[i], _ranks[j]);
            continue;
        }
        uint32_t negatives = 0;
        for (size_t b = 128; b < BUCKETS; ++b)
            negatives += counts[b];
        offsets[0] = negatives;
        for (size_t b = 1; b < 128; ++b)
            offsets[b] = offsets[b - 1] + counts[b - 1];
        offsets[BUCKETS - 1] = counts[BUCKETS - 1]; // the end of its range: filled downwards
        for (size_t b = BUCKETS - 1; b-- > 128;)
            offsets[b] = offsets[b + 1] + counts[b];
        for (size_t i = 0; i < count; ++i) {
            const uint32_t index = _ranks[i];
            const uint32_t byte = bits_of(keys[index]) >> 24;
            if (byte < 128)
                _spare[offsets[byte]++] = index;
            else
                _spare[--offsets[byte]] = index;
        }
        _ranks.swap(_spare);
    }
    return _ranks.data();
}

} // namespace vko
