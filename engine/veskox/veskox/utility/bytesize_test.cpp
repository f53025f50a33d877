/*
 * Compares whole strings, padding included, for ordinary values and for bounds that rule units
 * out.
 */
#include "veskox/utility/bytesize.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatByteSize, RightAlignsInTheLargestFittingUnit)
{
    struct Case {
        int64_t value;
        const char *text;
    };
    // The upper bound of 1000000000 used below is less than this 1073741824, so GB is skipped and
    // 3 GB reads as 3072 MB.
    const int64_t GB = int64_t(1) << 30;
    for (Case c : {Case{1536, "   1.50 KB"}, Case{3 * GB, "3072    MB"}, Case{100, " 100     B"},
                   Case{0, "   0     B"}, Case{1023, "1023     B"}, Case{1024, "   1.00 KB"},
                   Case{10 * 1024, "  10.0  KB"}, Case{255 * 1024, " 255.0  KB"}, Case{300 * 1024, " 300    KB"},
                   Case{-1536, "   -1.50 KB"}, Case{int64_t(1) << 50, "1073741824    MB"},
                   Case{(int64_t(1) << 20) * 5 / 2, "   2.50 MB"}}) {
        EXPECT_EQ(vko::format_byte_size(c.value, 1, 1000000000), c.text) << c.value;
    }
}

TEST(FormatByteSize, UnitsOutsideTheBoundsAreSkipped)
{
    EXPECT_EQ(vko::format_byte_size(int64_t(3) << 30, 1, uint64_t(1) << 40), "   3.00 GB");
    EXPECT_EQ(vko::format_byte_size(10, 1024, 1000000000), "   0.01 KB") << "bytes below the smallest unit";
    // Even the one-byte unit exceeds a largest unit of 0, so no unit is found and the text is
    // empty.
    EXPECT_EQ(vko::format_byte_size(10, 1, 0), "");
}

} // namespace
