/*
 * Checks that arrays, texts and vectors allocate their data in a container, copy it into another
 * one and keep their addresses right when the data moves. Every read passes the container that the
 * addresses belong to. Whole samples are compared as the text that `describe` makes of them, so
 * records at different addresses can still be equal. In the relocation tests the bytes are in
 * place before `relocate` is called, since it walks elements where they lie.
 */
#include "veskox/collections/inplacearray.h"

#include "tests/support/errortext.h"
#include "tests/support/inplacesample.h"
#include "veskox/collections/inplaceallocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vko::InplaceAllocator;
using vko::InplaceArray;
using vko::InplaceBuffer;
using vko::InplaceString;
using vko::InplaceVector;
using vko::testing::InplaceSample;

TEST(InplaceArray, AllocatesClearedElementsOnTheirAlignment)
{
    InplaceAllocator a(64);
    a.allocate(1, 1);  // leaves the cursor unaligned
    struct Wide {
        uint64_t v;
    };
    InplaceArray<uint16_t> shorts;
    InplaceArray<Wide> wide;
    const uint16_t *s = shorts.allocate(3, a);
    const Wide *w = wide.allocate(2, a);
    EXPECT_EQ(a.address_of(s) % 4, 0u);  // words on 4 bytes as in every blob
    EXPECT_EQ(a.address_of(w) % 8, 0u);  // wider members read where they lie
    EXPECT_EQ(shorts.size(), 3);
    EXPECT_EQ(shorts.data(a), s);
    EXPECT_EQ(s[0] | s[1] | s[2], 0);
    EXPECT_EQ(w[0].v | w[1].v, 0u);
}

// A nonzero address, not the count, marks a run as taken, so allocating zero elements uses up the
// one allocation too. Messages are compared whole, with the place and number handed to
// `raise_assertion`.
TEST(InplaceArray, ArraysAndTextsTakeTheirDataOnce)
{
    InplaceBuffer b(1, 0, 256);
    InplaceArray<uint32_t> filled;
    filled.allocate(2, b);
    InplaceArray<uint32_t> empty;
    empty.allocate(0, b);
    InplaceString named;
    named.assign("x", b);
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *message;
    };
    const Case cases[] = {
        {"allocate twice", [&] { filled.allocate(1, b); }, "collections/inplace:171 _data == 0 "},
        {"allocate after zero elements", [&] { empty.allocate(1, b); }, "collections/inplace:171 _data == 0 "},
        {"copy into a filled array", [&] { filled.copy_from(empty, b, b); }, "collections/inplace:171 _data == 0 "},
        {"assign twice", [&] { named.assign("y", b); }, "collections/inplace:190 _s == 0 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vko::testing::message_of(c.call), c.message);
    }
    // The check comes before `_s` is written, so the refused text leaves the first one in place.
    EXPECT_STREQ(named.c_str(b), "x");
}

TEST(InplaceArray, DeepCopiesPoolTheTextsOfTheTarget)
{
    InplaceAllocator a(64);  // small chunks: the draft spreads over several
    InplaceSample draft{};
    vko::testing::fill_sample(draft, a, {"alpha", "beta", "alpha", "gamma"}, "beta", 4);
    EXPECT_GT(a.total_size(), 64u);

    InplaceBuffer b(InplaceSample::TAG, 0, 4096);
    InplaceSample copy{};
    // Addresses in `draft` are resolved in `a`, and the new ones belong to `b`. The root `copy`
    // stays on the stack; only the data it points at lies in the buffer.
    copy.copy_from(draft, a, b);
    EXPECT_EQ(vko::testing::describe(copy, b), vko::testing::describe(draft, a));
    EXPECT_EQ(vko::testing::describe(copy, b),
              "title \"beta\"\n"
              "values 5.000000 4.000000 5.000000 5.000000\n"
              "names \"alpha\" \"beta\" \"alpha\" \"gamma\"\n"
              "entries 0=\"alpha\" 1=\"beta\" 2=\"alpha\" 3=\"gamma\"\n"
              "groups [ ] [ 0 ] [ 0 1 ] [ 0 1 2 ]\n");
    // Every "alpha" and every "beta" of the copy is one text of the buffer.
    const InplaceString *names = copy.names.data(b);
    const auto *entries = copy.entries.data(b);
    EXPECT_EQ(names[0].address(), names[2].address());
    EXPECT_EQ(names[0].address(), entries[2].name.address());
    EXPECT_EQ(copy.title.address(), names[1].address());
    EXPECT_NE(names[0].address(), names[3].address());
    for (uint32_t text : {names[0].address(), names[1].address(), names[3].address()})
        EXPECT_GE(text, 16u);
}

TEST(InplaceArray, RelocationMovesEveryAddressWithTheData)
{
    const InplaceBuffer source = vko::testing::build_sample(0, {"one", "two", "three"}, "title", 3);
    const auto &original = *static_cast<const InplaceSample *>(source.resolve(16));
    const std::string expected = vko::testing::describe(original, source);
    // The payload lands 64 bytes further on in another buffer.
    constexpr uint32_t delta = 64;
    // The 16-byte header and 64 skipped bytes put the payload at 80, the old start 16 plus delta.
    // The capacity is just enough: 16 + 64 + (used - 16).
    InplaceBuffer moved(InplaceSample::TAG, 0, source.used() + delta);
    moved.allocate(delta, 1);
    char *payload = static_cast<char *>(moved.allocate(source.used() - 16, 1));
    std::memcpy(payload, source.begin() + 16, source.used() - 16);
    auto &root = *reinterpret_cast<InplaceSample *>(payload);
    // The bytes must be copied by now: an array moves its own address first and then reaches its
    // elements through the new one.
    root.relocate(delta, moved);
    EXPECT_EQ(vko::testing::describe(root, moved), expected);

    // Unset texts and arrays without elements keep meaning "none".
    InplaceBuffer b(1, 0, 128);
    // Zero has to survive the move, as 0 + 64 would read as the address of real data.
    InplaceSample bare{};
    bare.relocate(delta, b);
    EXPECT_EQ(bare.title.address(), 0u);
    EXPECT_EQ(bare.values.address(), 0u);
}

TEST(InplaceVector, RelocationMakesOffsetsAndSwapsForTheOtherByteOrder)
{
    struct Key {
        float time;
        uint32_t packed;
    };
    struct Case {
        uint32_t base;
        bool swap;
    };
    const Case cases[] = {{0, false}, {0, true}, {16, false}, {16, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + (c.swap ? " swapped" : ""));
        InplaceBuffer b(1, 0, 128);
        // Four bytes behind the header put the elements at 20, so base 16 leaves offset 4 and not
        // 0, which would mean none.
        b.allocate(4, 1);
        InplaceVector<Key> keys;
        Key *k = keys.allocate(2, b);
        k[0] = {0.5f, 0x01020304};
        k[1] = {1.0f, 0xa0b0c0d0};
        const uint32_t offset = keys.address();
        EXPECT_EQ(offset, 20u);
        keys.relocate(c.base, c.swap, b);

        // After a swap the accessors would return reversed numbers, so the two words, count then
        // address, are read raw. With base 16 and swap they are 0x02000000 for 2 and 0x04000000
        // for 20 - 16.
        uint32_t words[2];
        std::memcpy(words, &keys, 8);
        const auto order = [&](uint32_t v) { return c.swap ? __builtin_bswap32(v) : v; };
        EXPECT_EQ(words[0], order(2));
        EXPECT_EQ(words[1], order(offset - c.base));
        const uint32_t *stored = static_cast<const uint32_t *>(b.resolve(offset));
        EXPECT_EQ(stored[1], order(0x01020304u));
        EXPECT_EQ(stored[3], order(0xa0b0c0d0u));
        float time;
        // Put back in order as an integer first, so that reversed bytes are not loaded as a float.
        const uint32_t time_word = order(stored[2]);
        std::memcpy(&time, &time_word, 4);
        EXPECT_EQ(time, 1.0f);
    }
}

} // namespace
