/*
 * Checks that the decimals stay in force for later numbers while the zero-filled width reaches the
 * first one only.
 */
#include "veskox/utility/stringstream.h"

#include <gtest/gtest.h>

namespace {

TEST(FixedFormat, SetsDecimalsAndZeroFillsTheNextValueOnly)
{
    struct Case {
        vko::FixedFormat format;
        double first;
        double second;
        const char *expected;
    } cases[] = {
        {vko::FixedFormat(2), 3.14159, 2.0, "3.14 2.00"},
        {vko::FixedFormat(2, 3), 3.14159, 2.0, "003.14 2.00"},
        {vko::FixedFormat(1, 2), 1.26, 12.34, "01.3 12.3"},
        {vko::FixedFormat(0, 4), 7.0, 8.0, "00007 8"},
        {vko::FixedFormat(3, 1), 123.0, 1.0, "123.000 1.000"},  // wider values are not cut
    };
    for (const Case &c : cases) {
        vko::MyStringStream s;
        // The stream sets its width back to 0 after c.first, so the blank and c.second print
        // unpadded although the fill is still '0'.
        s << c.format << c.first << ' ' << c.second;
        EXPECT_EQ(s.str(), c.expected);
    }
}

} // namespace
