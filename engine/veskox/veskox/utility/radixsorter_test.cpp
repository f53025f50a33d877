/*
 * Compares the float radix sorter with std::sort over key sets chosen to reach its different
 * paths, then pins the exact order of equal keys. A common checker also verifies that the answer
 * is a permutation of the indexes. Each test keeps one sorter for several calls, so anything left
 * in its buffers by an earlier sort would show in a later one.
 */
#include "veskox/utility/radixsorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The caller gives the seed, so a failing set of keys comes back on the next run.
std::vector<float> random_keys(size_t n, float low, float high, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> keys(n);
    for (float &key : keys)
        key = value(random);
    return keys;
}

// The sorter's order against std::sort of the same values; -0.0 before +0.0.
void expect_sorted_like_std(vko::RadixSorter &sorter, const std::vector<float> &keys)
{
    const uint32_t *ranks = sorter.sort(keys.data(), keys.size());
    std::vector<float> out, expected(keys);
    std::vector<uint32_t> seen(keys.size(), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Must hold before the index is used on seen and keys below; on failure it leaves this
        // helper at once.
        ASSERT_LT(ranks[i], keys.size());
        ++seen[ranks[i]];
        out.push_back(keys[ranks[i]]);
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint32_t n) { return n == 1; })) << "a permutation";
    std::sort(expected.begin(), expected.end());
    // This comparison takes -0.0 and +0.0 as equal, so the order of zeros needs the loop that
    // follows.
    EXPECT_EQ(out, expected);
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i] == 0.0f && out[i - 1] == 0.0f) {
            EXPECT_FALSE(!std::signbit(out[i - 1]) && std::signbit(out[i])) << "+0.0 before -0.0 at " << i;
        }
    }
}

TEST(RadixSorter, OrdersLikeStdSort)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *what;
        std::vector<float> keys;
    };
    std::vector<float> mixed = random_keys(10000, -1e6f, 1e6f, 11);
    mixed.insert(mixed.end(), {-0.0f, 0.0f, -0.0f, inf, -inf, inf, 3.5f, 3.5f, -3.5f, -3.5f});
    std::vector<float> duplicates;
    // Only the seven whole values from -3 to 3 occur, so each is repeated more than 400 times.
    for (int i = 0; i < 3000; ++i)
        duplicates.push_back(float(i % 7) - 3.0f);
    // Keys from 2 to 3 have the top byte 0x40 and those from -3 to -2 have 0xC0. These sets reach
    // the last pass with a single bucket, where positive keys stay put and negative ones are just
    // reversed.
    const Case cases[] = {
        {"empty", {}},
        {"one", {-2.0f}},
        {"positive", random_keys(1000, 0.0f, 100.0f, 1)},
        {"negative, many sign bytes", random_keys(1000, -1e30f, -1e-30f, 2)},
        {"negative, one sign byte", random_keys(1000, -3.0f, -2.0f, 3)},
        {"positive, one sign byte", random_keys(1000, 2.0f, 3.0f, 4)},
        {"negatives, zeros of both signs, infinities, duplicates", mixed},
        {"few distinct values", duplicates},
        {"zeros only", {0.0f, -0.0f, 0.0f, -0.0f}},
        {"sorted descending", {5.0f, 4.0f, 1.0f, -1.0f, -4.0f}},
    };
    // The counts run 0, 1, four times 1000, 10010, 3000, 4 and 5, so the sorter is tried both with
    // buffers it resizes and with buffers it uses again.
    vko::RadixSorter sorter;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_sorted_like_std(sorter, c.keys);
    }
}

// Equal keys: the positive ones stay in input order, the negative ones come
// reversed (the sign pass fills their buckets backwards).
TEST(RadixSorter, EqualKeysAndReuseAcrossCounts)
{
    vko::RadixSorter sorter;
    const std::vector<float> keys = {1.0f, -1.0f, 1.0f, -1.0f, 0.0f};
    const uint32_t *ranks = sorter.sort(keys.data(), keys.size());
    // The -1.0 keys at 1 and 3 come out as 3, 1, then the zero at 4, then the 1.0 keys at 0 and 2
    // in input order.
    EXPECT_EQ(std::vector<uint32_t>(ranks, ranks + 5), (std::vector<uint32_t>{3, 1, 4, 0, 2}));
    // A shorter call after a longer one starts from the identity again.
    const std::vector<float> two = {9.0f, -9.0f};
    ranks = sorter.sort(two.data(), two.size());
    EXPECT_EQ(std::vector<uint32_t>(ranks, ranks + 2), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(sorter.count(), 2u);
    EXPECT_EQ(bits(two[ranks[0]]), bits(-9.0f));
}

} // namespace
