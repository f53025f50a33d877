// The decal producer's rings: growth keeps the logical order, push answers
// ids beyond the capacity, erase moves the shorter side.

#include "render/ringbuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The decal ledger's record.
struct LedgerEntry {
    bool flag = false;
    void *owner = nullptr;
    uint32_t hard_bytes = 0;
    uint32_t second_bytes = 0;
};

// Reads the ring through logical indices, so results compare equal wherever the elements sit.
std::vector<uint32_t> logical(const vko::RingBuffer<uint32_t> &ring)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < ring.count(); ++i)
        out.push_back(ring.at(i));
    return out;
}

// A ring whose first element does not sit in slot 0.
vko::RingBuffer<uint32_t> wrapped_full_ring()
{
    vko::RingBuffer<uint32_t> ring;
    for (uint32_t i = 0; i < 16; ++i)
        ring.push(100 + i);
    // Five erasures at the front move start to 5 and leave 11 elements; the next five pushes get
    // ids 16 to 20, which wrap into slots 0 to 4.
    for (uint32_t i = 0; i < 5; ++i)
        ring.erase(0);
    for (uint32_t i = 0; i < 5; ++i)
        ring.push(200 + i);
    return ring;
}

TEST(RingBuffer, AFullRingDoublesKeepingItsOrderAndPushAnswersStartPlusCount)
{
    vko::RingBuffer<uint32_t> ring = wrapped_full_ring();
    ASSERT_EQ(ring.capacity(), 16u);
    ASSERT_EQ(ring.count(), 16u);
    ASSERT_EQ(ring.start(), 5u);
    const std::vector<uint32_t> before = logical(ring);

    // The push grows the ring before it computes the id, 5 + 16 = 21. Growth keeps start, so the
    // order in which the two arguments are evaluated does not matter.
    EXPECT_EQ(ring.push(999), ring.start() + 16);
    EXPECT_EQ(ring.capacity(), 32u);
    EXPECT_EQ(ring.start(), 5u);
    std::vector<uint32_t> after = logical(ring);
    ASSERT_EQ(after.back(), 999u);
    after.pop_back();
    EXPECT_EQ(after, before);
}

TEST(RingBuffer, GrowsToAtLeastSixteen)
{
    vko::RingBuffer<LedgerEntry> ledger;
    // An empty ring has capacity 0, and doubling that stays below the minimum, so the first push
    // makes 16 slots.
    EXPECT_EQ(ledger.push({}), 0u);
    EXPECT_EQ(ledger.capacity(), 16u);

    vko::RingBuffer<uint32_t> small;
    for (uint32_t i = 0; i < 16; ++i)
        small.append(i);
    // Growth waits for the record that finds the ring full, here the 17th.
    EXPECT_EQ(small.capacity(), 16u);
    small.append(16);
    EXPECT_EQ(small.capacity(), 32u);
    EXPECT_EQ(small.at(16), 16u);
}

TEST(RingBuffer, EraseMovesTheShorterSide)
{
    struct Case {
        uint32_t erased;
        std::vector<uint32_t> left;
        uint32_t start;
    };
    // With five elements the middle is 5 / 2 = 2: erasing 3 pulls element 4 down and keeps start,
    // erasing 1 pushes element 0 up and moves start to 1.
    const Case cases[] = {
        {0, {1, 2, 3, 4}, 1}, // nothing moves; start advances
        {4, {0, 1, 2, 3}, 0}, // the last: nothing moves, start stays
        {1, {0, 2, 3, 4}, 1},
        {3, {0, 1, 2, 4}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.erased);
        vko::RingBuffer<uint32_t> ring;
        for (uint32_t i = 0; i < 5; ++i)
            ring.append(i);
        EXPECT_EQ(ring.erase(c.erased), c.erased);
        EXPECT_EQ(logical(ring), c.left);
        EXPECT_EQ(ring.start(), c.start);
    }
}

TEST(RingBuffer, LedgerRecordsCarryTheirFields)
{
    vko::RingBuffer<LedgerEntry> ledger;
    int owner = 0;
    const uint32_t id = ledger.push({false, &owner, 64, 32});
    // An id includes start, while at takes a logical index, so start has to come off first.
    EXPECT_EQ(ledger.at(id - ledger.start()).owner, &owner);
    EXPECT_EQ(ledger.at(id - ledger.start()).hard_bytes, 64u);
}

} // namespace
