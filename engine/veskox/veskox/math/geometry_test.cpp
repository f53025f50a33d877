#include "veskox/math/geometry.h"

#include "tests/support/mathcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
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

const Polygon2D square{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
const Polygon2D diamond{{{0, -5}, {5, 0}, {0, 5}, {-5, 0}}};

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
        EXPECT_EQ(c.polygon->inside(c.p), c.inside) << c.p.x << ", " << c.p.y;
    EXPECT_FALSE(Polygon2D{}.inside({0, 0}));
}

TEST(Polygon2D, ClosestEdgePoint)
{
    EXPECT_ALL_NEAR(square.closest_edge_point({5, -3}), Vector2(5, 0), 0.0f);
    EXPECT_ALL_NEAR(square.closest_edge_point({12, 14}), Vector2(10, 10), 0.0f);
    // Equally near to all four edges: the first edge (last vertex to first) wins.
    EXPECT_ALL_NEAR(square.closest_edge_point({5, 5}), Vector2(0, 5), 0.0f);
    EXPECT_ALL_NEAR(Polygon2D{}.closest_edge_point({3, 4}), Vector2(0, 0), 0.0f);
    // A repeated vertex is an edge of length zero, not a NaN.
    const Polygon2D repeated{{{0, 0}, {0, 0}, {4, 0}}};
    EXPECT_ALL_NEAR(repeated.closest_edge_point({1, 1}), Vector2(1, 0), 0.0f);
}

// Brute-force references in double precision for random polygons, self-
// crossing ones included.
struct Segment {
    double ax, ay, bx, by;
};

std::vector<Segment> edges_of(const Polygon2D &polygon)
{
    std::vector<Segment> edges;
    const size_t n = polygon.vertices.size();
    for (size_t i = 0; i < n; ++i) {
        const Vector2 &a = polygon.vertices[i], &b = polygon.vertices[(i + 1) % n];
        edges.push_back({a.x, a.y, b.x, b.y});
    }
    return edges;
}

double distance_to(const Segment &e, double px, double py)
{
    const double dx = e.bx - e.ax, dy = e.by - e.ay;
    const double len2 = dx * dx + dy * dy;
    const double t = len2 == 0 ? 0 : std::clamp(((px - e.ax) * dx + (py - e.ay) * dy) / len2, 0.0, 1.0);
    return std::hypot(e.ax + dx * t - px, e.ay + dy * t - py);
}

// Parity of the crossings of a ray leaving p in a slanted direction, unlike
// the horizontal scan the polygon itself uses.
bool inside_by_slanted_ray(const std::vector<Segment> &edges, double px, double py)
{
    const double rx = std::cos(0.7), ry = std::sin(0.7);
    bool inside = false;
    for (const Segment &e : edges) {
        const double ex = e.bx - e.ax, ey = e.by - e.ay;
        const double det = ex * ry - ey * rx;
        if (det == 0)
            continue;
        const double wx = e.ax - px, wy = e.ay - py;
        const double t = (ex * wy - ey * wx) / det;  // along the ray
        const double s = (rx * wy - ry * wx) / det;  // along the edge
        if (t > 0 && s >= 0 && s < 1)
            inside = !inside;
    }
    return inside;
}

TEST(Polygon2D, RandomPolygonsAgreeWithBruteForce)
{
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    std::uniform_int_distribution<int> vertex_count(3, 10);
    int compared_inside = 0, inside_count = 0;
    for (int round = 0; round < 300; ++round) {
        Polygon2D polygon;
        for (int n = vertex_count(random); n > 0; --n)
            polygon.vertices.push_back({coordinate(random), coordinate(random)});
        const std::vector<Segment> edges = edges_of(polygon);
        for (int k = 0; k < 30; ++k) {
            const Vector2 p(coordinate(random) * 1.2f, coordinate(random) * 1.2f);
            SCOPED_TRACE(::testing::Message() << "round " << round << " point " << p.x << ", " << p.y);
            double nearest = std::numeric_limits<double>::max();
            for (const Segment &e : edges)
                nearest = std::min(nearest, distance_to(e, p.x, p.y));

            // The closest boundary point lies on the boundary, and no point
            // sampled along any edge is nearer.
            const Vector2 c = polygon.closest_edge_point(p);
            double off_boundary = std::numeric_limits<double>::max();
            for (const Segment &e : edges)
                off_boundary = std::min(off_boundary, distance_to(e, c.x, c.y));
            EXPECT_LT(off_boundary, 1e-4);
            const double found = std::hypot(double(c.x) - p.x, double(c.y) - p.y);
            EXPECT_NEAR(found, nearest, 1e-3);
            for (const Segment &e : edges)
                for (int step = 0; step <= 200; ++step) {
                    const double t = step / 200.0;
                    const double sample = std::hypot(e.ax + (e.bx - e.ax) * t - p.x, e.ay + (e.by - e.ay) * t - p.y);
                    ASSERT_GE(sample, found - 1e-3) << "sample " << t;
                }

            // Points too near the boundary for float and double to agree are skipped.
            if (nearest < 1e-2)
                continue;
            ++compared_inside;
            const bool expected = inside_by_slanted_ray(edges, p.x, p.y);
            inside_count += expected ? 1 : 0;
            EXPECT_EQ(polygon.inside(p), expected);
        }
    }
    // Both answers occur often enough to mean something.
    EXPECT_GT(compared_inside, 8000);
    EXPECT_GT(inside_count, 500);
    EXPECT_LT(inside_count, compared_inside - 500);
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
