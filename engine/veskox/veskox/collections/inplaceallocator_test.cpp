#include "veskox/collections/inplaceallocator.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using vko::InplaceAllocator;

TEST(InplaceAllocator, HandsOutAlignedRoomAndCountsThePadding)
{
    InplaceAllocator a(64);
    char *one = static_cast<char *>(a.allocate(1, 1));
    void *aligned = a.allocate(8, 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 4, 0u);
    EXPECT_EQ(static_cast<char *>(aligned) - one, 4);
    EXPECT_EQ(a.total(), 12u);
    EXPECT_EQ(a.total_size(), 64u);
}

TEST(InplaceAllocator, ARequestThatDoesNotFitStartsAChunkOfTheLargerSize)
{
    InplaceAllocator a(64);
    a.allocate(60, 1);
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
    a.allocate(100, 1);
    a.string("x");
    a.reset();
    EXPECT_EQ(a.total(), 0u);
    EXPECT_EQ(a.total_size(), 32u);
    InplaceAllocator zero(0);
    EXPECT_EQ(zero.total_size(), 1u);
    EXPECT_NE(zero.allocate(5, 1), nullptr);
}

} // namespace
