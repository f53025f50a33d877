/*
 * Exercises the allocator through its public calls, with chunk sizes small enough that a few
 * requests force new chunks. Sizes are checked through the two totals: one counts bytes handed out
 * with their padding, the other the full size of each chunk. The address test goes from pointer to
 * address and back, so the two translations are held against each other.
 */
#include "veskox/collections/inplaceallocator.h"

#include "tests/support/errortext.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using vko::InplaceAllocator;

TEST(InplaceAllocator, HandsOutAlignedRoomAndCountsThePadding)
{
    InplaceAllocator a(64);
    char *one = static_cast<char *>(a.allocate(1, 1));
    void *aligned = a.allocate(8, 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 4, 0u);
    // One byte used and 3 of padding put the second block at offset 4; the total is 1 + 3 + 8 =
    // 12.
    EXPECT_EQ(static_cast<char *>(aligned) - one, 4);
    EXPECT_EQ(a.total(), 12u);
    EXPECT_EQ(a.total_size(), 64u);
}

TEST(InplaceAllocator, ARequestThatDoesNotFitStartsAChunkOfTheLargerSize)
{
    InplaceAllocator a(64);
    a.allocate(60, 1);
    // Only 4 of 64 bytes are left, so a second chunk of 64 makes 128; the 200 bytes below exceed
    // the chunk size and add exactly 200, giving 328.
    a.allocate(16, 1);
    EXPECT_EQ(a.total_size(), 128u);
    char *big = static_cast<char *>(a.allocate(200, 4));
    std::memset(big, 1, 200);  // the whole request is usable
    EXPECT_EQ(a.total_size(), 328u);
}

TEST(InplaceAllocator, TextsArePooledUntilTheMapIsEmptied)
{
    InplaceAllocator a(16);
    const char *x = a.string("units");
    EXPECT_STREQ(x, "units");
    // The argument is a temporary at another address, so the match must come from the characters.
    EXPECT_EQ(a.string(std::string("units")), x);
    EXPECT_NE(a.string("unit"), x);
    a.clear_strings();
    const char *y = a.string("units");
    EXPECT_NE(y, x);
    EXPECT_STREQ(x, "units");  // the old copy stays
}

TEST(InplaceAllocator, ResetStartsOneNewChunk)
{
    InplaceAllocator a(32);
    // Leaves two chunks, 32 and 100 bytes, so a reset that kept either beside the new one would
    // show in the total size.
    a.allocate(100, 1);
    a.string("x");
    a.reset();
    EXPECT_EQ(a.total(), 0u);
    EXPECT_EQ(a.total_size(), 32u);
    InplaceAllocator zero(0);
    EXPECT_EQ(zero.total_size(), 1u);
    // Five bytes do not fit the single byte, so this takes a chunk of its own.
    EXPECT_NE(zero.allocate(5, 1), nullptr);
}

TEST(InplaceAllocator, ChunksShareOneThirtyTwoBitAddressSpace)
{
    InplaceAllocator a(32);
    EXPECT_EQ(a.address_of(nullptr), 0u);
    EXPECT_EQ(a.resolve(0), nullptr);
    char *first = static_cast<char *>(a.allocate(32, 1));
    char *second = static_cast<char *>(a.allocate(8, 1));   // a new chunk
    char *big = static_cast<char *>(a.allocate(100, 4));    // one of its own
    EXPECT_EQ(a.address_of(first), 16u);
    struct Case {
        const char *name;
        char *p;
    };
    // The chunks start at 16, 64 and 112. The first one's end is address 48, distinct from the
    // second's start even if the heap placed them side by side.
    const Case cases[] = {{"first", first}, {"end of the first chunk", first + 32}, {"second", second},
                          {"inside the second", second + 5}, {"big", big}, {"end of big", big + 100}};
    std::vector<uint32_t> seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t address = a.address_of(c.p);
        EXPECT_EQ(a.resolve(address), c.p);
        for (uint32_t other : seen)
            EXPECT_NE(address, other);
        seen.push_back(address);
    }
    // Chunk starts keep the heap's 16-byte alignment in address space too.
    EXPECT_EQ(a.address_of(second) % 16, 0u);
    EXPECT_EQ(a.address_of(big) % 16, 0u);

    // The end of the big chunk, 112 + 100 = 212, is still valid; 213 is the first address past it.
    const std::string message = vko::testing::message_of([&] { a.resolve(a.address_of(big + 100) + 1); });
    EXPECT_NE(message.find("No memory at address"), std::string::npos) << message;

    a.reset();
    EXPECT_EQ(a.address_of(a.allocate(4, 4)), 16u);
}

} // namespace
