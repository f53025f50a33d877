/*
 * Checks which bytes a blob accepts and that accepted ones read back as the records they were
 * built from. Most tests start from one valid sample as a string, overwrite single words at known
 * offsets and ask `validate` or `settle` for the verdict. Blobs with a base go through `settle`,
 * which turns addresses into offsets before the same validation runs. Accepted blobs are then read
 * whole by `describe`, so that an access outside the block would show up. The last test builds its
 * own root to use up the budget of checks.
 */
#include "veskox/collections/inplaceblob.h"

#include "tests/support/inplacesample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using vko::InplaceArray;
using vko::InplaceBlob;
using vko::InplaceBuffer;
using vko::InplaceString;
using vko::testing::InplaceSample;

// Offsets of the sample root's words in a blob.
constexpr size_t VALUES_COUNT = 16, VALUES_DATA = 20, NAMES_DATA = 28, ENTRIES_DATA = 36, TITLE = 48;

std::string sample_bytes()
{
    return vko::testing::bytes_of(vko::testing::build_sample(3, {"red", "green", "blue"}, "colours", 3));
}

// Copied with memcpy because the characters of a string need not be aligned for a 32-bit read.
uint32_t word_at(const std::string &bytes, size_t at)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

void set_word(std::string &bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

// Uses `validate` alone, so a blob whose header still has a base is refused here even if its
// addresses are right.
bool valid(const std::string &bytes)
{
    return InplaceBlob(bytes.data(), bytes.size()).validate<InplaceSample>();
}

// The used size is the word at 12. It must cover the 16-byte header itself and may not exceed the
// bytes at hand, but bytes behind it are tolerated.
TEST(InplaceBlob, HeadersThatAreNoBlobsAreNamed)
{
    const std::string good = sample_bytes();
    struct Case {
        const char *name;
        std::function<void(std::string &)> change;
        const char *fault;
    };
    const Case cases[] = {
        {"sound", [](std::string &) {}, nullptr},
        {"empty", [](std::string &b) { b.clear(); }, "shorter than its header"},
        {"15 bytes", [](std::string &b) { b.resize(15); }, "shorter than its header"},
        {"used size under 16", [](std::string &b) { set_word(b, 12, 15); }, "its used size lies outside the file"},
        {"used size past the end", [](std::string &b) { set_word(b, 12, uint32_t(b.size() + 1)); },
         "its used size lies outside the file"},
        {"bytes after the used size", [](std::string &b) { b += "tail"; }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.change(bytes);
        const InplaceBlob blob(bytes.data(), bytes.size());
        const char *fault = blob.header_fault();
        // EXPECT_STREQ takes two null pointers as equal, which is how the cases without a fault
        // pass.
        EXPECT_STREQ(fault, c.fault);
        EXPECT_EQ(blob.validate<InplaceSample>(), c.fault == nullptr);
    }
}

TEST(InplaceBlob, ABlobAtAnotherAddressGivesTheSameArraysAndStrings)
{
    const InplaceBuffer built = vko::testing::build_sample(3, {"red", "green", "blue"}, "colours", 3);
    const std::string expected =
        vko::testing::describe(*static_cast<const InplaceSample *>(built.resolve(16)), built);
    const std::string bytes = vko::testing::bytes_of(built);
    const InplaceBlob first(bytes.data(), bytes.size());
    const InplaceBlob second(bytes.data(), bytes.size());
    // Two live copies can't share a block, so equal descriptions show that nothing depends on
    // where the bytes lie.
    ASSERT_NE(first.begin(), second.begin());
    for (const InplaceBlob *blob : {&first, &second}) {
        ASSERT_TRUE(blob->validate<InplaceSample>());
        EXPECT_EQ(blob->header().tag, InplaceSample::TAG);
        EXPECT_EQ(blob->header().version, 3u);
        EXPECT_EQ(vko::testing::describe(blob->root<InplaceSample>(), *blob), expected);
    }
}

// Blobs built elsewhere keep the addresses their records had at the base
// they were built at.
constexpr uint32_t BUILT_AT = 0x00400000;

std::string built_at_base(const std::string &offsets) { return vko::testing::with_addresses(offsets, BUILT_AT); }

// Such a blob reads as the same records once settled; one of base 0 is
// settled as it is. Unsettled, it is refused.
TEST(InplaceBlob, ABlobWithABaseIsReadThroughOffsets)
{
    const InplaceBuffer built = vko::testing::build_sample(3, {"red", "green", "blue"}, "colours", 3);
    const std::string expected =
        vko::testing::describe(*static_cast<const InplaceSample *>(built.resolve(16)), built);
    const std::string offsets = vko::testing::bytes_of(built);
    const std::string addresses = built_at_base(offsets);
    ASSERT_EQ(word_at(addresses, VALUES_DATA), word_at(offsets, VALUES_DATA) + BUILT_AT);
    // Refused for its nonzero base alone, before any record is looked at.
    EXPECT_FALSE(valid(addresses));
    for (const std::string *bytes : {&offsets, &addresses}) {
        SCOPED_TRACE(bytes == &offsets ? "base 0" : "base 0x400000");
        InplaceBlob blob(bytes->data(), bytes->size());
        EXPECT_EQ(blob.header_fault(), nullptr);
        ASSERT_TRUE(blob.settle<InplaceSample>());
        EXPECT_EQ(blob.header().base, 0u);
        // Compares every byte, so an address that `relocate` failed to reach, or a base left in
        // the header, would show up here.
        EXPECT_EQ(std::string(blob.begin(), blob.size()), offsets);
        EXPECT_EQ(vko::testing::describe(blob.root<InplaceSample>(), blob), expected);
        // The base is 0 by now, so the second call moves nothing and only validates.
        EXPECT_TRUE(blob.settle<InplaceSample>()) << "settling again changes nothing";
    }
}

// The same checks hold for a blob with a base: its addresses must land
// inside it once moved, and every word set to values around the base is
// either refused or read whole within the blob (the sanitizers watch).
TEST(InplaceBlob, ABlobWithABaseIsCheckedAsAnyOther)
{
    const std::string addresses = built_at_base(sample_bytes());
    const uint32_t used = word_at(addresses, 12);
    const auto settles = [](const std::string &bytes) {
        InplaceBlob blob(bytes.data(), bytes.size());
        return blob.settle<InplaceSample>();
    };
    struct Case {
        const char *name;
        size_t at;
        uint32_t value;
    };
    // Each value has the base subtracted in 32 bits before it is checked. BUILT_AT - 8 becomes
    // 0xfffffff8, far past the used size, and a plain offset wraps to a huge number in the same
    // way. BUILT_AT itself becomes 0, which an array that has elements may not hold.
    const Case cases[] = {
        {"below the base", VALUES_DATA, BUILT_AT - 8},
        {"past the used size", VALUES_DATA, BUILT_AT + used},
        {"an offset where an address belongs", NAMES_DATA, word_at(addresses, NAMES_DATA) - BUILT_AT},
        {"a text past the end", TITLE, BUILT_AT + used + 4},
        {"the header", VALUES_DATA, BUILT_AT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = addresses;
        set_word(bytes, c.at, c.value);
        EXPECT_FALSE(settles(bytes));
    }
    int rejected = 0;
    // Starting at 8 takes in words of the header as well, among them the used size at 12.
    for (size_t at = 8; at + 4 <= addresses.size(); at += 4) {
        for (uint32_t v : {0u, 4u, 16u, BUILT_AT, BUILT_AT + 16, BUILT_AT + used - 1, BUILT_AT + used, BUILT_AT - 1,
                           0x80000000u, 0xffffffffu}) {
            std::string bytes = addresses;
            set_word(bytes, at, v);
            InplaceBlob blob(bytes.data(), bytes.size());
            if (!blob.settle<InplaceSample>()) {
                ++rejected;
                continue;
            }
            // Acceptance is no failure here, since many words may hold such a value; what counts
            // is that reading all the records stays inside the block.
            EXPECT_FALSE(vko::testing::describe(blob.root<InplaceSample>(), blob).empty());
        }
    }
    // Guards the loop against passing because nearly everything was accepted.
    EXPECT_GT(rejected, 50);
}

TEST(InplaceBlob, RecordsReachingOutsideTheBlobAreRejected)
{
    const std::string good = sample_bytes();
    const uint32_t used = word_at(good, 12);
    struct Case {
        const char *name;
        std::function<void(std::string &)> change;
        bool accepted;
    };
    // Each change breaks one rule of `holds` or `holds_string`, except the last two, which must
    // stay accepted. For 0xfffffff8, eight more bytes would wrap to 0 in 32 bits, so the offset is
    // compared with the used size on its own first. A used size of 30 leaves 14 bytes behind the
    // header, while the root reaches at least to the title word at 48.
    const Case cases[] = {
        {"negative count", [](std::string &b) { set_word(b, VALUES_COUNT, uint32_t(-1)); }, false},
        {"count past the end", [&](std::string &b) { set_word(b, VALUES_COUNT, used / 4); }, false},
        {"elements partly past the end", [&](std::string &b) { set_word(b, VALUES_DATA, used - 8); }, false},
        {"unaligned elements", [&](std::string &b) { set_word(b, VALUES_DATA, word_at(b, VALUES_DATA) + 2); }, false},
        {"offset wrapping", [](std::string &b) { set_word(b, VALUES_DATA, 0xfffffff8u); }, false},
        {"text at the end", [&](std::string &b) { set_word(b, TITLE, used); }, false},
        {"text without its zero", [&](std::string &b) {
             // The last zero byte now lies before the start of that text, so its offset is
             // refused.
             b[used - 1] = 'x';  // the last text loses its end
         }, false},
        {"element text outside", [&](std::string &b) { set_word(b, word_at(b, NAMES_DATA) + 4, used + 40); }, false},
        {"record text outside", [&](std::string &b) { set_word(b, word_at(b, ENTRIES_DATA) + 4, 0x7fffffff); },
         false},
        {"root past the used size", [](std::string &b) { set_word(b, 12, 30); }, false},
        {"no elements, offset anywhere", [](std::string &b) {
             // With a count of 0 `holds` accepts before it looks at the offset.
             set_word(b, VALUES_COUNT, 0);
             set_word(b, VALUES_DATA, 0xdeadbeef);
         }, true},
        {"unset text", [](std::string &b) { set_word(b, TITLE, 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.change(bytes);
        EXPECT_EQ(valid(bytes), c.accepted);
    }
}

// Every cut of a blob and every word of it set to values that matter is
// either rejected or read whole within the blob (the sanitizers watch).
TEST(InplaceBlob, TruncatedAndGarbledBlobsAreRejectedOrReadSafely)
{
    const std::string good = sample_bytes();
    // Cuts below 16 bytes are shorter than the header. From 16 on the used size still names the
    // full length, so the header is refused before any record is read.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE("cut to " + std::to_string(n));
        EXPECT_FALSE(valid(good.substr(0, n)));
    }
    const uint32_t used = word_at(good, 12);
    int rejected = 0;
    for (size_t at = 16; at + 4 <= good.size(); at += 4) {
        // The same word may be a count, an address or plain data, so the values aim at the limits
        // of each: around the used size for offsets, and 0x7fffffff and 0x80000000 for the largest
        // and the most negative signed count.
        for (uint32_t v : {0u, 1u, 3u, 16u, used - 1, used, used + 4, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
            std::string bytes = good;
            set_word(bytes, at, v);
            const InplaceBlob blob(bytes.data(), bytes.size());
            if (!blob.validate<InplaceSample>()) {
                ++rejected;
                continue;
            }
            EXPECT_FALSE(vko::testing::describe(blob.root<InplaceSample>(), blob).empty());
        }
    }
    EXPECT_GT(rejected, 50);
}

// An array of arrays whose elements all name the same texts would be
// checked text by text for each of them; such blobs run out of checks.
TEST(InplaceBlob, RecordsPointingAtTheSameDataOverAndOverRunOutOfChecks)
{
    struct Root {
        InplaceArray<InplaceArray<InplaceString>> lists;
        bool valid(const InplaceBlob &blob) const { return lists.valid(blob); }
    };
    const auto build = [](int32_t lists, int32_t texts) {
        InplaceBuffer b(1, 0, 1 << 20);
        // The root has to be the first allocation, because `root` looks for it right behind the
        // 16-byte header.
        auto *root = new (b.allocate(sizeof(Root), 4)) Root{};
        InplaceArray<InplaceString> shared;
        InplaceString *t = shared.allocate(texts, b);
        for (int32_t i = 0; i < texts; ++i)
            t[i].assign("t", b);
        InplaceArray<InplaceString> *all = root->lists.allocate(lists, b);
        // Copies only the count and the address, so all lists share one set of elements;
        // `copy_from` would give each list its own.
        for (int32_t i = 0; i < lists; ++i)
            std::memcpy(&all[i], &shared, sizeof(shared));  // every list is the same list
        return vko::testing::bytes_of(b);
    };
    // Spends 4 checks for the lists and 4 x 100 for the texts, 404 in all. The header, the root,
    // 100 texts' addresses and 4 lists alone take 456 bytes, so the budget suffices.
    const std::string few = build(4, 100);
    const InplaceBlob sound(few.data(), few.size());
    EXPECT_TRUE(sound.validate<Root>());
    EXPECT_TRUE(sound.validate<Root>());  // each validation has the whole budget
    // Would need 2000 + 2000 x 2000 checks, about four million, while the blob has only some
    // 24,000 bytes. The budget runs out after about eleven lists.
    const std::string many = build(2000, 2000);
    EXPECT_FALSE(InplaceBlob(many.data(), many.size()).validate<Root>());
}

} // namespace
