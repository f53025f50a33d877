/*
 * Checks the pool through its bytes and its error texts: equal texts sharing an index, a round
 * trip through an archive, tables that end early, and the reference widths with their limits.
 * message_of hands back the text of the error a call raised.
 */
#include "veskox/xml/stringpool.h"

#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::Archive;
using vko::StringPool;

using vko::testing::archive_bytes;
using vko::testing::file_archive;
using vko::testing::message_of;
using vko::testing::writable_archive;

TEST(StringPool, EqualTextsShareOneEntry)
{
    StringPool pool(4);
    EXPECT_EQ(pool.add("a"), 0);
    EXPECT_EQ(pool.add("b"), 1);
    EXPECT_EQ(pool.add(vko::idstring("a")), 0);
    EXPECT_EQ(pool.add(""), 2);
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.symbol(1), vko::idstring("b"));

    Archive out = writable_archive();
    pool.write(out);
    // Four bytes of count with the lowest first, then a and b with their zeros, and a lone zero
    // for the empty text: 4 + 2 + 2 + 1 = 9.
    EXPECT_EQ(archive_bytes(out), std::string("\3\0\0\0a\0b\0\0", 9));

    StringPool read(4);
    Archive in = file_archive(archive_bytes(out), "pool.bin");
    read.read(in);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read.string_at(0), "a");
    EXPECT_EQ(read.string_at(2), "");
    EXPECT_EQ(read.symbol(0), vko::idstring("a"));
}

TEST(StringPool, ATableThatEndsEarlyRaisesThePastEndError)
{
    const std::string past_end = "Archive::checked_read() Attempt to read past end of archive 'pool.bin'";
    // Cut inside the count, cut before the second text's zero, and a huge count with a single text
    // behind it. The last literal is split because the hex escape would otherwise take in the
    // letter a.
    for (const std::string &bytes : {std::string("\2\0\0", 3), std::string("\2\0\0\0ab\0cd", 9),
                                    std::string("\xff\xff\xff\xff" "a\0", 6)}) {
        StringPool pool(4);
        Archive in = file_archive(bytes, "pool.bin");
        EXPECT_EQ(message_of([&] { pool.read(in); }), past_end);
    }
}

TEST(StringPool, IndicesTakeTheConfiguredWidth)
{
    struct Case {
        int ref_bytes;
        int index;
        std::string bytes;
    };
    const Case cases[] = {
        {2, 65535, std::string("\xff\xff", 2)},
        {3, 70000, std::string("\x01\x70\x11", 3)},
        {4, 70000, std::string("\x70\x11\x01\x00", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref_bytes);
        StringPool pool(c.ref_bytes);
        Archive out = writable_archive();
        pool.write_index(out, c.index);
        EXPECT_EQ(archive_bytes(out), c.bytes);
        EXPECT_EQ(pool.read_index(out), c.index);
    }
}

TEST(StringPool, WidthsOutOfRangeFailTheChecks)
{
    const std::string wide = message_of([] { StringPool pool(5); });
    // Must match XML_SOURCE in stringpool.cpp; the condition texts expected below match the checks
    // there down to their spacing.
    EXPECT_EQ(wide.rfind("engine/veskox/veskox/utility/xml:", 0), 0u) << wide;
    EXPECT_NE(wide.find(" ref_bytes>=2 && ref_bytes<=4"), std::string::npos) << wide;
    StringPool narrow(2);
    Archive out = writable_archive();
    const std::string large = message_of([&] { narrow.write_index(out, 70000); });
    EXPECT_NE(large.find(" index>=0 && index<=65535"), std::string::npos) << large;
}

} // namespace
