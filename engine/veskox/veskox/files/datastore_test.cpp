/*
 * Exercises the two in-memory stores through their reads, writes, sizes and growth. One table of
 * reads runs against a fixed buffer and a grown one through the DataStore interface, so both must
 * give the same answers at the same bounds. The other tests cover ownership, capacity, gap filling
 * and the 4 GiB limit.
 */
#include "veskox/files/datastore.h"

#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <new>

namespace {

using vko::ConstMemoryDataStore;
using vko::DataStore;
using vko::MemoryDataStore;

struct ReadCase {
    uint64_t position;
    uint32_t count;
    uint32_t answered;
};

// Reads at, across and past the end, and far past it where a 32-bit sum
// would wrap back into the buffer.
const ReadCase read_cases[] = {
    {0, 10, 10}, {7, 3, 3}, {7, 10, 3}, {10, 1, 0}, {11, 1, 0},
    {0xFFFFFFFFull, 2, 0}, {0x100000000ull, 5, 0}, {UINT64_MAX, 4, 0},
};

void check_reads(DataStore &store)
{
    for (const ReadCase &c : read_cases) {
        char out[16] = {};
        EXPECT_EQ(store.read(c.position, out, c.count), c.answered) << c.position << "+" << c.count;
        if (c.answered) {
            // Checked only when bytes were answered: substr throws for a start beyond the text,
            // such as position 11 of 10.
            EXPECT_EQ(std::string(out, c.answered), std::string("0123456789").substr(c.position, c.answered));
        }
    }
}

TEST(MemoryDataStores, ReadWithinCrossingAndPastTheEnd)
{
    ConstMemoryDataStore fixed("0123456789", 10, false);
    check_reads(fixed);
    MemoryDataStore grown;
    EXPECT_EQ(grown.write(0, "0123456789", 10), 10u);
    check_reads(grown);
}

TEST(MemoryDataStores, ConstStoreRefusesWritesAndFreesOwnedData)
{
    // Allocated with ::operator new because the owning store frees it with the matching ::operator
    // delete.
    void *owned = ::operator new(4);
    std::memcpy(owned, "abcd", 4);
    auto store = std::make_unique<ConstMemoryDataStore>(owned, 4, true);
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { store->write(0, "x", 1); }),
              "Cant write to const memmory data store");
    EXPECT_EQ(store->size(), 4u);
    store.reset();  // the sanitizer build reports a leak when the owned buffer stays
}

TEST(MemoryDataStores, GrowsByAFifthPlusTen)
{
    MemoryDataStore store;
    // Each step is 10 + 1.2 times the old capacity, with the product cut to an integer: 0 gives
    // 10, 10 gives 22, 22 gives 10 + 26 = 36, and 36 gives 10 + 43 = 53.
    uint32_t expected[] = {10, 22, 36, 53};
    uint32_t size = 0;
    for (uint32_t capacity : expected) {
        while (size < capacity) {
            store.write(size, "x", 1);
            ++size;
        }
        EXPECT_EQ(store.capacity(), capacity);
    }
    MemoryDataStore one_write;
    std::string hundred(100, 'h');
    // From an empty store growth offers only 10 bytes, so the larger end of the write decides and
    // the capacity is exactly 100.
    one_write.write(0, hundred.data(), 100);
    EXPECT_EQ(one_write.capacity(), 100u);
}

TEST(MemoryDataStores, WritePastTheEndExtendsAndFillsTheGap)
{
    MemoryDataStore store;
    store.write(0, "ab", 2);
    store.write(6, "cd", 2);
    EXPECT_EQ(store.size(), 8u);
    char out[8];
    ASSERT_EQ(store.read(0, out, 8), 8u);
    EXPECT_EQ(std::string(out, 8), std::string("ab\0\0\0\0cd", 8));
    store.write(1, "Z", 1);  // inside: the size stays
    EXPECT_EQ(store.size(), 8u);
    // An empty write at the end copies nothing, so the null source is not read.
    EXPECT_EQ(store.write(8, nullptr, 0), 0u);
}

TEST(MemoryDataStores, RefuseWritesEndingBeyondFourGiB)
{
    MemoryDataStore store;
    // The first position fits 32 bits but its end does not. The last one wraps in 64 bits, where
    // UINT64_MAX - 1 + 2 is 0, so only the check on the position itself refuses it.
    const uint64_t positions[] = {0xFFFFFFFFull, 0x100000000ull, UINT64_MAX - 1};
    for (uint64_t position : positions) {
        EXPECT_THROW(store.write(position, "xy", 2), vko::ErrorWithCStack) << position;
        EXPECT_EQ(store.size(), 0u);
        EXPECT_EQ(store.capacity(), 0u);
    }
}

TEST(MemoryDataStores, BaseBehaviour)
{
    MemoryDataStore store;
    EXPECT_TRUE(store.valid());
    EXPECT_FALSE(store.size_may_change());
    EXPECT_EQ(store.zero(), 0u);
}

} // namespace
