#include "veskox/xml/xmlreferencetable.h"

#include "veskox/utility/error.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::Archive;
using vko::XmlReferenceTable;
using vko::testing::archive_bytes;
using vko::testing::file_archive;
using vko::testing::message_of;
using vko::testing::writable_archive;

TEST(XmlReferenceTable, TextsTravelAsReferencesInTheTableWidth)
{
    struct Case {
        int ref_bytes;
        std::string references;  // "b", "a", "b", "c" after "a" was indexed
    };
    const Case cases[] = {
        {2, std::string("\1\0\0\0\1\0\2\0", 8)},
        {3, std::string("\0\1\0\0\0\0\0\1\0\0\2\0", 12)},
        {4, std::string("\1\0\0\0\0\0\0\0\1\0\0\0\2\0\0\0", 16)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref_bytes);
        XmlReferenceTable table(c.ref_bytes);
        EXPECT_EQ(table.index("a"), 0);
        Archive out = writable_archive();
        for (const char *text : {"b", "a", "b", "c"})
            table.write_reference(out, text);
        EXPECT_EQ(archive_bytes(out), c.references);
        EXPECT_EQ(table.size(), 3u);

        // The table is written apart from the references and read back first.
        Archive table_out = writable_archive();
        table.write(table_out);
        XmlReferenceTable read(c.ref_bytes);
        Archive table_in = file_archive(archive_bytes(table_out), "table.bin");
        read.read(table_in);
        Archive in = file_archive(c.references, "references.bin");
        for (const char *text : {"b", "a", "b", "c"})
            EXPECT_EQ(read.read_reference(in), text);
    }
}

// A table read back keeps its indices for what is written next: a text it
// holds is found again, a new one goes at the end. A count the bytes cannot
// hold is refused before any text is read.
TEST(XmlReferenceTable, ATableReadBackGrowsOnlyByNewTexts)
{
    XmlReferenceTable read(4);
    Archive in = file_archive(std::string("\3\0\0\0a\0b\0a\0", 10), "table.bin");
    read.read(in);
    EXPECT_EQ(read.index("b"), 1);
    EXPECT_EQ(read.index("a"), 0);  // the first of equal texts
    EXPECT_EQ(read.index("c"), 3);
    EXPECT_EQ(read.size(), 4u);

    for (const std::string &bytes : {std::string("\5\0\0\0a\0b\0", 8), std::string("\xff\xff\xff\xff", 4)}) {
        XmlReferenceTable table(4);
        Archive cut = file_archive(bytes, "cut.bin");
        const std::string message = message_of([&] { table.read(cut); });
        EXPECT_NE(message.find("Attempt to read past end of archive 'cut.bin'"), std::string::npos) << message;
        EXPECT_EQ(table.size(), 0u);
    }
}

TEST(XmlReferenceTable, ReferencesBeyondTheTableAreErrors)
{
    XmlReferenceTable table(4);
    table.index("only");
    for (const std::string &bytes : {std::string("\1\0\0\0", 4), std::string("\xff\xff\xff\xff", 4)}) {
        Archive in = file_archive(bytes, "references.bin");
        const std::string message = message_of<vko::ErrorWithCStack>([&] { table.read_reference(in); });
        EXPECT_NE(message.find("beyond the table's 1 strings"), std::string::npos) << message;
    }
    XmlReferenceTable narrow(2);
    Archive out = writable_archive();
    for (int i = 0; i < 65536; ++i)
        narrow.index(std::to_string(i));
    const std::string full = message_of([&] { narrow.write_reference(out, "one more"); });
    EXPECT_NE(full.find(" index>=0 && index<=65535"), std::string::npos) << full;
    EXPECT_NE(message_of([] { XmlReferenceTable wide(5); }).find("ref_bytes>=2 && ref_bytes<=4"), std::string::npos);
}

} // namespace
