// A grid cell's replace changes every item of the value, in order.

#include "navigation/grid2d.h"

#include <gtest/gtest.h>

namespace {

TEST(Grid2D, CellReplaceChangesEveryItemOfTheValue)
{
    vko::Grid2D::Cell cell;
    cell.items = {{1, 2, 3, 5}, {0, 0, 0, 6}, {4, 4, 4, 5}};
    cell.replace(5, 9);
    EXPECT_EQ(cell.items[0].value, 9u);
    EXPECT_EQ(cell.items[1].value, 6u);
    EXPECT_EQ(cell.items[2].value, 9u);
    EXPECT_EQ(cell.items[0].a, 1u); // the other words stay
}

} // namespace
