/*
 * Checks that a buffer lays out its header, aligned blocks and pooled texts at exact offsets, and
 * that a request past the capacity fails and leaves the used size alone. Each test builds its own
 * buffer, so the numbers always count from the 16 header bytes. Errors are compared by their full
 * text.
 */
#include "veskox/collections/inplacebuffer.h"

#include "tests/support/errortext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vko::InplaceBuffer;

const std::string OVERFLOW_TEXT = "collections/inplace:133 _header->size <= _size Buffer overflow";

TEST(InplaceBuffer, StartsWithItsHeaderAndZeroedRoom)
{
    InplaceBuffer b(0xe5bdd873, 7, 64);
    EXPECT_EQ(b.header().tag, 0xe5bdd873u);
    EXPECT_EQ(b.header().version, 7u);
    EXPECT_EQ(b.header().base, 0u);  // offsets, not addresses
    EXPECT_EQ(b.used(), 16u);
    const char *room = static_cast<const char *>(b.allocate(48, 1));
    EXPECT_EQ(room, b.begin() + 16);
    EXPECT_EQ(std::string(room, 48), std::string(48, '\0'));
}

// The second case starts at cursor 17, which rounds up to 20, and its 4 bytes end at 24. A request
// of size 0 still moves the cursor to its alignment, from 40 to 48, and alignment 0 counts as 1.
TEST(InplaceBuffer, AlignsEachRequestAndCountsItInTheUsedSize)
{
    struct Case {
        size_t size, alignment;
        uint32_t offset, used;
    };
    // In order, on one buffer.
    const Case cases[] = {
        {1, 1, 16, 17}, {4, 4, 20, 24}, {3, 2, 24, 27}, {8, 8, 32, 40}, {0, 16, 48, 48}, {2, 0, 48, 50},
    };
    InplaceBuffer b(1, 0, 128);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.alignment));
        void *p = b.allocate(c.size, c.alignment);
        EXPECT_EQ(b.address_of(p), c.offset);
        EXPECT_EQ(b.resolve(c.offset), p);
        EXPECT_EQ(b.used(), c.used);
    }
}

TEST(InplaceBuffer, AnAllocationToExactlyTheCapacitySucceedsAndOneByteMoreOverflows)
{
    struct Case {
        size_t capacity, first, second;
        bool fits;
    };
    // 16 + 40 + 8 fills 64 exactly. With capacity 8 the block still has 16 bytes for the header,
    // but the limit stays 8, so even an empty request starting at 16 fails.
    const Case cases[] = {
        {64, 40, 8, true},   {64, 40, 9, false}, {64, 48, 0, true}, {64, 49, 0, false},
        {16, 0, 0, true},    {16, 1, 0, false},  {8, 0, 0, false},  // no room for anything past the header
        {64, SIZE_MAX, 0, false},  // sizes that wrap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + ": " + std::to_string(c.first) + "+" + std::to_string(c.second));
        InplaceBuffer b(1, 0, c.capacity);
        const std::string message = vko::testing::message_of([&] {
            b.allocate(c.first, 1);
            b.allocate(c.second, 1);
        });
        EXPECT_EQ(message, c.fits ? "(nothing raised)" : OVERFLOW_TEXT);
        EXPECT_LE(b.used(), std::max<size_t>(c.capacity, 16));
    }
    // A failed request leaves the buffer as it was.
    InplaceBuffer b(1, 0, 32);
    // Leaves the cursor at 26: 7 more bytes would end at 33, 6 end exactly at 32.
    b.allocate(10, 1);
    EXPECT_EQ(vko::testing::message_of([&] { b.allocate(7, 1); }), OVERFLOW_TEXT);
    EXPECT_EQ(b.used(), 26u);
    EXPECT_NE(b.allocate(6, 1), nullptr);
}

TEST(InplaceBuffer, TextsArePooledOnce)
{
    InplaceBuffer b(1, 0, 64);
    const char *a = b.string("tank");
    EXPECT_STREQ(a, "tank");
    // 16 for the header, 4 letters and the terminator.
    EXPECT_EQ(b.used(), 21u);
    EXPECT_EQ(b.string(std::string("tank")), a);
    EXPECT_EQ(b.used(), 21u);
    const char *empty = b.string("");
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(b.used(), 22u);
    EXPECT_EQ(vko::testing::message_of([&] { b.string(std::string(60, 'x')); }), OVERFLOW_TEXT);
}

TEST(InplaceBuffer, CapacitiesBeyondThirtyTwoBitsAreRefused)
{
    const std::string message =
        vko::testing::message_of([] { InplaceBuffer b(1, 0, size_t(1) << 32); });
    EXPECT_NE(message.find("cannot be addressed"), std::string::npos) << message;
}

} // namespace
