/*
 * Tests concurrent_vector from its index arithmetic up to appends from several threads. The
 * single-threaded cases pin down segment bounds, stable addresses and the bounds check; the last
 * one has threads append distinct values and then looks for each of them.
 */
#include "veskox/threads/concurrent_containers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Base = vko::internal::concurrent_vector_base;

TEST(ConcurrentVector, SegmentGeometry)
{
    // The cases sit on the edges of segments. Index 0 matters because a count of leading zeros is
    // undefined for 0, which the code avoids by setting the lowest bit.
    const struct {
        uint32_t index;
        uint32_t segment;
        uint32_t base;
    } cases[] = {
        {0, 0, 0},   {1, 0, 0},   {2, 1, 2},   {3, 1, 2},           {4, 2, 4},
        {7, 2, 4},   {8, 3, 8},   {15, 3, 8},  {16, 4, 16},         {31, 4, 16},
        {32, 5, 32}, {1u << 31, 31, 1u << 31}, {0xFFFFFFFFu, 31, 1u << 31},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Base::segment_index_of(c.index), c.segment) << c.index;
        EXPECT_EQ(Base::segment_base(c.segment), c.base) << c.index;
    }
    EXPECT_EQ(Base::segment_size(0), 2u);
    EXPECT_EQ(Base::segment_size(1), 2u);
    EXPECT_EQ(Base::segment_size(4), 16u);
}

TEST(ConcurrentVector, GrowsWithoutMovingElements)
{
    vko::concurrent_vector<int *> v;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.first_block(), 0u);

    // Forty elements reach into segment 5, which starts at 32, so the run crosses the change of
    // table at 16 and goes one segment further.
    int values[40];
    std::vector<int **> addresses;
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(v.push_back(&values[i]), i);
        addresses.push_back(&v[i]);
        // The table leaves the vector once an index of segment 4 is claimed.
        EXPECT_EQ(v.uses_long_table(), i >= 16) << i;
    }
    EXPECT_EQ(v.size(), 40u);
    EXPECT_EQ(v.first_block(), 1u);
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(&v.at(i), addresses[i]);
        EXPECT_EQ(v.at(i), &values[i]);
    }
}

TEST(ConcurrentVector, CheckedAccessBeyondTheSize)
{
    vko::concurrent_vector<int *> v;
    try {
        v.at(0);
        ADD_FAILURE();
    } catch (const vko::ErrorWithCStack &e) {
        // The condition's source text is part of the message, so even the spacing of index<size()
        // in the header counts.
        EXPECT_STREQ(e.what(), "engine/veskox/veskox/collections/concurrent_containers:849 "
                               "index<size() index out of bounds");
    }
    v.push_back(nullptr);
    EXPECT_EQ(v.at(0), nullptr);
    EXPECT_THROW(v.at(1), vko::ErrorWithCStack);
}

TEST(ConcurrentVector, ThreadsAppendingAtOnceLoseNothing)
{
    constexpr uintptr_t THREADS = 8;
    constexpr uintptr_t PER_THREAD = 20000;
    vko::concurrent_vector<uintptr_t> v;
    std::vector<std::thread> threads;
    for (uintptr_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&v, t] {
            for (uintptr_t i = 0; i < PER_THREAD; ++i) {
                // Each thread has its own range, thread 1 from 20000 to 39999, so all values
                // together are 0 to 159999 without repeats. After sorting, a lost or doubled value
                // shows as a mismatch with its position.
                const uintptr_t value = t * PER_THREAD + i;
                const uint32_t index = v.push_back(value);
                // The slot keeps what this thread wrote, while others grow.
                if (v[index] != value)
                    ADD_FAILURE() << index;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    ASSERT_EQ(v.size(), THREADS * PER_THREAD);
    std::vector<uintptr_t> seen;
    for (uint32_t i = 0; i < v.size(); ++i)
        seen.push_back(v[i]);
    std::sort(seen.begin(), seen.end());
    for (uintptr_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i);
}

} // namespace
