/*
 * Tests the physics shapes by building small worlds, changing shapes through their setters and
 * then asking the scene, with rays and overlap queries, whether collision follows the stored
 * values. Primitive shapes are mostly probed from above with a ray that keeps the nearest hit. The
 * mesh tests create their meshes before the world and release them after it, because a mesh cannot
 * be released while a shape still uses it.
 */
#include "platform/physx/shape.h"

#include "platform/physx/mesh.h"

#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

#include <vector>

namespace vko::px {
namespace {

using test::at;
using test::LayerWorld;

// Keeps the smallest distance whatever order the hits arrive in. It stays at -1 when nothing is
// hit, so callers read a negative result as a miss.
struct NearestHit : UserRaycastReport {
    float distance = -1.0f;
    bool on_hit(const RaycastHit &hit) override
    {
        if (distance < 0.0f || hit.distance < distance)
            distance = hit.distance;
        return true;
    }
};

float ray_down(Scene &scene, Vec3 from)
{
    NearestHit hit;
    scene.raycast_all_shapes({from, {0, 0, -1}}, hit, ALL_SHAPES);
    return hit.distance;
}

TEST(PhysxShape, SizeSettersReshapeWhatCollidesAndTheWorldFormsFollow)
{
    LayerWorld layer({0, 0, 0});
    SphereShapeDesc ball;
    ball.radius = 0.5f;
    Actor *sphere = layer.add(ball, at(0, 0, 0), nullptr);
    CapsuleShapeDesc rod;
    rod.radius = 0.2f;
    rod.height = 2.0f;
    // The quaternion is a quarter turn about x: from_quat gives it the second column (0, 0, 1), so
    // local y becomes world z.
    Actor *capsule = layer.add(rod, {Mat33::from_quat({0.7071068f, 0, 0, 0.7071068f}), {5, 0, 0}}, nullptr);
    BoxShapeDesc brick;
    brick.dimensions = {1, 2, 3};
    Actor *box = layer.add(brick, at(10, 0, 0), nullptr);

    EXPECT_NEAR(ray_down(*layer.scene, {0, 0, 10}), 9.5f, 1e-4f);
    sphere->shape(0)->set_radius(2.0f);
    EXPECT_FLOAT_EQ(sphere->shape(0)->radius(), 2.0f);
    EXPECT_NEAR(ray_down(*layer.scene, {0, 0, 10}), 8.0f, 1e-4f) << "the new radius collides";
    sphere->shape(0)->set_radius(-1.0f);
    EXPECT_FLOAT_EQ(sphere->shape(0)->radius(), 2.0f) << "a radius must be above 0";
    Sphere world_sphere;
    ASSERT_TRUE(sphere->shape(0)->world_sphere(world_sphere));
    EXPECT_FLOAT_EQ(world_sphere.radius, 2.0f);
    EXPECT_FALSE(box->shape(0)->world_sphere(world_sphere));

    // Local y turned onto world z: the capsule stands upright.
    Capsule world_capsule;
    ASSERT_TRUE(capsule->shape(0)->world_capsule(world_capsule));
    // The height is the distance between the segment's ends, without the round caps: 2 gives z =
    // -1 and 1, and the top lies a radius higher, at 1.2.
    EXPECT_NEAR(world_capsule.segment.p0.z, -1.0f, 1e-5f);
    EXPECT_NEAR(world_capsule.segment.p1.z, 1.0f, 1e-5f);
    EXPECT_NEAR(ray_down(*layer.scene, {5, 0, 10}), 10.0f - 1.2f, 1e-4f);
    capsule->shape(0)->set_radius(0.5f);
    EXPECT_NEAR(ray_down(*layer.scene, {5, 0, 10}), 10.0f - 1.5f, 1e-4f);

    Box obb = box->shape(0)->world_obb();
    // Box dimensions are half extents, so a z of 3 puts the top at 3 and the later 0.5 puts it at
    // 0.5.
    EXPECT_EQ(obb.extents, (Vec3{1, 2, 3}));
    EXPECT_EQ(obb.center, (Vec3{10, 0, 0}));
    Bounds3 bounds = box->shape(0)->world_bounds();
    EXPECT_NEAR(bounds.max.z, 3.0f, 1e-4f);
    box->shape(0)->set_dimensions({1, 2, 0.5f});
    EXPECT_NEAR(ray_down(*layer.scene, {10, 0, 10}), 9.5f, 1e-4f);
    // The box's top is now at 0.5. The first sphere reaches down to 0.4 and overlaps; the second
    // stops at 0.6.
    EXPECT_TRUE(box->shape(0)->check_overlap_sphere({{10, 0, 0.9f}, 0.5f}));
    EXPECT_FALSE(box->shape(0)->check_overlap_sphere({{10, 0, 1.1f}, 0.5f}));
}

TEST(PhysxShape, WheelsKeepTheirValuesAndTouchNothing)
{
    LayerWorld layer({0, 0, 0});
    WheelShapeDesc wheel;
    wheel.radius = 0.4f;
    wheel.motor_torque = 12.0f;
    SphereShapeDesc hub;
    hub.radius = 0.1f;
    BodyDesc body;
    ActorDesc desc;
    desc.body = &body;
    desc.density = 1.0f;
    desc.shapes = {&hub, &wheel};
    Actor *car = layer.scene->create_actor(desc);
    ASSERT_NE(car, nullptr);
    Shape *kept = car->shape(1);
    EXPECT_EQ(kept->type(), SHAPE_WHEEL);
    EXPECT_EQ(kept->bullet_shape(), nullptr);
    kept->wheel()->steer_angle = 0.3f;
    kept->set_radius(0.5f);
    EXPECT_FLOAT_EQ(kept->wheel()->steer_angle, 0.3f);
    EXPECT_FLOAT_EQ(kept->wheel()->motor_torque, 12.0f);
    EXPECT_FLOAT_EQ(kept->radius(), 0.5f);
    EXPECT_NEAR(car->mass(), 4.0f / 3.0f * SIMD_PI * 0.001f, 1e-6f) << "only the hub has mass";
    // At y = 0.3 the ray misses the hub of radius 0.1 but runs within the wheel's 0.5, so only the
    // wheel could stop it.
    EXPECT_LT(ray_down(*layer.scene, {0, 0.3f, 5}), 0.0f) << "rays pass through the wheel";
}

TEST(PhysxShape, MeshShapesHoldTheirMeshesUntilReleased)
{
    const float points[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const uint32_t triangles[] = {0, 1, 2, 0, 2, 3};
    TriangleMesh *floor = TriangleMesh::create(points, 4, triangles, 2, 0);
    // A cube of side 1 centred on the origin: its volume is 1 and its centre rests 0.5 above a
    // floor.
    const float cube[] = {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                          -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f};
    const uint32_t faces[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                              1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    ConvexMesh *hull = ConvexMesh::create(cube, 8, faces, 12, 6, 0);
    {
        // The world lives in its own block so that its shapes are gone, and their mesh references
        // with them, before the count is checked below.
        LayerWorld layer;
        TriangleMeshShapeDesc ground;
        ground.mesh = floor;
        Actor *fixed = layer.add(ground, at(0, 0, 0), nullptr);
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->shape(0)->type(), SHAPE_MESH);
        EXPECT_EQ(fixed->shape(0)->triangle_mesh(), floor);
        ConvexShapeDesc block;
        block.mesh = hull;
        BodyDesc body;
        Actor *falling = layer.add(block, at(0, 0, 2), &body);
        ASSERT_NE(falling, nullptr);
        EXPECT_EQ(falling->shape(0)->type(), SHAPE_CONVEX);
        EXPECT_NEAR(falling->mass(), 1.0f, 1e-5f) << "density 1 times the hull's volume";
        EXPECT_EQ(floor->reference_count(), 1u);
        EXPECT_FALSE(Mesh::release(floor)) << "still used by a shape";
        layer.step(120);
        EXPECT_NEAR(falling->global_position().z, 0.5f, 0.02f) << "the hull rests on the mesh";
    }
    EXPECT_EQ(floor->reference_count(), 0u);
    EXPECT_TRUE(Mesh::release(floor));
    EXPECT_TRUE(Mesh::release(hull));
}

// What the movers read of mesh shapes: the triangles in a world box (no
// more than asked for), each triangle placed by the shape's pose, and the
// scene's yes-or-no capsule test.
TEST(PhysxShape, MeshTrianglesInABoxAndTheCapsuleTest)
{
    // A 4 x 1 strip of 8 triangles along x, from x = 0 to 4 at z = 0.
    std::vector<float> points;
    // Point 2i is (i, 0) and point 2i + 1 is (i, 1), so cell i owns triangles 2i and 2i + 1.
    for (int i = 0; i <= 4; ++i)
        points.insert(points.end(), {float(i), 0, 0, float(i), 1, 0});
    std::vector<uint32_t> triangles;
    for (uint32_t i = 0; i < 4; ++i)
        triangles.insert(triangles.end(), {2 * i, 2 * i + 2, 2 * i + 1, 2 * i + 1, 2 * i + 2, 2 * i + 3});
    TriangleMesh *strip = TriangleMesh::create(points.data(), 10, triangles.data(), 8, 0);
    {
        LayerWorld layer;
        TriangleMeshShapeDesc ground;
        ground.mesh = strip;
        Shape &shape = *layer.add(ground, at(10, 0, 2), nullptr)->shape(0);
        // The boxes are in world space, where the pose puts the strip at x = 10 to 14 and z = 2.
        // The first box lies wholly on triangle 0's side of the diagonal, yet triangle 1 is
        // expected too: the query may answer a triangle whose bounds meet the box though its
        // surface does not.
        const struct {
            const char *name;
            Bounds3 box;
            uint32_t max;
            std::vector<uint32_t> found;
        } cases[] = {
            {"first cell", {{10.1f, 0.1f, 1.9f}, {10.4f, 0.2f, 2.1f}}, 20, {0, 1}},
            {"over the edge x = 12", {{11.9f, 0, 1.9f}, {12.1f, 1, 2.1f}}, 20, {2, 3, 4, 5}},
            {"cut to the buffer", {{9, -1, 1}, {15, 2, 3}}, 3, {0, 1, 2}},
            {"above", {{10, 0, 2.5f}, {14, 1, 3}}, 20, {}},
            {"in mesh space only", {{0, 0, -0.1f}, {4, 1, 0.1f}}, 20, {}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            uint32_t out[20];
            // The count is how many indices were written, not how many overlap: with room for 3 it
            // is 3, though all 8 meet that box. No max may exceed the 20 entries of out.
            const uint32_t count = shape.overlap_aabb_triangles(c.box, c.max, out);
            EXPECT_EQ(std::vector<uint32_t>(out, out + count), c.found);
        }
        Vec3 corners[3];
        ASSERT_TRUE(shape.world_triangle(1, corners));
        EXPECT_EQ(corners[0], (Vec3{10, 1, 2}));
        EXPECT_EQ(corners[1], (Vec3{11, 0, 2}));
        EXPECT_EQ(corners[2], (Vec3{11, 1, 2}));
        EXPECT_FALSE(shape.world_triangle(8, corners)) << "past the mesh";
        // The lower cap reaches a radius below its segment: 2.05 - 0.1 = 1.95 passes the strip at
        // z = 2, while 2.2 - 0.1 = 2.1 stays above it.
        EXPECT_TRUE(layer.scene->check_overlap_capsule({{{11, 0.5f, 2.05f}, {11, 0.5f, 3}}, 0.1f}, ALL_SHAPES));
        EXPECT_FALSE(layer.scene->check_overlap_capsule({{{11, 0.5f, 2.2f}, {11, 0.5f, 3}}, 0.1f}, ALL_SHAPES));
        EXPECT_FALSE(layer.scene->check_overlap_capsule({{{11, 0.5f, 2.05f}, {11, 0.5f, 3}}, 0.1f}, DYNAMIC_SHAPES))
            << "the strip is static";
    }
    EXPECT_TRUE(Mesh::release(strip));
}

} // namespace
} // namespace vko::px
