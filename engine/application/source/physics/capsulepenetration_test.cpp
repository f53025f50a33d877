/*
 * Checks the capsule penetration functions first with hand-worked cases and then against FCL on
 * random shapes. The hand-worked tables give plain values with answers that can be added up on
 * paper. The random ones place a shape near a mover at the origin and compare the length of the
 * answer with a depth or distance from FCL. The last fixture builds real shapes in a physics
 * world, so that the choice by kind and the change from metres to centimetres are covered too.
 * Expected vectors follow the header's sign: they move the other shape, not the mover.
 */
#include "physics/capsulepenetration.h"

#include "platform/physx/mesh.h"
#include "platform/physx/scene.h"
#include "tests/support/physxworlds.h"

#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/collision_object.h>
#include <fcl/narrowphase/distance.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace {

using vko::MoverCapsule;
using vko::Vector3;

// Box axes for the unturned boxes, where a box's own x, y and z are the world's.
const Vector3 UNIT_AXES[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// The mover of the tests: radius 30, straight part 120, centred at p.
MoverCapsule mover_at(const Vector3 &p) { return vko::mover_capsule(p, 30.0f, 120.0f); }

::testing::AssertionResult near(const Vector3 &a, const Vector3 &b, float tolerance)
{
    // Measured as the length of the difference, so one tolerance in centimetres covers direction
    // and depth together.
    if ((a - b).length() <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " is not within " << tolerance << " of " << b;
}

// The mover at the origin has its axis from z = -60 to 60 and, with the radius of 30, reaches from
// -90 to 90. Most expected depths below come from these numbers.
TEST(CapsulePenetration, EdgeCasesOfEachKind)
{
    // Corners 0 to 3 go round the bottom and 4 to 7 stand above them in the same order; the index
    // table below depends on this.
    const Vector3 cube[8] = {{-50, -50, -50}, {50, -50, -50}, {50, 50, -50}, {-50, 50, -50},
                             {-50, -50, 50},  {50, -50, 50},  {50, 50, 50},  {-50, 50, 50}};
    // Outward winding, two triangles a face.
    const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                              {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    // The convex function takes loose triangles, not indices, so each face index is replaced by
    // its corner here.
    Vector3 hull[12][3];
    for (int f = 0; f < 12; ++f)
        for (int c = 0; c < 3; ++c)
            hull[f][c] = cube[faces[f][c]];
    // Large enough that the capsule over the origin is more than 200 cm from each edge, so only
    // the flat side can decide the answer.
    const Vector3 floor[3] = {{-500, -500, 0}, {500, -500, 0}, {0, 500, 0}};
    // Worked through: the sphere beside the axis is 35 away with radii 30 + 10, so 5 remain. The
    // one below is 35 under the lower end at -60, again 5. The parallel capsules are 40 apart with
    // radii 30 + 20, giving 10. At z = 135 the mover's lowest point is 45, 5 under the cube's top
    // at 50. At x = 81 its side is at 51, 1 clear of the face. Over the triangle, 85 - 90 gives 5
    // and 95 - 90 leaves a gap.
    const struct {
        const char *name;
        Vector3 got, expected;
    } cases[] = {
        {"sphere centred on the axis: no way out", vko::capsule_sphere_penetration(mover_at({0, 0, 0}), {0, 0, 20}, 10), {}},
        {"sphere beside the axis", vko::capsule_sphere_penetration(mover_at({0, 0, 0}), {35, 0, 20}, 10), {5, 0, 0}},
        {"sphere below the lower end", vko::capsule_sphere_penetration(mover_at({0, 0, 0}), {0, 0, -95}, 10), {0, 0, -5}},
        {"capsules side by side", vko::capsule_capsule_penetration(mover_at({0, 0, 0}), {50, 0, -10}, {50, 0, 10}, 25),
         {5, 0, 0}},
        {"parallel capsules push straight", vko::capsule_capsule_penetration(mover_at({0, 0, 0}), {0, 40, 20}, {0, 40, 500}, 20),
         {0, 10, 0}},
        {"capsule sunk 5 into a convex top", vko::capsule_convex_penetration(mover_at({0, 0, 135}), hull, 12), {0, 0, -5}},
        {"capsule outside one face of a convex", vko::capsule_convex_penetration(mover_at({81, 0, 0}), hull, 12), {}},
        {"box face-on", vko::capsule_box_penetration(mover_at({0, 0, 135}), {}, UNIT_AXES, {50, 50, 50}),
         {0, 0, -5}},
        {"box apart", vko::capsule_box_penetration(mover_at({0, 0, 200}), {}, UNIT_AXES, {50, 50, 50}), {}},
        {"triangle below: the capsule moves up", vko::capsule_triangle_penetration(mover_at({0, 0, 85}), floor, 0), {0, 0, 5}},
        {"triangle apart", vko::capsule_triangle_penetration(mover_at({0, 0, 95}), floor, 0), {}},
    };
    for (const auto &c : cases) {
        // Adds the case's name to a failure, which the shared loop could not tell apart otherwise.
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(near(c.got, c.expected, 1e-3f));
    }
}

// Covers the two helpers that turn single penetrations into one motion: gathering pushes and then
// applying the sum to a target.
TEST(CapsulePenetration, PushesCombineAndPushOut)
{
    // Only the missing part is added. With 4 gathered along z and a push of 10, 6 more are added
    // to reach 10; with 25 gathered nothing is; with 10 along x the share along z is 0, so all 10
    // are added.
    const struct {
        Vector3 accumulated, push, expected;
    } pushes[] = {
        {{0, 0, 25}, {0, 0, 10}, {0, 0, 25}}, // already covered
        {{10, 0, 0}, {0, 0, 10}, {10, 0, 10}},
        {{}, {3, 4, 0}, {3, 4, 0}},
        {{0, 0, 4}, {0, 0, 10}, {0, 0, 10}},
    };
    for (const auto &c : pushes) {
        SCOPED_TRACE(c.push);
        // A copy, because the function changes its first argument and the table is const.
        Vector3 a = c.accumulated;
        vko::accumulate_push(a, c.push);
        EXPECT_TRUE(near(a, c.expected, 1e-5f));
    }
    // The motion from start to target must gain the push plus 0.1 along the push's direction. A
    // target at z = -20 with a push of 5 therefore ends at 5.1, while one already at 50 stays. A
    // push of 0.00001 counts as none and leaves the target untouched.
    const struct {
        Vector3 start, target, push, expected;
        bool moved;
    } outs[] = {
        {{0, 0, 0}, {100, 0, 0}, {0, 0, 5}, {100, 0, 5.1f}, true},
        {{0, 0, 0}, {0, 0, 50}, {0, 0, 5}, {0, 0, 50}, false}, // already leaving faster
        {{0, 0, 0}, {0, 0, -20}, {0, 0, 5}, {0, 0, 5.1f}, true},
        {{0, 0, 0}, {10, 0, 0}, {0, 0, 0.00001f}, {10, 0, 0}, false},
    };
    for (const auto &c : outs) {
        SCOPED_TRACE(c.target);
        Vector3 target = c.target;
        EXPECT_EQ(vko::apply_push_out(c.start, target, c.push), c.moved);
        EXPECT_TRUE(near(target, c.expected, 1e-4f));
    }
}

// A shape that its bounds overstate: a ramp inside the box from z = 0 to
// 100 whose surface is at z = 20 here, or a ceiling.
struct Surface : vko::CapsuleOverlapTest {
    // Takes the z of the upper surface and of the lower one; the solid lies between them and has
    // no limit in x or y.
    Surface(float top_, float bottom_) : top(top_), bottom(bottom_) {}
    float top, bottom;
    bool overlaps(const MoverCapsule &c) const override
    {
        // Strict comparisons, so a capsule that just touches a surface is clear of it. The lowest
        // point is p0.z less the radius and the highest p1.z plus the radius.
        return c.p0.z - c.radius < top && c.p1.z + c.radius > bottom;
    }
};

// Gives each case bounds and a separate true surface, so that both the choice of axis and the
// refinement towards the surface show in the result.
TEST(CapsulePenetration, BoundsChooseTheShortestWayAndRefineIt)
{
    // Puts the sides that should not be chosen so far away that no way out through them can be the
    // shortest.
    const float huge = 10000;
    // In the first case the mover's lowest point is 105 - 90 = 15: the bounds' top at 100 would
    // ask for 85, but the surface at 20 needs only 5. In the second the lowest point is -0.05,
    // within the 0.1 of refinement. In the ceiling case the head at 90 is 10 above the underside
    // at 80, so the shape moves up by 10.
    const struct {
        const char *name;
        MoverCapsule capsule;
        Vector3 min, max;
        bool standing;
        Surface shape;
        Vector3 direction;
        float low, high;
    } cases[] = {
        {"refined from the bounds' top to the surface", mover_at({0, 0, 105}), {-huge, -huge, 0}, {huge, huge, 100}, false,
         {20, -huge}, {0, 0, -1}, 5, 5.1f},
        {"exact already", mover_at({0, 0, 89.95f}), {-huge, -huge, -huge}, {huge, huge, 0}, false, {0, -huge},
         {0, 0, -1}, 0.0f, 0.1f},
        {"a ceiling only a downward move clears", mover_at({0, 0, 0}), {-huge, -huge, 80}, {huge, huge, huge}, false,
         {huge, 80}, {0, 0, 1}, 10, 10.1f},
        {"standing: not downward, the nearest side", mover_at({0, 0, 0}), {-huge, -200, 80}, {huge, huge, huge}, true,
         {huge, 80}, {0, 0, 0}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Vector3 got = vko::capsule_bounds_penetration(c.capsule, c.min, c.max, c.standing, c.shape);
        // A zero direction marks the standing case, whose answer is sideways. Surface looks at z
        // alone, so a sideways move never clears it and the bounds' own distance is expected
        // unrefined.
        if (c.direction == Vector3{}) {
            // -y: 0 - (-200) + 30 = 230 is the shortest of the other five.
            EXPECT_TRUE(near(got, {0, 230, 0}, 0.1f));
            continue;
        }
        // The share along the expected direction; its range allows for the refinement step, which
        // may leave up to 0.1 too much but not too little.
        const float along = dot(got, c.direction);
        EXPECT_GE(along, c.low);
        EXPECT_LE(along, c.high);
        EXPECT_TRUE(near(got, c.direction * along, 1e-5f)) << "along the chosen axis only";
    }
}

// ---- against FCL's exact depths

using FclShape = std::shared_ptr<fcl::CollisionGeometryd>;

// Takes a position in centimetres, so FCL works in the same unit as the functions under test and
// its results need no conversion.
fcl::Transform3d placed(const Vector3 &p, const Eigen::Matrix3d &rotation = Eigen::Matrix3d::Identity())
{
    fcl::Transform3d t = fcl::Transform3d::Identity();
    t.linear() = rotation;
    t.translation() = Eigen::Vector3d(p.x, p.y, p.z);
    return t;
}

// FCL's penetration depth, or 0 apart; its own EPA solver finds the
// smallest way out where the default one estimates along the centres.
double fcl_depth(const FclShape &a, const fcl::Transform3d &ta, const FclShape &b, const fcl::Transform3d &tb)
{
    fcl::CollisionObjectd first(a, ta), second(b, tb);
    // One contact is enough, and contacts must be asked for because the depth is read from the
    // contact.
    fcl::CollisionRequestd request(1, true);
    request.gjk_solver_type = fcl::GST_INDEP;
    fcl::CollisionResultd result;
    fcl::collide(&first, &second, request, result);
    // The contact may be read only after a collision is reported; shapes apart have none, so 0
    // stands for them.
    return result.isCollision() ? std::fabs(result.getContact(0).penetration_depth) : 0.0; // this solver signs it
}

// FCL's distance between two shapes apart.
double fcl_distance(const FclShape &a, const fcl::Transform3d &ta, const FclShape &b, const fcl::Transform3d &tb)
{
    fcl::CollisionObjectd first(a, ta), second(b, tb);
    fcl::DistanceRequestd request;
    fcl::DistanceResultd result;
    // Meaningful as a length only for shapes apart. The callers treat a result that is not above
    // zero as touching or overlapping.
    return fcl::distance(&first, &second, request, result);
}

struct RandomOverlaps : ::testing::Test {
    // A fixed seed, and a new fixture for each test, so a failing case comes back on the next run
    // of the same build. An added or removed draw changes the cases after it.
    std::mt19937 random{81};
    float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); }
    Vector3 point(float extent) { return {uniform(-extent, extent), uniform(-extent, extent), uniform(-extent, extent)}; }
    Eigen::Matrix3d rotation()
    {
        // Four random numbers make a quaternion, which must be brought to unit length before its
        // matrix is a pure rotation.
        Eigen::Quaterniond q(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
        return q.normalized().toRotationMatrix();
    }
    // FCL's capsule lies along its local z, centred, with the length of the straight part as
    // second argument: the same solid as mover_at({}).
    const FclShape mover = std::make_shared<fcl::Capsuled>(30.0, 120.0);
    // The mover's bare axis, a capsule of radius 0. Distances from it are exact where depths of
    // the round shape are not.
    const FclShape axis = std::make_shared<fcl::Capsuled>(0.0, 120.0);
};

TEST_F(RandomOverlaps, SphereAndCapsuleDepthsAreFcls)
{
    // Counts the cases that were really compared, since pairs that both sides call apart are
    // skipped.
    int compared = 0;
    for (int i = 0; i < 400; ++i) {
        const Vector3 centre = point(100);
        const float radius = uniform(5, 50);
        const Vector3 got = vko::capsule_sphere_penetration(mover_at({}), centre, radius);
        const double expected = fcl_depth(mover, placed({}), std::make_shared<fcl::Sphered>(radius), placed(centre));
        // Skipped only if both agree on no overlap. If one alone reports an overlap, the
        // comparison below still runs and catches it.
        if (got == Vector3{} && expected == 0.0)
            continue;
        SCOPED_TRACE(::testing::Message() << "sphere " << centre << " r " << radius);
        EXPECT_NEAR(got.length(), expected, 1e-3);
        ++compared;
    }
    for (int i = 0; i < 400; ++i) {
        const Vector3 centre = point(100);
        const float radius = uniform(5, 50), length = uniform(0, 150);
        const Eigen::Matrix3d turn = rotation();
        // Half the length turned by the same rotation that places FCL's capsule, so both describe
        // one segment from centre - h to centre + h.
        const Eigen::Vector3d half = turn * Eigen::Vector3d(0, 0, length * 0.5);
        const Vector3 h{float(half.x()), float(half.y()), float(half.z())};
        const Vector3 got = vko::capsule_capsule_penetration(mover_at({}), centre - h, centre + h, radius);
        // Two capsules overlap by their radii less the distance of their
        // axes, which FCL gives exactly (its depth of round shapes is an estimate).
        const double axes = fcl_distance(axis, placed({}), std::make_shared<fcl::Capsuled>(0.0, length), placed(centre, turn));
        // For example, radius 20 with the axes 45 apart gives 30 + 20 - 45 = 5; axes further apart
        // than the radii give 0.
        const double expected = std::max(0.0, 30.0 + radius - axes);
        if (got == Vector3{} && expected == 0.0)
            continue;
        SCOPED_TRACE(::testing::Message() << "capsule " << centre << " r " << radius << " length " << length);
        EXPECT_NEAR(got.length(), expected, 1e-3);
        ++compared;
    }
    // Keeps the test from passing on cases that hardly ever overlap.
    EXPECT_GT(compared, 200);
}

// The true depth of the capsule and a box. The capsule is its axis grown by
// the radius; with the axis apart from the box that is the radius less
// their distance (FCL's, exact between those two polytopes); with the axis
// in the box, the shallowest side of axis swept over box, whose sides face
// along the box's axes and the axis crossed with each of them.
float box_depth(const MoverCapsule &c, const Vector3 &centre, const Vector3 (&axes)[3], const Vector3 &half,
                double axis_distance)
{
    // May be negative when the gap is wider than the radius; the caller drops such cases.
    if (axis_distance > 0.0)
        return c.radius - float(axis_distance);
    // How far the box must move along n to leave the capsule: the capsule's furthest point along n
    // less the box's nearest. For n = -z, a box centred at z = -135 with half height 50 gives 60 +
    // 30 - 135 + 50 = 5.
    const auto reach = [&](const Vector3 &n) {
        return std::max(dot(n, c.p0), dot(n, c.p1)) + c.radius - dot(n, centre) + std::fabs(dot(n, axes[0])) * half.x +
               std::fabs(dot(n, axes[1])) * half.y + std::fabs(dot(n, axes[2])) * half.z;
    };
    const Vector3 along = (c.p1 - c.p0).normalized();
    // Starts above any depth that can occur, so the first direction replaces it.
    float least = 1e30f;
    // Each direction is tried both ways. A box axis parallel to the capsule's has a zero cross
    // product; it is skipped, because its reach would be just the radius and could pass for the
    // least depth.
    for (const Vector3 &axis : axes)
        for (const Vector3 &n : {axis, cross(along, axis).normalized()})
            if (!(n == Vector3{}))
                least = std::min({least, reach(n), reach(-n)});
    return least;
}

// FCL's depth of a box and a round shape is itself an estimate (its solvers
// converge on the curved side), so off the face-on cases the estimate is
// held to the true depth from FCL's distances, and a box it calls apart FCL
// finds apart too.
TEST_F(RandomOverlaps, BoxEstimateIsNeverBelowTheDepthAndExactFaceOn)
{
    int compared = 0, apart = 0;
    for (int i = 0; i < 400; ++i) {
        const Vector3 centre = point(100), half{uniform(5, 80), uniform(5, 80), uniform(5, 80)};
        const Eigen::Matrix3d turn = rotation();
        // The columns of the rotation are the box's own axes in the world, matching the placement
        // given to FCL.
        const Vector3 axes[3] = {{float(turn(0, 0)), float(turn(1, 0)), float(turn(2, 0))},
                                 {float(turn(0, 1)), float(turn(1, 1)), float(turn(2, 1))},
                                 {float(turn(0, 2)), float(turn(1, 2)), float(turn(2, 2))}};
        // FCL takes full side lengths, the function half extents.
        const FclShape box = std::make_shared<fcl::Boxd>(2 * half.x, 2 * half.y, 2 * half.z);
        const float got = vko::capsule_box_penetration(mover_at({}), centre, axes, half).length();
        SCOPED_TRACE(::testing::Message() << "box " << centre << " half " << half);
        if (got == 0.0f) {
            // A box the estimate calls apart must not overlap for FCL either; the small negative
            // margin allows for rounding.
            EXPECT_GT(fcl_distance(mover, placed({}), box, placed(centre, turn)), -1e-3);
            ++apart;
            continue;
        }
        const float depth =
            box_depth(mover_at({}), centre, axes, half, fcl_distance(axis, placed({}), box, placed(centre, turn)));
        // The estimate may report a depth for a box that only comes near a rounded end. The true
        // depth is not positive there, so there is nothing to compare.
        if (depth <= 0.0f)
            continue;
        EXPECT_GE(got, depth - 1e-3f);
        ++compared;
    }
    EXPECT_GT(compared, 100);
    EXPECT_GT(apart, 10);
    for (float depth : {0.5f, 5.0f, 20.0f}) {
        SCOPED_TRACE(depth);
        // The mover ends at z = -90 and the box is 50 high from its centre, so depth 5 puts the
        // centre at -135 and the top at -85. The shift in x and y tilts the line between the
        // centres, so the straight answer has to come from a box axis.
        const Vector3 centre{10, -5, -90 - 50 + depth}; // the box's top face reaches `depth` into the lower end
        const double expected = fcl_depth(mover, placed({}), std::make_shared<fcl::Boxd>(200, 200, 100), placed(centre));
        const Vector3 got = vko::capsule_box_penetration(mover_at({}), centre, UNIT_AXES, {100, 100, 50});
        EXPECT_NEAR(expected, depth, 1e-3);
        EXPECT_TRUE(near(got, {0, 0, -depth}, 1e-3f));
    }
}

// ---- through the scene's shapes, in metres there

struct SceneShapes : ::testing::Test {
    // Optional so that the destructor can end the world before the meshes are released.
    std::optional<vko::test::LayerWorld> layer{vko::px::Vec3{0, 0, 0}};
    std::vector<vko::px::Mesh *> meshes;
    ~SceneShapes() override
    {
        layer.reset(); // the shapes let go of their meshes first
        for (vko::px::Mesh *mesh : meshes)
            EXPECT_TRUE(vko::px::Mesh::release(mesh));
    }
    vko::px::Shape &add(const vko::px::ShapeDesc &desc, const vko::px::Pose &pose)
    {
        return *layer->add(desc, pose, nullptr)->shape(0);
    }
    // A floor at z = 0 of 20 triangles: 5 x 2 cells of 4 m, the lower-left
    // triangle of each cell first.
    vko::px::Shape &floor()
    {
        // Rows of six points along x, three rows along y: 18 points.
        std::vector<float> points;
        for (int y = 0; y <= 2; ++y)
            for (int x = 0; x <= 5; ++x)
                points.insert(points.end(), {4.0f * x, 4.0f * y, 0});
        std::vector<uint32_t> triangles;
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 5; ++x) {
                // The cell's lower-left point; a + 6 lies one row up. The last cell has a = 10 and
                // uses a + 7 = 17, the last point.
                const uint32_t a = y * 6 + x;
                triangles.insert(triangles.end(), {a, a + 6, a + 1, a + 1, a + 6, a + 7});
            }
        auto *mesh = vko::px::TriangleMesh::create(points.data(), 18, triangles.data(), 20, 0);
        meshes.push_back(mesh);
        vko::px::TriangleMeshShapeDesc desc;
        desc.mesh = mesh;
        return add(desc, vko::test::at(0, 0, 0));
    }
};

// The shapes stand 20 m apart along y, so each mover meets only its own. Together they check the
// choice by kind and the factor of 100 between scene and mover.
TEST_F(SceneShapes, EachKindIsReadInCentimetres)
{
    vko::px::SphereShapeDesc sphere;
    sphere.radius = 0.1f;
    vko::px::BoxShapeDesc box;
    box.dimensions = {0.5f, 0.5f, 0.5f};
    vko::px::CapsuleShapeDesc capsule; // along its local y, here laid along world y
    capsule.radius = 0.25f;
    capsule.height = 0.2f;
    const float cube[] = {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                          -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f};
    const uint32_t faces[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                              1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    auto *hull = vko::px::ConvexMesh::create(cube, 8, faces, 12, 6, 0);
    meshes.push_back(hull);
    vko::px::ConvexShapeDesc convex;
    convex.mesh = hull;
    // The box's 0.5 is a half extent: its top is at 50 cm and the mover's lowest point at 135 - 90
    // = 45, so 5 remain. The mover over the mesh stands at 117.16, 117.16, equally far from the
    // three edges of the first 400 cm triangle, so its radius of 30 touches that one alone.
    const struct {
        const char *name;
        vko::px::Shape &shape;
        Vector3 mover, expected;
    } cases[] = {
        {"sphere", add(sphere, vko::test::at(0.35f, 20, 0)), {0, 2000, 0}, {5, 0, 0}},
        {"box", add(box, vko::test::at(0, 40, 0)), {0, 4000, 135}, {0, 0, -5}},
        {"capsule", add(capsule, vko::test::at(0.5f, 60, 0)), {0, 6000, 0}, {5, 0, 0}},
        {"convex", add(convex, vko::test::at(0, 80, 0)), {0, 8000, 135}, {0, 0, -5}},
        {"triangle mesh sunk 5 cm", floor(), {117.16f, 117.16f, 85}, {0, 0, -5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The wider tolerance leaves room for the change of units and for answers refined only to
        // 0.1 cm.
        EXPECT_TRUE(near(vko::capsule_penetration(c.shape, mover_at(c.mover), false), c.expected, 0.1f));
    }
}

} // namespace
