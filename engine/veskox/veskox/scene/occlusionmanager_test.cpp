/*
 * Drives OcclusionManager through its public calls: add_occluder puts quads in, merge joins them,
 * and select_occluders turns them into the volumes of a view. A volume does not say which quad it
 * came from, so the selection tests rebuild the expected one with occluder_frustum and compare
 * planes. No test sets up a deferred rendering environment, so the manager works on a single list
 * without a render copy. The cameras stand at the origin and run update_animation before a
 * selection.
 */
#include "veskox/scene/occlusionmanager.h"

#include "tests/support/channelcapture.h"
#include "veskox/scene/camera.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vko::Matrix4;
using vko::Occluder;
using vko::OcclusionManager;
using vko::Vector3;

void expect_near(const Vector3 &got, const Vector3 &want)
{
    EXPECT_NEAR(got.x, want.x, 1e-3f);
    EXPECT_NEAR(got.y, want.y, 1e-3f);
    EXPECT_NEAR(got.z, want.z, 1e-3f);
}

// A box whose +y face looks down -y, towards a camera at the origin looking along +y.
Matrix4 facing_camera(const Vector3 &centre)
{
    // The rows are a half turn about x, not a mirroring, so the corners' winding still agrees with
    // the normal as it turns from +y to -y.
    return Matrix4(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), centre);
}

// The capture begins right before the call, so the text holds merge's own lines and nothing logged
// earlier.
std::string merged_log(OcclusionManager &manager, int32_t steps)
{
    vko::testing::ChannelCapture inf(vko::INF);
    manager.merge(steps);
    return inf.text();
}

TEST(OcclusionManager, PlaneOccluderIsTheBoxsTopFace)
{
    OcclusionManager manager;
    // This 4 by 6 face is far below the default minimum size of 100 and is still taken: the
    // minimum applies to the box form, not to a single plane.
    EXPECT_EQ(manager.add_occluder(Matrix4(), {2, 1, 3}, true), nullptr);
    ASSERT_EQ(manager.occluders().size(), 1u);
    const Occluder &quad = manager.occluders()[0];
    // The winding gives the normal: c1 - c0 = (4, 0, 0) and c3 - c0 = (0, 0, -6), whose cross
    // product (0, 24, 0) points along +y.
    const Vector3 corners[4] = {{-2, 1, 3}, {2, 1, 3}, {2, 1, -3}, {-2, 1, -3}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(quad.corners[i], corners[i]);
    EXPECT_EQ(quad.normal, Vector3(0, 1, 0));
    EXPECT_EQ(quad.centre, Vector3(0, 1, 0));
    EXPECT_EQ(&manager.current(), &manager.occluders()) << "not deferred: the render side reads the list itself";
}

TEST(OcclusionManager, BoxFacesCountOnlySizesAboveTheMinimum)
{
    struct Case {
        Vector3 half_extents;
        size_t quads;
    };
    // Sizes are twice the half extents, so 60 gives 120, above the minimum of 100, while 50 gives
    // exactly 100 and fails. In the last case z is 20, which rules out the x and y faces and
    // leaves the two z faces.
    const Case cases[] = {
        {{60, 60, 60}, 6},
        {{60, 50, 60}, 2},  // the y size equals the minimum: only the y faces
        {{50, 50, 50}, 0},
        {{60, 60, 10}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.half_extents);
        OcclusionManager manager;
        // Off the origin, so that the facing check below measures from the box's own centre.
        const Vector3 centre(5, 6, 7);
        manager.add_occluder(Matrix4(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), centre), c.half_extents,
                             false);
        ASSERT_EQ(manager.occluders().size(), c.quads);
        for (const Occluder &quad : manager.occluders())
            EXPECT_GT(dot(quad.normal, quad.centre - centre), 0.0f) << "faces point out of the box";
    }
    OcclusionManager manager;
    manager.add_occluder(Matrix4(), {60, 50, 60}, false);
    // The +y face comes before its opposite in the list.
    EXPECT_EQ(manager.occluders()[0].normal, Vector3(0, 1, 0));
    EXPECT_EQ(manager.occluders()[1].normal, Vector3(0, -1, 0));
}

TEST(OcclusionManager, MergesTwoSquaresSharingAnEdgeIntoOneRectangle)
{
    OcclusionManager manager;
    // Half extents of 100 make squares of 200. This one spans x from -100 to 100, the next from
    // 100 to 300, so they share the edge at x = 100.
    manager.add_occluder(Matrix4(), {100, 0, 100}, true);
    manager.add_occluder(Matrix4(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(200, 0, 0)),
                         {100, 0, 100}, true);
    EXPECT_EQ(merged_log(manager, 0), "Number of occluders before merge: 2\n");
    EXPECT_EQ(manager.occluders().size(), 2u);
    // A negative count acts like zero: the count before merging is logged and no step runs.
    EXPECT_EQ(merged_log(manager, -4), "Number of occluders before merge: 2\n");

    EXPECT_EQ(merged_log(manager, 1), "Number of occluders before merge: 2\n"
                                      "Number of occluders after merge (step: 0): 1\n");
    ASSERT_EQ(manager.occluders().size(), 1u);
    const Occluder &quad = manager.occluders()[0];
    EXPECT_EQ(quad.normal, Vector3(0, 1, 0));
    // The joined rectangle spans x from -100 to 300, hence the centre at x = 100.
    expect_near(quad.centre, {100, 0, 0});
    // Recomputed from the corners, because a merge that kept the stored normal but reversed the
    // winding would pass the check on the normal alone.
    expect_near(vko::cross(quad.corners[1] - quad.corners[0], quad.corners[3] - quad.corners[0]).normalized(),
                {0, 1, 0});
    // Area and longer side together fix a 400 by 200 rectangle without saying which side runs from
    // c0 to c1, so the merge may start at another corner.
    EXPECT_NEAR((quad.corners[1] - quad.corners[0]).length() * (quad.corners[3] - quad.corners[0]).length(),
                400.0f * 200.0f, 1.0f);
    EXPECT_NEAR(std::max((quad.corners[1] - quad.corners[0]).length(), (quad.corners[3] - quad.corners[0]).length()),
                400.0f, 1e-2f);
}

TEST(OcclusionManager, QuadTestNeedsAnEdgeAndTheSameFacing)
{
    // The normal is set apart from the corners, so a case can change the facing alone while the
    // corners still share an edge.
    auto quad = [](Vector3 offset, Vector3 normal) {
        Occluder q;
        const Vector3 c[4] = {{0, 0, 0}, {1, 0, 0}, {1, 0, -1}, {0, 0, -1}};
        for (int i = 0; i < 4; ++i)
            q.corners[i] = c[i] * 200.0f + offset;
        q.normal = normal;
        return q;
    };
    const Occluder base = quad({0, 0, 0}, {0, 1, 0});
    struct Case {
        const char *name;
        Occluder other;
        bool merges;
    };
    // The base has corners at x = 0 and 200, z = 0 and -200. The offset (240, 30, 0) puts two
    // corners sqrt(40² + 30²) = 50 away from the base's, so a distance equal to the threshold
    // still counts. The offset (200, 0, 200) leaves one common corner, (200, 0, 0), and (400, 0,
    // 0) leaves a gap of 200.
    const Case cases[] = {
        {"shared edge", quad({200, 0, 0}, {0, 1, 0}), true},
        {"shared edge, within the threshold", quad({240, 30, 0}, {0, 1, 0}), true},
        {"one shared corner", quad({200, 0, 200}, {0, 1, 0}), false},
        {"normals differ by more than 0.1", quad({200, 0, 0}, {0, 0.8f, 0.6f}), false},
        {"apart", quad({400, 0, 0}, {0, 1, 0}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OcclusionManager::can_merge(base, c.other, 50.0f), c.merges);
    }
}

TEST(OcclusionManager, OccluderFrustumPlanesRunThroughTheEyeAndTheEdges)
{
    Occluder square;
    const Vector3 c[4] = {{-1, 10, -1}, {1, 10, -1}, {1, 10, 1}, {-1, 10, 1}};
    for (int i = 0; i < 4; ++i)
        square.corners[i] = c[i];
    square.normal = {0, -1, 0};
    const vko::OccluderFrustum frustum = vko::occluder_frustum(square, {0, 0, 0});
    EXPECT_EQ(frustum.planes[0].normal, Vector3(0, -1, 0));
    // The normal (0, -1, 0) times a corner at y = 10 gives -10, so the inside is y >= 10, the side
    // away from the eye.
    EXPECT_EQ(frustum.planes[0].d, -10.0f);
    for (int p = 1; p < 5; ++p) {
        SCOPED_TRACE(p);
        // A plane through the eye has d = normal . eye, which is zero for an eye at the origin.
        EXPECT_EQ(frustum.planes[p].d, 0.0f);
        EXPECT_NEAR(frustum.planes[p].normal.length(), 1.0f, 1e-5f);
    }
    // At y = 20 the volume has widened to x from -2 to 2, so (0, 20, 0) is inside and (5, 20, 0)
    // is not. The point at y = 5 lies in front of the quad.
    EXPECT_TRUE(frustum.contains({0, 20, 0}));
    EXPECT_FALSE(frustum.contains({0, 5, 0}));
    EXPECT_FALSE(frustum.contains({5, 20, 0}));

    // The edge c0-c1 seen end on: its plane has no normal.
    Occluder end_on = square;
    // Both corners lie on the y axis, the line through the eye. Edge (c0, c1) belongs to plane 3,
    // and a zero plane excludes no point, since 0 <= 0 holds everywhere.
    end_on.corners[0] = {0, 10, 0};
    end_on.corners[1] = {0, 20, 0};
    const vko::OccluderFrustum degenerate = vko::occluder_frustum(end_on, {0, 0, 0});
    EXPECT_EQ(degenerate.planes[3].normal, Vector3(0, 0, 0));
    EXPECT_EQ(degenerate.planes[3].d, 0.0f);
}

TEST(OcclusionManager, SelectsTheLargestQuadsThatAnotherDoesNotHide)
{
    vko::Camera camera;
    camera.update_animation();
    OcclusionManager manager;
    // Two places for three quads that face the camera in view: the hidden one must not use up a
    // place, or the third would be missing.
    manager.set_max_occluder_tests(2);
    manager.add_occluder(facing_camera({0, 300, 0}), {40, 0, 40}, true);   // second largest, behind the largest
    manager.add_occluder(Matrix4(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(0, 150, 0)),
                         {200, 0, 200}, true);                                // the biggest, seen from behind
    manager.add_occluder(facing_camera({0, 100, 0}), {30, 0, 30}, true);   // the largest
    manager.add_occluder(facing_camera({36, 100, 0}), {4, 0, 5}, true);    // the third
    manager.add_occluder(facing_camera({0, -100, 0}), {80, 0, 80}, true);  // behind the camera
    manager.select_occluders(camera);
    ASSERT_EQ(manager.volumes().size(), 2u);
    const Vector3 eye(0, 0, 0);
    // Exact comparison works because both sides should come from the same corners and the same
    // eye.
    auto same = [](const vko::OccluderFrustum &a, const vko::OccluderFrustum &b) {
        for (int p = 0; p < 5; ++p)
            if (!(a.planes[p].normal == b.planes[p].normal) || a.planes[p].d != b.planes[p].d)
                return false;
        return true;
    };
    // Quad 2 reaches 30 at depth 100, so its volume reaches 90 at depth 300 and holds all of quad
    // 0, which reaches 40. Quad 3 begins at x = 32, just outside it.
    EXPECT_TRUE(same(manager.volumes()[0], vko::occluder_frustum(manager.occluders()[2], eye)));
    EXPECT_TRUE(same(manager.volumes()[1], vko::occluder_frustum(manager.occluders()[3], eye)));

    manager.set_max_occluder_tests(5);
    manager.select_occluders(camera);
    EXPECT_EQ(manager.volumes().size(), 2u) << "hidden, from behind and out of view stay out";
    // A limit of zero also has to empty the volumes left by the previous selection.
    manager.set_max_occluder_tests(0);
    manager.select_occluders(camera);
    EXPECT_TRUE(manager.volumes().empty());
}

// The screen points are scaled by the projection's factors before the
// clamp. Unscaled, the wide quad (0.9 x 0.06 either side of the centre)
// outweighs the squat one (0.3 x 0.15); scaled, the wide one is cut at the
// screen's sides and the squat one wins.
TEST(OcclusionManager, SizesAreWeighedWithTheProjectionsScaleFactors)
{
    vko::Camera camera;
    camera.update_animation();
    const Matrix4 &projection = camera.render_projection_matrix();
    // With equal factors, a weighing that swapped the two axes would give the same result and go
    // unnoticed.
    ASSERT_NE(projection.m[0][0], projection.m[1][1]);
    const float depth = 100.0f;
    // Undoes the perspective: a half extent of screen_x * depth / m[0][0] projects back to
    // screen_x at that depth. The y half extent is zero, so the face lies exactly at the box's
    // centre.
    auto facing_quad = [&](float screen_x, float screen_y) {
        return Vector3(screen_x * depth / projection.m[0][0], 0, screen_y * depth / projection.m[1][1]);
    };
    OcclusionManager manager;
    // With a single place the result names the winner. The squat quad is added second, so it
    // cannot win by coming first.
    manager.set_max_occluder_tests(1);
    manager.add_occluder(facing_camera({0, depth, 0}), facing_quad(0.9f, 0.06f), true);
    manager.add_occluder(facing_camera({0, depth, 0}), facing_quad(0.3f, 0.15f), true);
    manager.select_occluders(camera);
    ASSERT_EQ(manager.volumes().size(), 1u);
    const vko::OccluderFrustum squat = vko::occluder_frustum(manager.occluders()[1], Vector3(0, 0, 0));
    for (int p = 0; p < 5; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(manager.volumes()[0].planes[p].normal, squat.planes[p].normal);
        EXPECT_EQ(manager.volumes()[0].planes[p].d, squat.planes[p].d);
    }
}

} // namespace
