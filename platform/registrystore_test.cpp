/*
 * Checks the text form in both directions, then how parsing treats comments, bad lines and
 * duplicates, all on strings without touching a file.
 */
#include "platform/registrystore.h"

#include <gtest/gtest.h>

namespace {

using vko::platform::RegistryRecord;

TEST(RegistryStore, TextFormat)
{
    // The explicit length 7 keeps the zero byte and the 'z' after it; without it the string would
    // stop at five characters.
    const std::vector<RegistryRecord> records = {
        {"Software\\Corvalen", "Path", "C:\\game"},
        {"#k", "n\tm", std::string("a\nb\r\x01\0z", 7)},
        {"", "", ""},
    };
    const std::string text = "# corvalen registry\n"
                             "Software/Corvalen\tPath\tC:\\\\game\n"
                             "\\x23k\tn\\tm\ta\\nb\\r\\x01\\x00z\n"
                             "\t\t\n";
    EXPECT_EQ(vko::platform::format_registry_text(records), text);
    std::vector<RegistryRecord> parsed = vko::platform::parse_registry_text(text);
    ASSERT_EQ(parsed.size(), 3u);
    // Compared with a literal because formatting turned the backslash in the key of records[0]
    // into '/'.
    EXPECT_EQ(parsed[0], (RegistryRecord{"Software/Corvalen", "Path", "C:\\game"}));
    EXPECT_EQ(parsed[1], records[1]);
    EXPECT_EQ(parsed[2], records[2]);
}

TEST(RegistryStore, ParsingKeepsGoodLinesAndTheLastOfDuplicates)
{
    const std::string text = "# a comment\n"
                             "K\ta\t1\n"
                             "broken line\n"
                             "k\tA\t2\n"        // same key and name in another case
                             "K\tb\t\\xZZ\n"    // bad escape
                             "K\tc\t3";         // no final line feed
    std::vector<RegistryRecord> parsed = vko::platform::parse_registry_text(text);
    ASSERT_EQ(parsed.size(), 2u);
    // The value 2 from the later line lands in the first line's record, which keeps its own
    // spelling.
    EXPECT_EQ(parsed[0], (RegistryRecord{"K", "a", "2"}));
    EXPECT_EQ(parsed[1], (RegistryRecord{"K", "c", "3"}));
}

} // namespace
