/*
 * Tests the table of distinct strings and its binary form. Pools are written to a growing memory
 * archive, the raw bytes are compared with literals, and the same bytes are read back through a
 * bounded read-only archive that behaves like a file. Further tests cover truncated tables, the
 * byte width of stored indices, and the checks on widths and index ranges.
 */
#include "veskox/utility/stringpool.h"

#include "veskox/utility/archive.h"
#include "veskox/utility/datastore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using vko::Archive;
using vko::StringPool;

Archive writable() { return Archive("pool", new vko::MemoryDataStore(), 0, 0, true); }

// Rewinds before and after reading, so the caller can go on to read the same archive from its
// start.
std::string bytes_of(Archive &archive)
{
    std::string out(archive.size(), '\0');
    archive.set_position(0, 0);
    archive.checked_read(out.data(), static_cast<uint32_t>(out.size()));
    archive.set_position(0, 0);
    return out;
}

// Read-only and bounded, as a file is: reading past its end is an error.
Archive file_of(const std::string &bytes)
{
    // Callers pass temporary strings that are gone before the archive is read, so the bytes need a
    // copy. The extra byte lies beyond the size given to the store.
    void *copy = ::operator new(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    return Archive("pool.bin", new vko::ConstMemoryDataStore(copy, static_cast<uint32_t>(bytes.size()), true), 0,
                   bytes.size(), false);
}

TEST(StringPool, EqualTextsShareOneEntry)
{
    StringPool pool(4);
    EXPECT_EQ(pool.add("a"), 0);
    EXPECT_EQ(pool.add("b"), 1);
    EXPECT_EQ(pool.add(vko::idstring("a")), 0);
    EXPECT_EQ(pool.add(""), 2);
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.symbol(1), vko::idstring("b"));

    Archive out = writable();
    // The count 3 takes four bytes, low byte first, and each text follows with its terminator: 4 +
    // 2 + 2 + 1 = 9. The explicit length is needed because the literal contains zeros.
    pool.write(out);
    EXPECT_EQ(bytes_of(out), std::string("\3\0\0\0a\0b\0\0", 9));

    StringPool read(4);
    Archive in = file_of(bytes_of(out));
    read.read(in);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read.string_at(0), "a");
    EXPECT_EQ(read.string_at(2), "");
    EXPECT_EQ(read.symbol(0), vko::idstring("a"));
}

TEST(StringPool, ATableThatEndsEarlyRaisesThePastEndError)
{
    const std::string past_end = "Archive::checked_read() Attempt to read past end of archive 'pool.bin'";
    // The tables end inside the count, inside the second text, and after one text of a huge count.
    // The last literal is split so that the letter a is not taken as part of the hex escape.
    for (const std::string &bytes : {std::string("\2\0\0", 3), std::string("\2\0\0\0ab\0cd", 9),
                                    std::string("\xff\xff\xff\xff" "a\0", 6)}) {
        StringPool pool(4);
        Archive in = file_of(bytes);
        try {
            pool.read(in);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), past_end);
        }
    }
}

TEST(StringPool, IndicesTakeTheConfiguredWidth)
{
    struct Case {
        int ref_bytes;
        int index;
        std::string bytes;
    };
    // 70000 is 0x011170. Four bytes store it low byte first, but three bytes put the top byte 01
    // in front and then the lower 16 bits as 70 11.
    const Case cases[] = {
        {2, 65535, std::string("\xff\xff", 2)},
        {3, 70000, std::string("\x01\x70\x11", 3)},
        {4, 70000, std::string("\x70\x11\x01\x00", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref_bytes);
        StringPool pool(c.ref_bytes);
        Archive out = writable();
        pool.write_index(out, c.index);
        EXPECT_EQ(bytes_of(out), c.bytes);
        // Works on the archive just written because bytes_of has set its position back to 0.
        EXPECT_EQ(pool.read_index(out), c.index);
    }
}

TEST(StringPool, WidthsOutOfRangeFailTheChecks)
{
    const std::string source = "engine/veskox/veskox/utility/xml:";
    try {
        StringPool pool(5);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        const std::string text = error.what();
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // tests for a prefix.
        EXPECT_EQ(text.rfind(source, 0), 0u) << text;
        EXPECT_NE(text.find(" ref_bytes>=2 && ref_bytes<=4"), std::string::npos) << text;
    }
    StringPool narrow(2);
    Archive out = writable();
    try {
        // 70000 is above 65535, the largest index two bytes can hold, and must be refused instead
        // of being cut to its low 16 bits.
        narrow.write_index(out, 70000);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find(" index>=0 && index<=65535"), std::string::npos) << error.what();
    }
}

} // namespace
