// The grid: its sizing, where positions are filed, the three queries with
// their bounds, the order of their values and the cells they rule out, the
// sphere query against a k-d tree's radius search, and the archive block
// with the damaged blocks its reader refuses.

#include "navigation/grid2d.h"

#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "veskox/files/archive.h"
#include "veskox/utility/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vko::Grid2D;
using vko::Vector3;

// NaN compares false with every number, itself included, so the cases using it check the cell
// index or the outside answer and do not compare the stored position with EXPECT_EQ.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// Items 0 and 2 share the value 5 with a 6 between them, so a replace that stopped at the first
// match would leave the third item at 5 and fail.
TEST(Grid2D, CellReplaceChangesEveryItemOfTheValue)
{
    Grid2D::Cell cell;
    cell.items = {{{1, 2, 3}, 5}, {{0, 0, 0}, 6}, {{4, 4, 4}, 5}};
    cell.replace(5, 9);
    EXPECT_EQ(cell.items[0].value, 9);
    EXPECT_EQ(cell.items[1].value, 6);
    EXPECT_EQ(cell.items[2].value, 9);
    EXPECT_EQ(cell.items[0].position, Vector3(1, 2, 3)); // the position stays
}

// The expected counts come from a cell side of sqrt(area * 20 / n), and the side lengths divided
// by it are cut down to whole cells. For 500 items over 100 x 100 that is sqrt(400) = 20, hence 5
// x 5. For 1000 items over 1000 x 100 it is sqrt(2000), about 44.7, and 22.4 by 2.2 becomes 22 x
// 2. Inputs that give no usable side, such as a zero area or a count of 0, fall back to one cell.
TEST(Grid2D, ConstructionsAndSizing)
{
    const Grid2D plain;
    EXPECT_EQ(plain.min(), Vector3(0, 0, 0));
    EXPECT_EQ(plain.max(), Vector3(1, 1, 1));
    EXPECT_EQ(plain.cells_x() * plain.cells_y(), 1);
    EXPECT_EQ(plain.cells().size(), 1u);
    const Grid2D empty{Grid2D::Empty{}};
    EXPECT_EQ(empty.max(), Vector3(0, 0, 0));
    // The sum is 0 here just when both counts are 0, given that neither is negative. The default
    // grid above has one cell, and this one has none.
    EXPECT_EQ(empty.cells_x() + empty.cells_y(), 0);
    EXPECT_TRUE(empty.cells().empty());

    struct Case {
        const char *what;
        Vector3 min, max;
        int32_t n;
        int32_t cells_x, cells_y;
    };
    const Case cases[] = {
        {"the map's first grid: cells of about 894", {-1000, -1000, -1000}, {1000, 1000, 1000}, 100, 2, 2},
        {"cells of 20 over 100", {0, 0, 0}, {100, 100, 100}, 500, 5, 5},
        {"a long box: cells of about 44.7", {0, 0, 0}, {1000, 100, 0}, 1000, 22, 2},
        {"no items", {0, 0, 0}, {100, 100, 100}, 0, 1, 1},
        {"a negative count", {0, 0, 0}, {100, 100, 100}, -5, 1, 1},
        {"zero width", {0, 0, 0}, {0, 100, 100}, 100, 1, 1},
        {"zero area", {5, 5, 0}, {5, 5, 100}, 100, 1, 1},
        {"a box turned inside out", {100, 100, 0}, {0, 0, 0}, 500, 1, 1},
        // A column per 315 units of a line 1e9 long would be 3 million
        // cells; they are held to 4096 for a few items, to the count for many.
        {"a long thin line", {-5e8f, 0, 0}, {5e8f, 0.001f, 0}, 201, 4096, 1},
        {"a thin line of many items", {-5e8f, 0, 0}, {5e8f, 0.001f, 0}, 100000, 100000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Grid2D grid(c.min, c.max, c.n);
        EXPECT_EQ(grid.cells_x(), c.cells_x);
        EXPECT_EQ(grid.cells_y(), c.cells_y);
        // Both factors are widened before the multiplication, so the product is formed in size_t
        // rather than in 32 bits.
        EXPECT_EQ(grid.cells().size(), size_t(c.cells_x) * size_t(c.cells_y));
        // The lower bound is kept as given even where the box is inside out, so the constructor
        // does not swap the corners.
        EXPECT_EQ(grid.min(), c.min);
    }
}

// The 5 x 5 grid of cells of 20 over (0, 0, 0)-(100, 100, 100).
Grid2D five_by_five() { return Grid2D({0, 0, 0}, {100, 100, 100}, 500); }

// Which cell of the grid holds the one item filed.
std::pair<int32_t, int32_t> where(const Grid2D &grid)
{
    // The scan stops at the first cell with an item, so the answer is meaningful just when a
    // single cell has been filled. The pair is column first, then row, although rows form the
    // outer loop.
    for (int32_t iy = 0; iy < grid.cells_y(); ++iy)
        for (int32_t ix = 0; ix < grid.cells_x(); ++ix)
            if (!grid.cell(ix, iy).items.empty())
                return {ix, iy};
    // No real cell has a negative index, so a grid without items cannot match an expected pair by
    // chance.
    return {-1, -1};
}

// With cells of 20 a coordinate is divided by 20, truncated and clamped to 0..4. So 30 gives 1, a
// lower edge such as 40 belongs to the cell it opens (2), and the upper boundary 100 gives 5,
// which is clamped to 4. A y of 1e9 gives 50 million, which still fits an integer and therefore
// clamps to the upper edge, unlike infinity.
TEST(Grid2D, PositionsAreFiledInTheirCellOrTheNearestEdgeCell)
{
    struct Case {
        const char *what;
        Vector3 position;
        int32_t ix, iy;
    };
    const Case cases[] = {
        {"inside", {10, 30, 50}, 0, 1},
        {"on a cell's lower edge", {40, 60, 0}, 2, 3},
        {"on the upper boundary", {100, 100, 100}, 4, 4},
        {"beyond the lower x", {-50, 30, 50}, 0, 1},
        {"beyond both uppers", {250, 999, 50}, 4, 4},
        {"beyond in z only", {50, 50, -500}, 2, 2},
        {"far beyond in y", {50, 1e9f, 0}, 2, 4},
        {"NaN x", {NaN, 50, 0}, 0, 2},
        {"NaN y", {70, NaN, 0}, 3, 0},
        // A quotient that does not fit an integer clamps to 0, even upward.
        {"infinite x", {INF, 50, 0}, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh grid, because the search for the filled cell relies on
        // there being just one item.
        Grid2D grid = five_by_five();
        grid.cell_of(c.position).items.push_back({c.position, 1});
        EXPECT_EQ(where(grid), std::make_pair(c.ix, c.iy));
    }

    // Indices given to cell are clamped the same way.
    Grid2D grid = five_by_five();
    // Comparing addresses shows that both calls reach the same cell object, which equal contents
    // would not prove: every cell is empty here. Column -3 becomes 0 and row 9 becomes 4.
    EXPECT_EQ(&grid.cell(-3, 9), &grid.cell(0, 4));
    EXPECT_EQ(&grid.cell(7, 2), &grid.cell(4, 2));
    // x runs from -10, clamped to column 0, to 55 / 20 = 2.75, column 2. y runs from 25 / 20 =
    // 1.25, row 1, to 400 / 20 = 20, clamped to row 4. Both ends of the range are included.
    const Grid2D::Range range = grid.cell_range({-10, 25, 0}, {55, 400, 0});
    EXPECT_EQ(std::vector<int32_t>({range.x0, range.x1, range.y0, range.y1}), std::vector<int32_t>({0, 2, 1, 4}));
}

// The points just past a face differ from the box on one axis each, so every axis is tested alone,
// with z on both of its sides.
TEST(Grid2D, TheOutsideTestTakesZAndLetsTheBoundaryAndNaNIn)
{
    const Grid2D grid = five_by_five();
    struct Case {
        Vector3 p;
        bool outside;
    };
    const Case cases[] = {
        {{50, 50, 50}, false}, {{0, 0, 0}, false},   {{100, 100, 100}, false}, {{NaN, NaN, NaN}, false},
        {{-0.01f, 50, 50}, true}, {{50, 100.5f, 50}, true}, {{50, 50, -1}, true},   {{50, 50, 101}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.p);
        EXPECT_EQ(grid.is_outside(c.p), c.outside);
    }
}

TEST(Grid2D, PositionsBeyondTheBoxAreFoundByQueriesReachingTheirEdgeCell)
{
    Grid2D grid = five_by_five();
    // x = 250 is clamped to column 4 and y = 50 falls in row 2, but the item keeps its true
    // position, and the distance test uses that. From x = 95 the item is 155 away: a radius of 160
    // finds it and 150 does not, though both reach column 4. From x = 240 the whole x range lies
    // past the box and clamps to column 4 at both ends.
    const Vector3 beyond(250, 50, 0);
    grid.cell_of(beyond).items.push_back({beyond, 7});
    struct Case {
        const char *what;
        Vector3 p;
        float r;
        std::vector<int32_t> found;
    };
    const Case cases[] = {
        {"from inside", {95, 50, 0}, 160, {7}},
        {"from inside, short", {95, 50, 0}, 150, {}},
        {"from beyond the box", {240, 50, 0}, 20, {7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> out;
        grid.query_sphere(c.p, c.r, out);
        EXPECT_EQ(out, c.found);
    }
}

// Each case files one item around the centre (50, 50, 50) at or near a limit. The sphere and the
// outer annulus radius exclude an exact hit, and the inner radius includes it. The cylinder
// measures its radius in x and y alone and takes z from 50 to 70 with both ends included. The
// exact distances are whole numbers, so rounding does not decide those cases.
TEST(Grid2D, QueriesKeepTheirBounds)
{
    enum Kind { SPHERE, ANNULUS, CYLINDER };
    struct Case {
        const char *what;
        Kind kind;
        Vector3 item;
        float a, b; // r; r_in, r_out; r, h
        bool found;
    };
    const Vector3 p(50, 50, 50);
    const Case cases[] = {
        {"sphere: exactly r", SPHERE, {58, 50, 50}, 8, 0, false},
        {"sphere: just inside r", SPHERE, {57.99f, 50, 50}, 8, 0, true},
        {"sphere: r over three axes", SPHERE, {52, 53, 56}, 7, 0, false}, // 4 + 9 + 36 = 49
        {"sphere: z counts", SPHERE, {50, 50, 60}, 8, 0, false},
        {"annulus: exactly r_in", ANNULUS, {50, 44, 50}, 6, 10, true},
        {"annulus: inside r_in", ANNULUS, {50, 45, 50}, 6, 10, false},
        {"annulus: exactly r_out", ANNULUS, {50, 50, 40}, 6, 10, false},
        {"annulus: between", ANNULUS, {50, 58, 50}, 6, 10, true},
        {"cylinder: exactly the planar r", CYLINDER, {50, 58, 55}, 8, 20, false},
        {"cylinder: inside the planar r", CYLINDER, {50, 57, 55}, 8, 20, true},
        {"cylinder: at the bottom", CYLINDER, {51, 50, 50}, 8, 20, true},
        {"cylinder: at the top", CYLINDER, {51, 50, 70}, 8, 20, true},
        {"cylinder: below", CYLINDER, {51, 50, 49.9f}, 8, 20, false},
        {"cylinder: above", CYLINDER, {51, 50, 70.1f}, 8, 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Grid2D grid = five_by_five();
        grid.cell_of(c.item).items.push_back({c.item, 3});
        std::vector<int32_t> out{-1}; // appended to, never cleared
        if (c.kind == SPHERE)
            grid.query_sphere(p, c.a, out);
        else if (c.kind == ANNULUS)
            grid.query_annulus(p, c.a, c.b, out);
        else
            grid.query_cylinder(p, c.a, c.b, out);
        // The leading -1 must survive in both outcomes, which shows that a query appends and does
        // not disturb what a caller has already gathered.
        EXPECT_EQ(out, c.found ? std::vector<int32_t>({-1, 3}) : std::vector<int32_t>({-1}));
    }
}

// Every item lies at the query's centre, so the distance test passes them all and the result
// depends on the cells alone. Row 0 gives 5, 6, 3 and row 1 gives 2, then 1 and 4 in filing order,
// then 6 again from its second cell.
TEST(Grid2D, ValuesComeRowByRowThenColumnThenListOrder)
{
    Grid2D grid = five_by_five();
    // Filed by hand: (value, column, row), an item filed in two cells.
    const struct {
        // The filing order is deliberately unlike the expected order, so results that followed
        // insertion could not pass.
        int32_t value, ix, iy;
    } filed[] = {{1, 1, 1}, {2, 0, 1}, {3, 2, 0}, {4, 1, 1}, {5, 0, 0}, {6, 2, 1}, {6, 1, 0}};
    for (const auto &f : filed)
        grid.cell(f.ix, f.iy).items.push_back({{30, 30, 0}, f.value});
    std::vector<int32_t> out;
    // A reach of 45 around 30 spans -15 to 75, which is columns and rows 0 to 3 and so takes in
    // every cell filled above.
    grid.query_sphere({30, 30, 0}, 45, out);
    EXPECT_EQ(out, std::vector<int32_t>({5, 6, 3, 2, 1, 4, 6}));
}

TEST(Grid2D, CellsWhoseCornerIsTooFarAreSkippedUnlessTheSphereStartsOutside)
{
    // 10 x 10 cells of 10, diagonal 14.14. Items filed by hand in cells
    // where their position does not lie show which cells were looked at.
    Grid2D grid({0, 0, 0}, {100, 100, 100}, 2000);
    // The side is sqrt(10000 * 20 / 2000) = 10. The distances worked out below depend on this, so
    // the test stops here if the sizing differs.
    ASSERT_EQ(grid.cells_x(), 10);
    ASSERT_EQ(grid.cells_y(), 10);
    grid.cell(9, 9).items.push_back({{1, 1, 50}, 1});  // corner (90, 90): 126.6 away
    // Filed at z = 150, this item is about 0.7 from the second query point and about 100 from the
    // first, just past the radius of 99. The items at z = 50 are the other way round, so each
    // query has its own set that can match.
    grid.cell(9, 9).items.push_back({{1, 1, 150}, 2});
    grid.cell(0, 0).items.push_back({{1, 1, 50}, 3});  // corner (0, 0): 0.7 away
    grid.cell(6, 6).items.push_back({{1, 1, 50}, 4});  // corner (60, 60): 84.1 away
    struct Case {
        const char *what;
        Vector3 p;
        std::vector<int32_t> found;
    };
    const Case cases[] = {
        {"inside: corners at d + r and more are skipped", {0.5f, 0.5f, 50}, {3, 4}},
        {"outside in z only: every cell of the range", {0.5f, 0.5f, 150}, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> out;
        // From x = y = 0.5 a reach of 99 covers all ten columns and rows, so the range alone rules
        // nothing out. Inside the box the corner limit is 14.14 + 99 = 113.14: the cell at 84.1 is
        // searched and the one at 126.6 is skipped, which is why item 1 is missing although it
        // lies 0.7 away. Outside in z that cell is searched, and item 2 is found.
        grid.query_sphere(c.p, 99, out);
        EXPECT_EQ(out, c.found);
    }
}

// A graph never built keeps the one cell of (0, 0)-(1, 1): every node lies
// beyond it, filed in that cell, and every query must look at it.
TEST(Grid2D, EveryQueryFromBeyondTheBoxLooksAtTheEdgeCellsItemsBeyondIt)
{
    Grid2D grid;
    grid.cell_of({4000, 0, 0}).items.push_back({{4000, 0, 0}, 7});
    // The limit for a query from inside would be 1600 plus the cell's diagonal of 1.41, far below
    // 5000, so applying it here would lose the item.
    const Vector3 p(5000, 0, 0); // the cell's corner is 5000 away, the item 1000
    std::vector<int32_t> sphere, annulus, cylinder;
    grid.query_sphere(p, 1600, sphere);
    grid.query_annulus(p, 400, 1600, annulus);
    // The item's z equals the cylinder's base, which is included, so the height of 10 does not
    // keep it out.
    grid.query_cylinder(p, 1600, 10, cylinder);
    EXPECT_EQ(sphere, std::vector<int32_t>{7});
    EXPECT_EQ(annulus, std::vector<int32_t>{7});
    EXPECT_EQ(cylinder, std::vector<int32_t>{7});
}

// nanoflann's view of the same points.
struct Cloud {
    // A point's index here is the identity the tree reports, so it must equal the value of the
    // same point's item in the grid.
    std::vector<Vector3> points;
    size_t kdtree_get_point_count() const { return points.size(); }
    float kdtree_get_pt(size_t i, size_t axis) const { return points[i][int(axis)]; }
    // Returning false tells nanoflann that no bounding box is supplied and that it has to compute
    // one from the points.
    template <class Box> bool kdtree_get_bbox(Box &) const { return false; }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, uint32_t>;

TEST(Grid2D, SphereQueriesFindWhatAKdTreeFinds)
{
    // A fixed seed gives the same engine sequence on each run, so a failing query can be repeated.
    std::mt19937 random(109);
    std::uniform_real_distribution<float> across(-1000, 1000), up(-100, 100);
    Cloud cloud;
    // The side is sqrt(2000 * 2000 * 20 / 5000), about 126.5, which gives 15 x 15 cells. Radii of
    // up to 300 therefore cross several cells.
    Grid2D grid({-1000, -1000, -100}, {1000, 1000, 100}, 5000);
    for (int i = 0; i < 5000; ++i) {
        const Vector3 p(across(random), across(random), up(random));
        cloud.points.push_back(p);
        // Each point goes into one cell, so a query can return its value at most once and the two
        // result lists can be compared without removing duplicates.
        grid.cell_of(p).items.push_back({p, i});
    }
    Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    // The index is built from the points as they are now, so the cloud must be full before this
    // call and must stay unchanged while the tree is searched.
    tree.buildIndex();
    std::uniform_real_distribution<float> reach(1, 300);
    std::vector<std::pair<uint32_t, float>> matches;
    for (int q = 0; q < 200; ++q) {
        // Some from beyond the box, where no corner rules a cell out.
        const Vector3 p(across(random) * 1.2f, across(random) * 1.2f, up(random) * 2);
        const float r = reach(random);
        SCOPED_TRACE(testing::Message() << p << " r " << r);
        std::vector<int32_t> found;
        grid.query_sphere(p, r, found);
        const float at[3] = {p.x, p.y, p.z};
        // This metric works with squared distances, so the radius is passed squared. The 0.0f asks
        // for an exact search, and false leaves the matches unsorted.
        tree.radiusSearch(at, r * r, matches, nanoflann::SearchParams(32, 0.0f, false));
        std::vector<int32_t> expected;
        for (const auto &match : matches)
            expected.push_back(int32_t(match.first));
        // The grid answers in cell order and the tree in its own order, so both lists are sorted
        // before they are compared.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

TEST(Grid2D, ReplaceInCellAndEraseFirstByKey)
{
    Grid2D grid = five_by_five();
    const Vector3 here(30, 30, 0);
    grid.cell_of(here).items = {{here, 4}, {{31, 31, 0}, 8}, {{32, 32, 0}, 4}};
    grid.cell(0, 0).items = {{{1, 1, 0}, 4}};
    // (25, 35) and (30, 30) both fall in column 1, row 1. The point selects the cell and does not
    // have to match an item's position.
    grid.replace_in_cell({25, 35, 0}, 4, 9); // the same cell, another point in it
    std::vector<Grid2D::Item> &items = grid.cell_of(here).items;
    EXPECT_EQ(items[0].value, 9);
    EXPECT_EQ(items[1].value, 8);
    EXPECT_EQ(items[2].value, 9);
    EXPECT_EQ(grid.cell(0, 0).items[0].value, 4) << "only the point's cell";

    struct Case {
        int32_t key;
        std::vector<int32_t> left;
        ptrdiff_t next; // where the returned position is
    };
    // The values are now 9, 8, 9. Erasing 9 takes the first and returns position 0, erasing 8
    // returns 1, where the last 9 has moved, and the absent 7 changes nothing and returns the end,
    // 3.
    const Case cases[] = {{9, {8, 9}, 0}, {8, {9, 9}, 1}, {7, {9, 8, 9}, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Every case erases from its own copy, so the cases do not depend on their order.
        std::vector<Grid2D::Item> copy = items;
        const auto next = vko::erase_first_by_key(copy, c.key);
        std::vector<int32_t> left;
        for (const Grid2D::Item &item : copy)
            left.push_back(item.value);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(next - copy.begin(), c.next);
    }
    // The later items move up in order: the second 9 keeps its position.
    std::vector<Grid2D::Item> copy = items;
    vko::erase_first_by_key(copy, 9);
    EXPECT_EQ(copy[1].position, Vector3(32, 32, 0));
}

// A grid block as the archive holds it, written field by field here.
struct Block {
    // The defaults make a valid block of 96 bytes: a header of 40, a first cell of 4 + 2 * 16 = 36
    // and a second of 4 + 16 = 20. The expected messages and the cuts of the damaged cases are
    // worked out from these sizes, so a change of the default items changes them too.
    int32_t version = 1;
    Vector3 min{0, 0, 0}, max{200, 100, 100};
    int32_t cells_x = 2, cells_y = 1, cell_count = 2;
    std::vector<std::vector<Grid2D::Item>> cells{{{{10, 20, 30}, 5}, {{40, 10, 0}, 6}}, {{{60, 50, 1}, 7}}};
    // The marker for the real count is -2 because -1 is itself one of the damaged counts to be
    // written.
    int32_t first_count = -2; // the first cell's item count; -2 for its real count
    size_t cut = 0;           // bytes taken off the end

    std::string bytes() const
    {
        std::string out;
        const auto put = [&out](const void *p, size_t n) { out.append(static_cast<const char *>(p), n); };
        put(&version, 4);
        put(&min, 12);
        put(&max, 12);
        put(&cells_x, 4);
        put(&cells_y, 4);
        put(&cell_count, 4);
        for (size_t i = 0; i < cells.size(); ++i) {
            // Just the count is falsified. The items that follow are still written in full, so the
            // reader has to notice the mismatch from the number of bytes left.
            const int32_t count = i == 0 && first_count != -2 ? first_count : int32_t(cells[i].size());
            put(&count, 4);
            for (const Grid2D::Item &item : cells[i]) {
                put(&item.position, 12);
                put(&item.value, 4);
            }
        }
        return out.substr(0, out.size() - cut);
    }
};

// The sizes are asserted before any indexing, since a mismatch would otherwise read past the
// shorter list. A failed assertion leaves this helper alone, and the calling test goes on.
void expect_same(const Grid2D &a, const Grid2D &b)
{
    EXPECT_EQ(a.min(), b.min());
    EXPECT_EQ(a.max(), b.max());
    EXPECT_EQ(a.cells_x(), b.cells_x());
    EXPECT_EQ(a.cells_y(), b.cells_y());
    ASSERT_EQ(a.cells().size(), b.cells().size());
    for (size_t i = 0; i < a.cells().size(); ++i) {
        const auto &x = a.cells()[i].items, &y = b.cells()[i].items;
        ASSERT_EQ(x.size(), y.size()) << "cell " << i;
        for (size_t j = 0; j < x.size(); ++j) {
            EXPECT_EQ(x[j].position, y[j].position);
            EXPECT_EQ(x[j].value, y[j].value);
        }
    }
}

TEST(Grid2D, TheBlockIsWrittenFieldByFieldAndReadBackEqual)
{
    // The side is sqrt(200 * 100 * 20 / 40) = 100, which matches the block's 2 x 1 cells and its
    // bounds.
    Grid2D grid({0, 0, 0}, {200, 100, 100}, 40); // 2 x 1: cells of 100
    ASSERT_EQ(grid.cells_x(), 2);
    ASSERT_EQ(grid.cells_y(), 1);
    const Block block;
    // Items are placed by cell index and not by position: (60, 50, 1) would belong to column 0 but
    // is put in cell 1. Reading must keep that placement rather than file the items anew.
    for (size_t i = 0; i < block.cells.size(); ++i)
        grid.cell(int32_t(i), 0).items = block.cells[i];
    vko::Archive out = vko::testing::writable_archive();
    grid.write(out);
    EXPECT_EQ(vko::testing::archive_bytes(out), block.bytes());

    Grid2D copy;
    copy = grid; // assignment copies every cell
    // Emptying the original after the assignment shows that the copy holds its own items. The copy
    // is then what the block is compared with.
    grid.cell(0, 0).items.clear();
    vko::Archive in = vko::testing::file_archive(block.bytes(), "grid");
    Grid2D read(Grid2D::Empty{});
    read.read(in);
    expect_same(read, copy);
    // The reader must consume exactly its own block, because whatever follows it in an archive is
    // read from this position.
    EXPECT_EQ(in.position(), in.size());
}

TEST(Grid2D, DamagedBlocksAreRefusedAndLeaveTheGridAsItWas)
{
    struct Case {
        const char *what;
        Block block;
        const char *message;
    };
    std::vector<Case> cases;
    // Each change starts from a fresh valid block, so a case holds just the damage its lambda
    // makes.
    const auto with = [&cases](const char *what, const char *message, auto change) {
        Block block;
        change(block);
        cases.push_back({what, block, message});
    };
    with("version 2", "engine/application/source/grid2d:53 version == 1 Cannot read version",
         [](Block &b) { b.version = 2; });
    with("a cell record short", "Damaged grid block: 1 cell records for 2 x 1 cells", [](Block &b) { b.cell_count = 1; });
    with("a cell record more", "Damaged grid block: 3 cell records for 2 x 1 cells", [](Block &b) { b.cell_count = 3; });
    // The record count is changed along with the dimension (0 * 1 = 0, and 2 * -1 = -2 below), so
    // the two agree and the refusal must come from the dimension itself.
    with("no columns", "Damaged grid block: 0 x 1 cells", [](Block &b) { b.cells_x = 0, b.cell_count = 0; });
    with("negative rows", "Damaged grid block: 2 x -1 cells", [](Block &b) { b.cells_y = -1, b.cell_count = -2; });
    with("more records than bytes", "Damaged grid block: 2000000000 cell records in",
         [](Block &b) { b.cells_x = 100000, b.cells_y = 20000, b.cell_count = 2000000000; });
    with("a negative item count", "Damaged grid block: a cell of -1 items in", [](Block &b) { b.first_count = -1; });
    // After the first count, 96 - 44 = 52 bytes are left, and four items would need 64. Three
    // would need 48 and pass this check, so 4 is the smallest count it refuses.
    with("an item count beyond the bytes", "Damaged grid block: a cell of 4 items in 52 bytes",
         [](Block &b) { b.first_count = 4; });
    with("a huge item count", "Damaged grid block: a cell of 2147483647 items in",
         [](Block &b) { b.first_count = 2147483647; });
    // The last item starts at byte 80, so a block cut to 95 bytes leaves 15 of the 16 it needs. By
    // then the header and the first cell have been read, so this also tests a late refusal.
    with("truncated in the last cell", "Damaged grid block: a cell of 1 items in 15 bytes", [](Block &b) { b.cut = 1; });
    // The archive's own error passes through.
    with("truncated in a count", "Attempt to read past end of archive 'grid'", [](Block &b) { b.cut = 18; });
    // The 36 bytes left end just before the cell count, so the archive fails while the header is
    // being read.
    with("truncated in the header", "Attempt to read past end of archive 'grid'", [](Block &b) { b.cut = 60; });

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Grid2D grid = five_by_five();
        // One item gives the grid content that a partly applied read would lose or alter. The
        // bounds and cell counts also differ from the block's.
        grid.cell(1, 1).items.push_back({{30, 30, 0}, 1});
        const Grid2D before = grid;
        vko::Archive in = vko::testing::file_archive(c.block.bytes(), "grid");
        // The expected message decides which exception type is caught: the archive's own error is
        // a std::range_error, and the refusals made by the grid are ErrorWithCStack.
        const std::string message = std::string(c.message).find("past end") == std::string::npos
                                        ? vko::testing::message_of<vko::ErrorWithCStack>([&] { grid.read(in); })
                                        : vko::testing::message_of<std::range_error>([&] { grid.read(in); });
        EXPECT_THAT(message, testing::HasSubstr(c.message));
        expect_same(grid, before);
    }
}

} // namespace
