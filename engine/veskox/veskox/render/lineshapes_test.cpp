/*
 * Draws wire-frame shapes into line objects and checks the vertices that come back, two to a line.
 * The draw helper gives a shape function a fresh object and returns what it left there; polyline
 * joins such vertices into points, and expect_near compares them within a tolerance. From there
 * the tests go from exact points and line counts to ring sizes, rejected levels, the buffer limit,
 * the enabled flag and the corners of a frustum.
 */
#include "veskox/render/lineobject3d.h"
#include "veskox/utility/error.h"
#include "veskox/math/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using vko::LineObject3D;
using vko::LineVertex;
using vko::Vector3;

constexpr uint32_t WHITE = 0xFFFFFFFF;

std::vector<LineVertex> draw(const std::function<void(LineObject3D &)> &shape)
{
    LineObject3D lines;
    shape(lines);
    return lines.thread_lines();
}

void expect_near(const Vector3 &got, const Vector3 &want, float tolerance = 1e-4f)
{
    EXPECT_NEAR(got.x, want.x, tolerance);
    EXPECT_NEAR(got.y, want.y, tolerance);
    EXPECT_NEAR(got.z, want.z, tolerance);
}

// The points of a connected polyline: each line starts where the last ended.
std::vector<Vector3> polyline(const std::vector<LineVertex> &v)
{
    std::vector<Vector3> points;
    for (size_t i = 0; i < v.size(); i += 2) {
        // Only the first line adds its start, so n lines give n + 1 points. A circle of 4 segments
        // yields 5, the last repeating the first.
        if (i == 0)
            points.push_back(v[0].position);
        else
            expect_near(v[i].position, v[i - 1].position);
        points.push_back(v[i + 1].position);
    }
    return points;
}

TEST(LineShapes, DrawTheirPointsInOrder)
{
    struct Case {
        const char *name;
        std::function<void(LineObject3D &)> shape;
        std::vector<Vector3> points;
    };
    // The circle starts at (0, 1, 0) and turns towards axis x start, which is (-1, 0, 0). The arc
    // turns towards start x axis instead, here (0, -1, 0), so its halfway point has a negative y.
    // In the last case the radius is the distance 2 from centre to start, and half a turn leads
    // from x = 3 to x = -1.
    const Case cases[] = {
        {"circle counter-clockwise from perp(axis)",
         [](LineObject3D &l) { l.add_circle({0, 0, 0}, 1, 4, WHITE, {0, 0, 1}); },
         {{0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 1, 0}}},
        {"arc clockwise from its start",
         [](LineObject3D &l) { l.add_arc({0, 0, 0}, {1, 0, 0}, 3.1415927f / 2, 2, WHITE, {0, 0, 1}); },
         {{1, 0, 0}, {0.70710677f, -0.70710677f, 0}, {0, -1, 0}}},
        {"arc about a moved centre keeps the start",
         [](LineObject3D &l) { l.add_arc({1, 1, 0}, {3, 1, 0}, 3.1415927f, 1, WHITE, {0, 0, 1}); },
         {{3, 1, 0}, {-1, 1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Vector3> got = polyline(draw(c.shape));
        // Stops here on a wrong count, as the loop indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.points.size());
        for (size_t i = 0; i < got.size(); ++i)
            expect_near(got[i], c.points[i]);
    }
}

TEST(LineShapes, DrawTheirNumberOfLines)
{
    struct Case {
        const char *name;
        std::function<void(LineObject3D &)> shape;
        size_t lines;
    };
    // The counts follow from the parts of each shape. A plane grid of 4 has 5 lines each way and
    // the normal, 11 in all. The cylinder has 3 * 8 + 4 = 28 and the torus 2 * 10 + 3 * 6 = 38.
    // The tesselated sphere starts from the 12 edges of an octahedron, and each level multiplies
    // them by four, provided that edges shared by two faces are drawn once.
    const Case cases[] = {
        {"circle of no segments", [](LineObject3D &l) { l.add_circle({}, 1, 0, WHITE, {0, 0, 1}); }, 0},
        {"circle of negative segments", [](LineObject3D &l) { l.add_circle({}, 1, -3, WHITE, {0, 0, 1}); }, 0},
        {"arc of no segments", [](LineObject3D &l) { l.add_arc({}, {1, 0, 0}, 1, 0, WHITE, {0, 0, 1}); }, 0},
        {"plane grid and normal", [](LineObject3D &l) { l.add_plane({}, {0, 1, 0}, 1, WHITE, 4); }, 11},
        {"plane of count 0: the normal", [](LineObject3D &l) { l.add_plane({}, {0, 1, 0}, 1, WHITE, 0); }, 1},
        {"plane of negative count", [](LineObject3D &l) { l.add_plane({}, {0, 1, 0}, 1, WHITE, -2); }, 1},
        {"sphere of one ring: great circles", [](LineObject3D &l) { l.add_sphere({}, 1, WHITE, 8, 1); }, 24},
        {"sphere of no radius", [](LineObject3D &l) { l.add_sphere({}, 0, WHITE, 8, 3); }, 0},
        {"tesselated level 0", [](LineObject3D &l) { l.add_tesselated_sphere({}, 1, WHITE, 0); }, 12},
        {"tesselated level 1", [](LineObject3D &l) { l.add_tesselated_sphere({}, 1, WHITE, 1); }, 48},
        {"tesselated level 2", [](LineObject3D &l) { l.add_tesselated_sphere({}, 1, WHITE, 2); }, 192},
        {"tesselated level 3", [](LineObject3D &l) { l.add_tesselated_sphere({}, 1, WHITE, 3); }, 768},
        {"cross", [](LineObject3D &l) { l.add_cross({}, 1, WHITE); }, 3},
        {"tetrahedron", [](LineObject3D &l) { l.add_tetrahedron({}, 1, WHITE); }, 6},
        {"cylinder: 3 circles of 8, 4 sides", [](LineObject3D &l) { l.add_cylinder({}, {0, 0, 2}, 1, WHITE, 8, 3, 4); },
         28},
        {"cone without side lines: the base", [](LineObject3D &l) { l.add_cone({0, 0, 1}, {}, 1, WHITE, 8, 0); }, 8},
        {"cone with side lines", [](LineObject3D &l) { l.add_cone({0, 0, 1}, {}, 1, WHITE, 8, 5); }, 13},
        {"box", [](LineObject3D &l) { l.add_box({1, 1, 1}, {}, WHITE); }, 12},
        {"torus: 2 ring circles of 10, 3 tube circles of 6",
         [](LineObject3D &l) { l.add_torus({}, 2, 0.5f, WHITE, {0, 0, 1}, 3, 2, 6, 10); }, 38},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(draw(c.shape).size(), 2 * c.lines);
    }
}

TEST(LineShapes, SphereRingsShrinkWithTheirRadius)
{
    const std::vector<LineVertex> v = draw([](LineObject3D &l) { l.add_sphere({}, 10, WHITE, 20, 2); });
    // A ring at distance 5 in a sphere of radius 10 has radius 8.66, and 20 * 0.866 + 0.5 cuts
    // down to 17 segments. Three axes with a ring on either side make six such rings.
    ASSERT_EQ(v.size(), 2u * (3 * 20 + 6 * 17));
    // The rings after the three great circles lie at +-5 with radius 8.66.
    const Vector3 first_ring = v[2 * 60].position;
    EXPECT_NEAR(first_ring.z, 5.0f, 1e-4f);
    EXPECT_NEAR(std::hypot(first_ring.x, first_ring.y), 8.660254f, 1e-3f);
    // Past the 60 lines of the great circles and the three rings on the positive side, 17 lines
    // each, comes the first mirrored ring, again across z.
    const Vector3 mirrored = v[2 * (60 + 3 * 17)].position;
    EXPECT_NEAR(mirrored.z, -5.0f, 1e-4f);
}

TEST(LineShapes, HalfSphereStaysOnTheFarSideOfItsAxis)
{
    const std::vector<LineVertex> v = draw([](LineObject3D &l) { l.add_half_sphere({}, 1, {0, 0, 1}, WHITE, 8, 2); });
    ASSERT_FALSE(v.empty());
    for (const LineVertex &p : v) {
        // Points on the base can land slightly above 0, since the sine and cosine of a float angle
        // are not exact there.
        EXPECT_LE(p.position.z, 1e-5f);
        EXPECT_NEAR(p.position.length(), 1.0f, 1e-4f);
    }
}

TEST(LineShapes, TesselatedSphereRejectsLevelsOutsideZeroToFive)
{
    for (int level : {6, -1}) {
        SCOPED_TRACE(level);
        LineObject3D lines;
        try {
            lines.add_tesselated_sphere({}, 1, WHITE, level);
            ADD_FAILURE() << "no error";
        } catch (const vko::ErrorWithCStack &e) {
            // Level -1 only has to throw; the text is compared for 6 alone.
            if (level == 6) {
                // The message carries the checked expression itself, so renaming n in
                // add_tesselated_sphere would break this match.
                EXPECT_NE(std::string(e.what()).find("n <= 5 Not more than 5 subdivisions."), std::string::npos);
            }
        }
        // The level is checked before any line is batched, so a rejected call leaves nothing
        // behind.
        EXPECT_TRUE(lines.thread_lines().empty());
    }
}

TEST(LineShapes, BoxEdgesRunFromTheSecondCornerToTheFirst)
{
    const std::vector<LineVertex> v = draw([](LineObject3D &l) { l.add_box({1, 1, 1}, {0, 0, 0}, WHITE); });
    ASSERT_EQ(v.size(), 24u);
    EXPECT_EQ(v[0].position, Vector3(0, 0, 0));
    EXPECT_EQ(v[1].position, Vector3(1, 0, 0));
    for (size_t i = 0; i < v.size(); i += 2) {
        const Vector3 d = v[i + 1].position - v[i].position;
        EXPECT_FLOAT_EQ(d.length(), 1.0f);
        // An edge parallel to an axis has one component that is not zero, so the sum is its signed
        // length: 1 when it runs towards the first corner, -1 when it runs back.
        EXPECT_GE(d.x + d.y + d.z, 0.0f);
    }
}

TEST(LineShapes, AreCutOffByTheBufferLimitLikeSingleLines)
{
    LineObject3D lines;
    // Leaves room for 4 vertices. The circle arrives as one batch of ten lines, of which three are
    // taken: two fill the limit and the third goes 2 vertices past it. The other seven are
    // dropped.
    for (size_t i = 0; i < LineObject3D::MAX_THREAD_VERTICES / 2 - 2; ++i)
        lines.add_line({}, {1, 0, 0}, WHITE);
    lines.add_circle({}, 1, 10, 0xFF000000, {0, 0, 1});
    const std::vector<LineVertex> v = lines.thread_lines();
    ASSERT_EQ(v.size(), LineObject3D::MAX_THREAD_VERTICES + 2);
    EXPECT_EQ(v[v.size() - 6].color, 0xFF000000u) << "three lines of the circle";
    EXPECT_EQ(v[v.size() - 7].color, WHITE);
}

TEST(LineShapes, StopWithTheObjectsEnabledFlag)
{
    LineObject3D lines;
    lines.set_accepts_lines(false);
    // Both shapes are built from circles, so this covers the batched path through add_lines.
    lines.add_sphere({}, 1, WHITE, 20, 3);
    lines.add_torus({}, 2, 1, WHITE, {0, 0, 1}, 4, 4, 8, 8);
    EXPECT_TRUE(lines.thread_lines().empty());
}

// The corners of a skewed view volume as numpy's linalg.solve gives them for
// each near/far, side and bottom/top plane triple.
TEST(LineShapes, FrustumCornersSolveTheirThreePlaneSystems)
{
    // Each plane is a point on it and a normal, which need not have unit length. The first corner
    // satisfies plane 0: -2.287852 * 0.1 + 0.363556 * 1 - 2.695423 * 0.05 is 0 up to rounding.
    const vko::Plane planes[6] = {{{0.5f, 2, 0.25f}, {0.1f, 1, 0.05f}},   {{1, 90, -3}, {-0.2f, -1, 0.1f}},
                                  {{-1, 0, 0}, {0.9f, 0.3f, 0}},           {{2, 0, 0}, {-0.8f, 0.35f, 0.1f}},
                                  {{0, 0, -1.5f}, {0, 0.4f, 1}},           {{0, 0, 1}, {0.05f, 0.3f, -0.9f}}};
    const Vector3 corners[8] = {{-1.787852f, 2.363556f, -2.445423f},  {-1.717719f, 2.153157f, 1.622290f},
                                {2.556595f, 1.920245f, -2.268098f},   {2.951058f, 1.681177f, 1.724340f},
                                {-32.010274f, 93.030822f, -38.712329f}, {-34.558522f, 100.675565f, 32.638604f},
                                {33.016219f, 80.525727f, -33.710291f}, {43.173096f, 85.039894f, 31.745137f}};
    const std::vector<LineVertex> v = draw([&](LineObject3D &l) { l.add_frustum(planes, WHITE); });
    ASSERT_EQ(v.size(), 24u);
    for (const Vector3 &corner : corners) {
        SCOPED_TRACE(::testing::Message() << corner);
        // Grows with the distance from the origin, as float rounding does: about 0.00005 for the
        // first corner and 0.001 for the fifth, which lies some 106 away.
        const float tolerance = 1e-5f * (1 + corner.length());
        int ends = 0;
        for (const LineVertex &p : v)
            ends += (p.position - corner).length() < tolerance;
        // Three edges meet in each corner, and 8 * 3 accounts for all 24 line ends, so none may
        // lie elsewhere.
        EXPECT_EQ(ends, 3);
    }
}

} // namespace
