#include "veskox/math/oobb.h"

#include "tests/support/mathcheck.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

using vko::Matrix4;
using vko::OOBB;
using vko::Vector3;

OOBB box(const Vector3 &center, const Vector3 &half_extents, float turn_about_z = 0.0f)
{
    OOBB b;
    b.matrix.set_euler(0, 0, turn_about_z);
    b.matrix.set_row(3, center);
    b.half_extents = half_extents;
    return b;
}

TEST(OOBB, CornerBitsSelectTheSigns)
{
    const OOBB b = box({10, 0, 0}, {1, 2, 3});
    EXPECT_EQ(b.corner(0), Vector3(9, -2, -3));
    EXPECT_EQ(b.corner(1), Vector3(9, -2, 3));   // bit 0: axis 2
    EXPECT_EQ(b.corner(2), Vector3(9, 2, -3));   // bit 1: axis 1
    EXPECT_EQ(b.corner(4), Vector3(11, -2, -3)); // bit 2: axis 0
    EXPECT_EQ(b.corner(7), Vector3(11, 2, 3));
}

TEST(OOBB, FromBoxTransformsTheCentreAndKeepsTheRows)
{
    Matrix4 t;
    t.set_euler(0, 0, 1.5707964f);
    t.set_row(0, t.row(0) * 2.0f);  // scale stays in the axes
    t.set_row(3, {10, 0, 0});
    const OOBB b = OOBB::from_box({-1, -2, -3}, {3, 2, 1}, t);
    EXPECT_ALL_NEAR(b.center(), Vector3(10, 2, -1), 1e-6f);
    EXPECT_ALL_NEAR(b.axis(0), Vector3(0, 2, 0), 1e-6f);
    EXPECT_EQ(b.half_extents, Vector3(2, 2, 2));
    EXPECT_EQ(b.matrix.m[3][3], 1.0f);

    const OOBB flat = OOBB::from_box({1, 1, 1}, {1, 1, 1}, Matrix4::identity());
    EXPECT_EQ(flat.half_extents, Vector3());
    EXPECT_EQ(flat.center(), Vector3(1, 1, 1));
}

TEST(OOBB, LocalPointsInsideAndDistance)
{
    // Axis 0 along y, axis 1 along -x after a quarter turn.
    const OOBB b = box({10, 0, 0}, {1, 2, 3}, 1.5707964f);
    const struct {
        Vector3 p;
        Vector3 local;
        bool inside;
        float distance;
    } cases[] = {
        {{10, 0, 0}, {0, 0, 0}, true, 0},
        {{11, 0.5f, 3}, {0.5f, -1, 3}, true, 0},           // on a face
        {{10, 1.5f, 0}, {1.5f, 0, 0}, false, 0.5f},
        {{7, 0, 0}, {0, 3, 0}, false, 1},
        {{7, 5, -7}, {5, 3, -7}, false, std::sqrt(16.0f + 1.0f + 16.0f)},  // past a corner
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p.x << ", " << c.p.y << ", " << c.p.z);
        EXPECT_ALL_NEAR(b.to_local(c.p), c.local, 1e-5f);
        EXPECT_EQ(b.point_inside(c.p), c.inside);
        EXPECT_NEAR(b.distance_to_point(c.p), c.distance, 1e-5f);
    }
}

TEST(OOBB, PlaneSide)
{
    const OOBB b = box({0, 0, 0}, {1, 2, 3});
    const Vector3 diagonal = Vector3(1, 1, 1).normalized();
    const struct {
        Vector3 point, normal;
        int expected;
    } cases[] = {
        {{0, 0, -5}, {0, 0, 1}, 0},
        {{0, 0, 5}, {0, 0, 1}, 1},
        {{0, 0, 0}, {0, 0, 1}, 2},
        {{-1, -2, -3}, diagonal, 2},  // touching at corner 0, the rest in front
        {{0, 0, -3}, {0, 0, 1}, 2},   // a face on the plane counts as behind
    };
    for (const auto &c : cases)
        EXPECT_EQ(b.plane_side(c.point, c.normal), c.expected) << c.point.z;
    // A flat box lying in the plane is wholly behind it.
    EXPECT_EQ(box({0, 0, 0}, {1, 1, 0}).plane_side({0, 0, 0}, {0, 0, 1}), 1);
}

TEST(OOBB, PlaneCutListsFrontCornersAndCrossingsInEdgeOrder)
{
    const OOBB b = box({0, 0, 0}, {1, 1, 1});
    std::vector<Vector3> out = {{42, 42, 42}};  // not cleared
    b.plane_cut({0, 0, 0}, {1, 0, 0}, out);
    const std::vector<Vector3> expected = {
        {42, 42, 42}, {0, -1, -1}, {0, -1, 1}, {0, 1, -1}, {0, 1, 1},
        {1, -1, -1},  {1, -1, 1},  {1, 1, -1}, {1, 1, 1},
    };
    EXPECT_EQ(out, expected);

    // Corners on the plane count as behind: the crossing is the corner itself.
    out.clear();
    b.plane_cut({1, 0, 0}, {-1, 0, 0}, out);
    const std::vector<Vector3> on_plane = {b.corner(0), b.corner(4), b.corner(1), b.corner(5),
                                           b.corner(2), b.corner(6), b.corner(3), b.corner(7)};
    EXPECT_EQ(out, on_plane);
}

TEST(OOBB, SeparationAndPrincipalDistance)
{
    const OOBB a = box({0, 0, 0}, {1, 2, 3});
    EXPECT_EQ(a.axis_separation(a, {0, 0, 0}), -FLT_MAX);
    EXPECT_FLOAT_EQ(a.principal_distance(a), -2.0f);  // minus twice the smallest half extent

    const OOBB b = box({5, 0, 0}, {1, 1, 1});
    EXPECT_FLOAT_EQ(a.axis_separation(b, {1, 0, 0}), 3.0f);
    EXPECT_FLOAT_EQ(a.axis_separation(b, {2, 0, 0}), 6.0f);  // n is not normalised
    EXPECT_FLOAT_EQ(a.principal_distance(b), 3.0f);

    // Turned by 45 degrees, the other box reaches √2 towards a.
    const OOBB turned = box({5, 0, 0}, {1, 1, 1}, 0.78539819f);
    EXPECT_NEAR(a.principal_distance(turned), 4.0f - std::sqrt(2.0f), 1e-5f);
}

TEST(OOBB, Raycast)
{
    const OOBB b = box({0, 0, 0}, {2, 3, 4});
    const Vector3 zero;
    const struct {
        Vector3 start, end;
        bool hit;
        Vector3 position, normal;
    } cases[] = {
        {{-10, 0, 0}, {10, 0, 0}, true, {-2, 0, 0}, {-1, 0, 0}},
        {{0, 10, 1}, {0, -10, 1}, true, {0, 3, 1}, {0, 1, 0}},
        {{-10, 0, 0}, {-2, 0, 0}, true, {-2, 0, 0}, {-1, 0, 0}},  // ends on the face: t = 1
        {{-10, 0, 0}, {-3, 0, 0}, false, zero, zero},              // stops short
        {{-10, 5, 0}, {10, 5, 0}, false, zero, zero},              // parallel, outside
        {{0, 0, 0}, {10, 0, 0}, true, {0, 0, 0}, {0, 0, 0}},       // starts at the centre
        {{1, 0, 0}, {10, 0, 0}, true, {1, 0, 0}, {1, 0, 0}},       // starts inside
        {{-10, 3, 0}, {10, 3, 0}, true, {-2, 3, 0}, {-1, 0, 0}},   // along a face: bounds count
        // Through an edge or a corner: the faces meet at one t, and the
        // later face (the higher axis) gives the normal.
        {{-4, -5, 0}, {4, 3, 0}, true, {-2, -3, 0}, {0, -1, 0}},
        {{-4, -5, -6}, {4, 3, 2}, true, {-2, -3, -4}, {0, 0, -1}},
        {{4, 5, 6}, {-4, -3, -2}, true, {2, 3, 4}, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        const vko::RaycastHit h = b.raycast(c.start, c.end);
        EXPECT_EQ(h.hit, c.hit) << c.start.x << " " << c.start.y;
        EXPECT_ALL_NEAR(h.position, c.position, 1e-6f);
        EXPECT_ALL_NEAR(h.normal, c.normal, 1e-6f);
    }
    // A turned box answers in world space: its axis 0 now points along y.
    const OOBB turned = box({10, 0, 0}, {2, 3, 4}, 1.5707964f);
    const vko::RaycastHit h = turned.raycast({10, -10, 0}, {10, 10, 0});
    EXPECT_TRUE(h.hit);
    EXPECT_ALL_NEAR(h.position, Vector3(10, -2, 0), 1e-5f);
    EXPECT_ALL_NEAR(h.normal, Vector3(0, -1, 0), 1e-6f);
}

TEST(OOBB, QuadOnPlane)
{
    std::array<Vector3, 4> quad;
    box({5, 0, 0}, {1, 2, 3}).quad_on_plane({0, 0, 1}, quad);
    const Vector3 expected[4] = {{4, -2, -3}, {4, 2, -3}, {6, 2, -3}, {6, -2, -3}};
    for (int i = 0; i < 4; ++i)
        EXPECT_ALL_NEAR(quad[i], expected[i], 1e-6f) << i;

    // Seen along a tilted direction the rectangle still covers every corner.
    const OOBB b = box({1, 2, 3}, {1, 2, 0.5f}, 0.4f);
    const Vector3 d = Vector3(1, -1, 2).normalized();
    b.quad_on_plane(d, quad);
    const Vector3 u = (quad[3] - quad[0]).normalized(), v = (quad[1] - quad[0]).normalized();
    const float du = (quad[3] - quad[0]).length(), dv = (quad[1] - quad[0]).length();
    for (int k = 0; k < 8; ++k) {
        const Vector3 rel = b.corner(k) - quad[0];
        EXPECT_GE(dot(rel, d), -1e-5f);
        EXPECT_GE(dot(rel, u), -1e-5f);
        EXPECT_LE(dot(rel, u), du + 1e-5f);
        EXPECT_GE(dot(rel, v), -1e-5f);
        EXPECT_LE(dot(rel, v), dv + 1e-5f);
    }
    EXPECT_NEAR(dot(quad[2] - quad[0], d), 0.0f, 1e-5f);
}

TEST(OOBB, EdgesGoFromTheLowerNumberedCornerInOrder)
{
    const OOBB b = box({5, 0, 0}, {1, 2, 3}, 0.5f);
    const OOBB::Edges got = b.edges();
    const int edges[12][2] = {{0, 1}, {0, 2}, {0, 4}, {1, 3}, {1, 5}, {2, 3},
                              {2, 6}, {3, 7}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
    for (int e = 0; e < 12; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(got[e][0], b.corner(edges[e][0]));
        EXPECT_EQ(got[e][1], b.corner(edges[e][1]));
    }
}

} // namespace
