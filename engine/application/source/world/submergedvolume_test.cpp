/*
 * Tests submerged_volume against answers worked by hand and against a reference script run outside
 * the program. Boxes are built from a centre, three axes and half extents, then measured both
 * without a line object and through drawn, which passes one; both ways must give the same answer.
 * The random test collects all its cases first, runs the script once for the batch and reads the
 * answers back in the same order. Other tests count the drawn vertices and the heap allocations.
 */
#include "world/submergedvolume.h"

#include "tests/support/referencetool.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/memory/heap.h"
#include "veskox/render/lineobject3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::OOBB;
using vko::Vector3;
using vko::PhysicsEffects::submerged_volume;
using vko::PhysicsEffects::VolumeCentroid;
using vko::PhysicsEffects::WaterPlane;

// The axes go into rows 0 to 2 and the centre into row 3. The axes must be unit length and at
// right angles, or the whole volume of 8 · hx · hy · hz the tests expect would not hold.
OOBB box_of(const Vector3 &centre, const Vector3 &x, const Vector3 &y, const Vector3 &z, const Vector3 &half)
{
    OOBB box;
    box.matrix = vko::Matrix4::identity();
    box.matrix.set_row(0, x);
    box.matrix.set_row(1, y);
    box.matrix.set_row(2, z);
    box.matrix.set_row(3, centre);
    box.half_extents = half;
    return box;
}

OOBB cube(const Vector3 &centre, float half) { return box_of(centre, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {half, half, half}); }

void expect_near(const Vector3 &actual, const Vector3 &expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// The same answer with the drawing on, which always takes the five tetrahedra.
VolumeCentroid drawn(const OOBB &box, const WaterPlane &plane, std::vector<vko::LineVertex> *lines = nullptr)
{
    vko::LineObject3D object;
    const VolumeCentroid result = submerged_volume(box, plane, &object);
    if (lines != nullptr)
        *lines = object.thread_lines();
    return result;
}

TEST(SubmergedVolume, TheShortcutsAndTheClippingAgreeOnTheEdgeCases)
{
    const Vector3 up(0, 0, 1);
    const float r3 = 1.0f / std::sqrt(3.0f);
    const Vector3 diagonal(r3, r3, r3);
    const Vector3 low_corner(-10, -10, -10);
    // Along each edge from the corner the plane lies t away, where t / √3 = 1, so t = √3 ≈ 1.732.
    // The wet tetrahedron holds t³ / 6 ≈ 0.866 cm³, its centroid t / 4 along each axis. With seven
    // corners under, the same piece is the dry one, leaving about 7999.134.
    const float leg = std::sqrt(3.0f); // the corner 1 cm under a plane across the diagonal
    // Corners on the plane count as above. With the plane at z = 10 facing up, only the bottom
    // four are below, yet all 8000 is wet; facing down at the same height, none is below and the
    // answer is 0.
    struct Case {
        const char *name;
        OOBB box;
        WaterPlane plane;
        float volume;
        Vector3 centroid;
    } cases[] = {
        {"half under", cube({0, 0, 0}, 10), {{0, 0, 0}, up}, 4000.0f, {0, 0, -5}},
        {"one corner dips 1 cm", cube({0, 0, 0}, 10), {low_corner + diagonal, diagonal}, leg * leg * leg / 6.0f,
         low_corner + Vector3(leg, leg, leg) * 0.25f},
        {"plane on the top face", cube({0, 0, 0}, 10), {{0, 0, 10}, up}, 8000.0f, {0, 0, 0}},
        {"plane on the bottom face", cube({0, 0, 0}, 10), {{0, 0, -10}, up}, 0.0f, {0, 0, 0}},
        {"plane on the top face, facing down", cube({0, 0, 0}, 10), {{0, 0, 10}, -up}, 0.0f, {0, 0, 0}},
        {"plane on the bottom face, facing down", cube({0, 0, 0}, 10), {{0, 0, -10}, -up}, 8000.0f, {0, 0, 0}},
        {"all under a tilted plane", box_of({5, 6, 7}, {0, 0.6f, 0.8f}, {1, 0, 0}, {0, 0.8f, -0.6f}, {3, 4, 5}),
         {{0, 0, 100}, Vector3(0.3f, 0.4f, 1).normalized()}, 480.0f, {5, 6, 7}},
        {"seven corners under", cube({0, 0, 0}, 10), {-low_corner - diagonal, diagonal},
         8000.0f - leg * leg * leg / 6.0f, (Vector3() * 8000.0f - (-low_corner - Vector3(leg, leg, leg) * 0.25f) *
                                                                  (leg * leg * leg / 6.0f)) /
                                               (8000.0f - leg * leg * leg / 6.0f)},
        {"dry", cube({0, 0, 50}, 10), {{0, 0, 0}, up}, 0.0f, {0, 0, 0}},
        {"zero normal: every corner above", cube({0, 0, 0}, 10), {{0, 0, 0}, {0, 0, 0}}, 0.0f, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool show : {false, true}) {
            SCOPED_TRACE(show ? "drawn" : "not drawn");
            const VolumeCentroid got = show ? drawn(c.box, c.plane) : submerged_volume(c.box, c.plane);
            // The tolerance is relative, with a floor of 1e-4. At 8000 it is 0.8, just under the
            // 0.866 of a cut corner, so an answer that ignored the corner would still fail.
            EXPECT_NEAR(got.volume, c.volume, 1e-4f * std::max(1.0f, c.volume));
            expect_near(got.centroid, c.centroid, 1e-4f);
        }
    }
}

TEST(SubmergedVolume, DrawingShowsEachTetrahedronUnderInYellowAndTheRestInGrey)
{
    const uint32_t yellow = 0xffffff00, grey = 0x80808080;
    struct Case {
        const char *name;
        float level;
        size_t lines, yellow_lines;
    } cases[] = {
        // Five tetrahedra of six edges each, plus their clipped pieces.
        {"dry draws nothing", -20.0f, 0, 0},
        {"all under: five whole ones in yellow", 20.0f, 30, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<vko::LineVertex> lines;
        drawn(cube({0, 0, 0}, 10), {{0, 0, c.level}, {0, 0, 1}}, &lines);
        // Two vertices make a line: five whole tetrahedra give 5 · 6 · 2 = 60.
        EXPECT_EQ(lines.size(), c.lines * 2);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto &v) { return v.color == yellow; }),
                  static_cast<long>(c.yellow_lines * 2));
    }
    std::vector<vko::LineVertex> lines;
    drawn(cube({0, 0, 0}, 10), {{0, 0, 0.5f}, {0, 0, 1}}, &lines);
    EXPECT_GT(lines.size(), 60u); // pieces drawn beside the whole tetrahedra
    for (const vko::LineVertex &v : lines)
        EXPECT_TRUE(v.color == yellow || v.color == grey);
}

// Every path, the shortcuts and the five tetrahedra, without the heap.
TEST(SubmergedVolume, AllocatesNothing)
{
    const OOBB box = cube({0, 0, 0}, 10);
    const Vector3 tilted = Vector3(0.2f, 0.3f, 1.0f).normalized();
    float sum = 0.0f;
    const size_t before = vko::default_heap()->allocation_count();
    // Over the cube's corners 0.2x + 0.3y + z runs from -15 to 15, and a corner is below when its
    // sum is under the level. So -20 is dry, 20 is wholly under and the levels between cut the
    // box.
    for (float level : {-20.0f, -9.0f, -2.0f, 0.0f, 3.0f, 9.5f, 20.0f})
        sum += submerged_volume(box, {{0, 0, level}, tilted}).volume;
    // Read before the first EXPECT, so that nothing the checks allocate is counted.
    const size_t during = vko::default_heap()->allocation_count() - before;
    EXPECT_EQ(during, 0u);
    EXPECT_GT(sum, 0.0f);
}

// Random boxes and planes: the clipping against the convex hull of the corners
// below and the edge crossings, computed independently in float64.
TEST(SubmergedVolume, RandomBoxesAndPlanesMatchAConvexHullOfTheirPartBelow)
{
    std::mt19937 random(8511);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), size(1.0f, 60.0f);
    // Draws again below length 0.1, since a zero vector has no direction.
    auto direction = [&] {
        Vector3 v;
        do
            v = {unit(random), unit(random), unit(random)};
        while (v.length() < 0.1f);
        return v.normalized();
    };
    struct Case {
        OOBB box;
        WaterPlane plane;
    };
    std::vector<Case> cases;
    std::vector<std::string> arguments;
    auto add = [&](float f) {
        std::ostringstream text;
        // Nine significant digits bring a float back exactly, so the script gets the same box and
        // plane.
        text.precision(9);
        text << f;
        arguments.push_back(text.str());
    };
    for (int i = 0; i < 300; ++i) {
        const Vector3 x = direction();
        // The cross product makes y perpendicular to x; z then has unit length without being
        // normalised.
        const Vector3 y = vko::cross(x, direction()).normalized();
        const Vector3 z = vko::cross(x, y);
        const Vector3 half(size(random), size(random), size(random));
        const Vector3 centre = Vector3(unit(random), unit(random), unit(random)) * 100.0f;
        const float reach = half.length();
        // The offset is at most the half diagonal, which keeps the plane's point inside the sphere
        // through the corners.
        const WaterPlane plane{centre + direction() * (unit(random) * reach), direction()};
        cases.push_back({box_of(centre, x, y, z, half), plane});
        // Eight vectors make 24 numbers a case, in the order the script reads them.
        for (const Vector3 &v : {centre, x, y, z, half, plane.point, plane.normal})
            for (int k = 0; k < 3; ++k)
                add(v[k]);
    }
    std::istringstream reference(vko::testing::reference_tool_output("submerged_volume_reference.py", arguments));
    int cut = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        float volume = 0.0f;
        Vector3 centroid;
        // Stops the test when the output runs short, as later cases would have nothing to compare
        // with.
        ASSERT_TRUE(reference >> volume >> centroid.x >> centroid.y >> centroid.z);
        const Vector3 &half = cases[i].box.half_extents;
        const float whole = 8.0f * half.x * half.y * half.z;
        cut += volume > 0.0f && volume < whole ? 1 : 0;
        for (bool show : {false, true}) {
            SCOPED_TRACE(show ? "drawn" : "not drawn");
            const VolumeCentroid got =
                show ? drawn(cases[i].box, cases[i].plane) : submerged_volume(cases[i].box, cases[i].plane);
            EXPECT_NEAR(got.volume, volume, 1e-4f * std::max(volume, 1.0f));
            if (volume > 1e-3f * whole) // a sliver's centroid is as rough as its few float crossings
                expect_near(got.centroid, centroid, 1e-4f * std::max(half.length(), centroid.length()));
        }
    }
    EXPECT_GT(cut, 200); // most cases cut the box
}

} // namespace
