#include "veskox/collections/sparsearray.h"

#include <gtest/gtest.h>

namespace {

// Writing past the end grows the table with absent entries; each entry
// reads back as it was written, and absent ones as 0.
TEST(SparseArray, WritesGrowTheTableWithAbsentEntries)
{
    vko::SparseArray table;
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.present(0));
    table.set_float(8, 2.5f);
    table.set_int(10, -7);
    EXPECT_EQ(table.size(), 11u);
    const struct {
        size_t index;
        bool present;
        float f;
        int32_t i;
    } cases[] = {{0, false, 0.0f, 0}, {8, true, 2.5f, 0x40200000}, {9, false, 0.0f, 0}, {10, true, 0.0f, -7},
                 {11, false, 0.0f, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(table.present(c.index), c.present);
        EXPECT_EQ(table.get_int(c.index), c.i); // the same 32 bits
        if (c.i != -7) {
            EXPECT_EQ(table.get_float(c.index), c.f);
        }
    }
    table.set_int(8, 1); // rewriting keeps the size
    EXPECT_EQ(table.size(), 11u);
    EXPECT_EQ(table.get_int(8), 1);
}

} // namespace
