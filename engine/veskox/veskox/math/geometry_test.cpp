#include "veskox/math/geometry.h"

#include "tests/support/mathcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>

namespace {

using vko::Polygon2D;
using vko::Vector2;
using vko::Vector3;

TEST(Triangle, ClosestPoint)
{
    const vko::Triangle t{{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}};
    const struct {
        Vector3 q, expected;
    } cases[] = {
        {{2, 3, 5}, {2, 3, 0}},      // above the interior: its projection
        {{-5, -5, 1}, {0, 0, 0}},    // beyond a vertex: the vertex
        {{5, -3, 2}, {5, 0, 0}},     // beyond an edge: the foot on it
        {{10, 10, -4}, {5, 5, 0}},   // beyond the long edge
        {{20, -1, 0}, {10, 0, 0}},
        {{0, 10, 3}, {0, 10, 0}},    // a vertex itself
        {{4, 6, 1}, {4, 6, 0}},      // on the long edge
    };
    const vko::Triangle reversed{{t.p[0], t.p[2], t.p[1]}};  // the winding does not matter
    for (const auto &c : cases) {
        EXPECT_ALL_NEAR(vko::closest_point_on_triangle(t, c.q), c.expected, 1e-5f);
        EXPECT_ALL_NEAR(vko::closest_point_on_triangle(reversed, c.q), c.expected, 1e-5f);
    }

    // A triangle with a repeated point stays finite.
    const vko::Triangle degenerate{{{1, 1, 1}, {1, 1, 1}, {3, 1, 1}}};
    const Vector3 p = vko::closest_point_on_triangle(degenerate, {2, 5, 1});
    EXPECT_TRUE(p.x >= 1 && p.x <= 3) << p.x;
    EXPECT_EQ(p.y, 1.0f);
    EXPECT_EQ(p.z, 1.0f);
}

const Polygon2D square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const Polygon2D diamond = {{0, -5}, {5, 0}, {0, 5}, {-5, 0}};

TEST(Polygon2D, ContainsByEvenOddRule)
{
    const struct {
        const Polygon2D *polygon;
        Vector2 p;
        bool inside;
    } cases[] = {
        {&square, {5, 5}, true},
        {&square, {15, 5}, false},
        {&square, {5, 0}, true},     // bottom edge: the half-open ranges include it
        {&square, {5, 10}, false},   // top edge: not included
        {&diamond, {0, 0}, true},    // a ray through a vertex counts once
        {&diamond, {-10, 0}, false}, // the ray passes two vertices: twice, outside
        {&diamond, {4.9f, 0}, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vko::polygon_contains(*c.polygon, c.p), c.inside) << c.p.x << ", " << c.p.y;
    EXPECT_FALSE(vko::polygon_contains({}, {0, 0}));
}

TEST(Polygon2D, ClosestEdgePoint)
{
    EXPECT_ALL_NEAR(vko::polygon_closest_edge_point(square, {5, -3}), Vector2(5, 0), 0.0f);
    EXPECT_ALL_NEAR(vko::polygon_closest_edge_point(square, {12, 14}), Vector2(10, 10), 0.0f);
    // Equally near to all four edges: the first edge (last vertex to first) wins.
    EXPECT_ALL_NEAR(vko::polygon_closest_edge_point(square, {5, 5}), Vector2(0, 5), 0.0f);
    EXPECT_ALL_NEAR(vko::polygon_closest_edge_point({}, {3, 4}), Vector2(0, 0), 0.0f);
    // A repeated vertex is an edge of length zero, not a NaN.
    const Polygon2D repeated = {{0, 0}, {0, 0}, {4, 0}};
    EXPECT_ALL_NEAR(vko::polygon_closest_edge_point(repeated, {1, 1}), Vector2(1, 0), 0.0f);
}

std::vector<Vector3> hull_of(std::vector<Vector3> points)
{
    vko::convex_hull(points);
    return points;
}

TEST(ConvexHull, FewerThanFourPointsStayAsTheyAre)
{
    const std::vector<std::vector<Vector3>> cases = {
        {},
        {{1, 1, 0}},
        {{3, 0, 0}, {1, 0, 0}, {2, 0, 0}},  // collinear
        {{1, 1, 0}, {1, 1, 1}, {1, 1, 2}},  // equal
    };
    for (const auto &c : cases)
        EXPECT_EQ(hull_of(c), c);
}

TEST(ConvexHull, SquareWithCentreInEveryOrder)
{
    std::vector<Vector3> points = {{0, 0, 0}, {0, 1, 1}, {0.5f, 0.5f, 2}, {1, 0, 3}, {1, 1, 4}};
    const std::vector<Vector3> expected = {{0, 0, 0}, {0, 1, 1}, {1, 1, 4}, {1, 0, 3}};
    std::sort(points.begin(), points.end(), [](const Vector3 &a, const Vector3 &b) { return a.z < b.z; });
    do {
        EXPECT_EQ(hull_of(points), expected);
    } while (std::next_permutation(points.begin(), points.end(),
                                   [](const Vector3 &a, const Vector3 &b) { return a.z < b.z; }));
}

TEST(ConvexHull, CollinearPoints)
{
    // Points in the middle of hull edges are dropped...
    EXPECT_EQ(hull_of({{10, 5, 0}, {0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10, 10, 0}, {5, 10, 0}, {0, 10, 0}}),
              (std::vector<Vector3>{{0, 0, 0}, {0, 10, 0}, {10, 10, 0}, {10, 0, 0}}));
    // ...except on the first edge from the pivot, whose first point is never dropped.
    EXPECT_EQ(hull_of({{0, 10, 0}, {0, 5, 0}, {10, 10, 0}, {10, 0, 0}, {0, 0, 0}}),
              (std::vector<Vector3>{{0, 0, 0}, {0, 5, 0}, {0, 10, 0}, {10, 10, 0}, {10, 0, 0}}));
}

TEST(ConvexHull, DegenerateInputStaysInsideTheVector)
{
    // Copies of the pivot compare equal to every point and NaN to none: the
    // ordering is inconsistent, which must not take the sort out of range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Vector3> points;
    for (int i = 0; i < 200; ++i) {
        points.push_back({0, 0, float(i)});
        points.push_back({float(i % 7), float(i % 5), 0});
        points.push_back({nan, float(i), 0});
    }
    const size_t before = points.size();
    vko::convex_hull(points);
    EXPECT_LE(points.size(), before);
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(points[0], Vector3(0, 0, 0));  // the first of the identical lowest points
}

// Fixtures written once by tests/tools/convex_hull_fixtures.py with qconvex.
std::vector<Vector3> read_points(const std::string &path)
{
    std::ifstream in(path);
    int dimension = 0;
    size_t count = 0;
    in >> dimension >> count;
    std::vector<Vector3> points(count);
    for (size_t i = 0; i < count; ++i) {
        in >> points[i].x >> points[i].y;
        points[i].z = float(i);  // z carries the index through the hull
    }
    EXPECT_TRUE(in && dimension == 2) << path;
    return points;
}

std::vector<int> read_hull(const std::string &path)
{
    std::ifstream in(path);
    size_t count = 0;
    in >> count;
    std::vector<int> indices(count);
    for (int &i : indices)
        in >> i;
    EXPECT_TRUE(in) << path;
    return indices;
}

TEST(ConvexHull, AgreesWithQconvex)
{
    for (const char *name : {"square_200", "disk_500", "gaussian_1000", "small_12", "thin_300"}) {
        const std::string base = std::string(VKO_TEST_DATA_DIR) + "/convex_hull/" + name;
        const std::vector<Vector3> points = read_points(base + ".points");
        std::vector<int> expected = read_hull(base + ".hull");
        ASSERT_GE(expected.size(), 3u) << name;

        // qconvex answers counter-clockwise from anywhere; the engine answers
        // clockwise from the lowest (then leftmost) point.
        const auto lowest = std::min_element(points.begin(), points.end(), [](const Vector3 &a, const Vector3 &b) {
            return a.y < b.y || (a.y == b.y && a.x < b.x);
        });
        std::reverse(expected.begin(), expected.end());
        const auto start = std::find(expected.begin(), expected.end(), int(lowest->z));
        ASSERT_NE(start, expected.end()) << name;
        std::rotate(expected.begin(), start, expected.end());

        std::vector<int> actual;
        for (const Vector3 &p : hull_of(points))
            actual.push_back(int(p.z));
        EXPECT_EQ(std::set<int>(actual.begin(), actual.end()), std::set<int>(expected.begin(), expected.end()))
            << name;
        EXPECT_EQ(actual, expected) << name;
    }
}

} // namespace
