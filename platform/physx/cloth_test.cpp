/*
 * Checks the layer's cloth by running it in small simulated worlds and reading back node
 * positions, velocities, sleep state and the caller's mesh buffers. A test builds a flat grid
 * mesh, fills in a description that places it in the world, creates the cloth in the layer's
 * scene, then acts on it or steps it and compares. Expected numbers come from the grid's
 * arithmetic: vertex (x, y) has index y * n + x and starts at the pose plus (x * d, y * d, 0). The
 * first test steps a plain Bullet soft body beside the cloth as its reference.
 */
#include "platform/physx/cloth.h"

#include "platform/physx/mesh.h"
#include "tests/support/physxworlds.h"
#include "tests/support/rawsoftbody.h"

#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vko::px {
namespace {

using test::at;
using test::LayerWorld;
using test::STEP;

// A flat n x n sheet in the xy plane, spacing d, corner 0 at the origin.
struct Sheet {
    std::vector<float> points;
    std::vector<uint32_t> indices;
    // Owned: made in the constructor and released in the destructor, so a sheet is passed by
    // reference and not copied.
    ClothMesh *mesh = nullptr;

    // Lays the points out row by row, so with n = 4 vertex 5 is x = 1, y = 1. Below n = 2 there is
    // no cell and no triangle comes out.
    Sheet(int n, float d)
    {
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.insert(points.end(), {x * d, y * d, 0.0f});
        for (int y = 0; y + 1 < n; ++y)
            for (int x = 0; x + 1 < n; ++x) {
                // The corners of one cell: a and b on this row, c and e on the next. With n = 3
                // the first cell gives triangles 0 1 4 and 0 4 3, which share the diagonal 0-4 and
                // both wind towards +z. The tearing test counts on this split.
                const uint32_t a = uint32_t(y * n + x), b = a + 1, c = a + uint32_t(n), e = c + 1;
                indices.insert(indices.end(), {a, b, e, a, e, c});
            }
        // The indices go in as 32-bit values although the flag names 16-bit ones, just as
        // create_sheet in cooking.cpp passes them.
        mesh = ClothMesh::create(points.data(), uint32_t(points.size() / 3), indices.data(),
                                 uint32_t(indices.size() / 3), CLOTH_MESH_16_BIT_INDICES);
    }
    ~Sheet() { Mesh::release(mesh); }
    uint32_t count() const { return uint32_t(points.size() / 3); }
};

// The flags given replace the default rather than add to it, so a caller that names others has to
// repeat CLOTH_GRAVITY to keep the sheet falling.
ClothDesc cloth_desc(const Sheet &sheet, const Pose &pose, uint32_t flags = CLOTH_GRAVITY)
{
    ClothDesc desc;
    desc.cloth_mesh = sheet.mesh;
    desc.global_pose = pose;
    desc.flags = flags;
    desc.density = 0.2f;
    desc.solver_iterations = 4;
    desc.damping_coefficient = 0.1f;
    return desc;
}

// Room for the vertices, indices and parents the cloth writes.
struct Buffers {
    std::vector<Vec3> positions, normals;
    std::vector<uint16_t> indices;
    std::vector<uint32_t> parents;
    uint32_t vertex_count = 0, index_count = 0, parent_count = 0;

    // Sizes the arrays before taking their addresses, since a resize may move them. The result
    // points into this object, its counters included: neither move it nor call this again while a
    // cloth still writes there.
    MeshData data(uint32_t vertices, uint32_t index_room)
    {
        positions.resize(vertices);
        normals.resize(vertices);
        parents.resize(vertices);
        indices.resize(index_room);
        MeshData m;
        m.positions = positions.data();
        m.normals = normals.data();
        m.position_stride = m.normal_stride = sizeof(Vec3);
        m.max_vertices = vertices;
        m.vertex_count = &vertex_count;
        m.indices = indices.data();
        m.index_stride = sizeof(uint16_t);
        m.max_indices = index_room;
        m.index_count = &index_count;
        m.parent_indices = parents.data();
        m.parent_index_stride = sizeof(uint32_t);
        m.max_parent_indices = vertices;
        m.parent_index_count = &parent_count;
        // Has to agree with the uint16_t array and the index stride set above.
        m.flags = MeshData::SIXTEEN_BIT_INDICES;
        return m;
    }
};

float distance(const Vec3 &a, const Vec3 &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The same sheet as a plain soft body in a plain soft-rigid world.
struct RawCloth {
    // Members are built in this order and destroyed in reverse: the world comes last because it
    // holds pointers to the four before it.
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    btSoftBody *body = nullptr;

    RawCloth(const Sheet &sheet, const ClothDesc &desc)
    {
        world.setGravity({0.0f, 0.0f, -9.81f});
        // Bullet's soft bodies read gravity from this info and not from the world's own setting,
        // so it is set in both places.
        btSoftBodyWorldInfo &info = world.getWorldInfo();
        info.m_gravity = {0.0f, 0.0f, -9.81f};
        info.m_sparsesdf.Initialize();
        std::vector<btScalar> xyz;
        for (uint32_t i = 0; i < sheet.count(); ++i) {
            // The pose is baked into the points, because the raw body is built straight from world
            // coordinates.
            const btVector3 p = to_bt(desc.global_pose) * btVector3(sheet.points[i * 3], sheet.points[i * 3 + 1],
                                                                    sheet.points[i * 3 + 2]);
            xyz.insert(xyz.end(), {p.x(), p.y(), p.z()});
        }
        const std::vector<int> triangles(sheet.indices.begin(), sheet.indices.end());
        body = vko::testing::raw_soft_body(info, xyz, triangles, desc.density);
        // These settings mirror the description the layer's cloth is made from. A field that
        // changes how the cloth moves has to be carried over here too, or the two are no longer
        // comparable.
        body->m_cfg.piterations = int(desc.solver_iterations);
        body->m_cfg.kDP = desc.damping_coefficient;
        body->m_cfg.kDF = desc.friction;
        body->getCollisionShape()->setMargin(desc.thickness);
        world.addSoftBody(body);
    }
    ~RawCloth()
    {
        // The body leaves the world before it is deleted; the world itself goes only after this
        // destructor's body has run.
        world.removeSoftBody(body);
        delete body;
    }
};

// The layer steps a cloth as Bullet's own soft body steps the same sheet.
TEST(PhysxCloth, HangsAsTheSameRawSoftBodyDoes)
{
    LayerWorld layer;
    Sheet sheet(20, 0.05f);
    ClothDesc desc = cloth_desc(sheet, at(0.0f, 0.0f, 2.0f), CLOTH_GRAVITY | CLOTH_DAMPING);
    desc.sleep_linear_velocity = 0.0f; // the raw one never sleeps
    Cloth *cloth = layer.scene->create_cloth(desc);
    RawCloth raw(sheet, desc);
    // Vertices 0 and 19 are the two ends of the row y = 0, so the sheet hangs from that edge's
    // corners.
    for (uint32_t corner : {0u, 19u}) {
        cloth->attach_vertex_to_global_position(corner, cloth->position(corner));
        // A node of mass 0 has no inverse mass in Bullet, so neither gravity nor the links move
        // it: the raw counterpart of the pin above.
        raw.body->setMass(int(corner), 0.0f);
    }
    for (int i = 0; i < 300; ++i) {
        layer.step();
        // With 0 substeps Bullet advances by exactly the time given instead of gathering it into
        // fixed ticks, which keeps both worlds in lockstep.
        raw.world.stepSimulation(STEP, 0, STEP);
    }
    // The largest gap over all 400 nodes, so a single stray node fails the test where an average
    // would hide it.
    float worst = 0.0f;
    for (uint32_t i = 0; i < sheet.count(); ++i)
        worst = std::max(worst, distance(cloth->position(i), from_bt(raw.body->m_nodes[int(i)].m_x)));
    EXPECT_LT(worst, 0.01f);
    // Vertex 380 starts the far row, 19 * 0.05 = 0.95 from the pinned one. Hanging straight down
    // it would be near 2.0 - 0.95 = 1.05, and the limit of 1.2 leaves room for sag and swing.
    EXPECT_LT(cloth->position(19 * 20).z, 1.2f) << "the free edge hangs";
    EXPECT_NEAR(cloth->position(19).z, 2.0f, 1e-5f) << "pinned corners stay";
}

// A sheet dropped on a box rests on it; without collision it falls past.
TEST(PhysxCloth, RestsOnABoxUnlessCollisionIsOff)
{
    struct Case {
        const char *name;
        uint32_t flags;
        bool rests;
    } cases[] = {
        {"colliding", CLOTH_GRAVITY | CLOTH_DAMPING, true},
        {"no collision", CLOTH_GRAVITY | CLOTH_DAMPING | CLOTH_DISABLE_COLLISION, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerWorld layer;
        BoxShapeDesc box;
        // Half extents: centred at z = 0.5, the box reaches up to z = 1.0, the height expected of
        // the resting sheet.
        box.dimensions = {1.0f, 1.0f, 0.5f};
        layer.add(box, at(0.0f, 0.0f, 0.5f), nullptr);
        Sheet sheet(10, 0.1f);
        // The sheet is 0.9 wide, so the offset of -0.45 centres it over the box, and it starts 0.3
        // above the top.
        Cloth *cloth = layer.scene->create_cloth(cloth_desc(sheet, at(-0.45f, -0.45f, 1.3f), c.flags));
        layer.step(120);
        // Vertex 55 is x = 5, y = 5, which starts at (0.05, 0.05), close to the middle and far
        // from the box's edges.
        const float z = cloth->position(55).z;
        if (c.rests)
            EXPECT_NEAR(z, 1.0f, 0.05f);
        else
            EXPECT_LT(z, 0.5f);
    }
}

// After each step the caller's buffers hold the nodes, the triangles and
// the parents; the world bounds box the nodes.
TEST(PhysxCloth, MeshDataFollowEveryStep)
{
    LayerWorld layer;
    Sheet sheet(4, 0.5f);
    Buffers buffers;
    ClothDesc desc = cloth_desc(sheet, at(1.0f, 2.0f, 3.0f));
    // Twice the vertices needed, so the counts checked below must come from the cloth and not from
    // the room offered.
    desc.mesh_data = buffers.data(sheet.count() * 2, uint32_t(sheet.indices.size()));
    Cloth *cloth = layer.scene->create_cloth(desc);
    // The counts are already filled in by creation, before the first step. ASSERT, because the
    // loops below index the buffers by them.
    ASSERT_EQ(buffers.vertex_count, sheet.count());
    EXPECT_EQ(buffers.index_count, sheet.indices.size());
    EXPECT_EQ(buffers.parent_count, sheet.count());
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        layer.step();
        for (uint32_t i = 0; i < sheet.count(); ++i) {
            // Exact equality: the buffer is expected to hold the node's own position, not one from
            // a step earlier. Without tearing each vertex is its own parent.
            EXPECT_EQ(distance(buffers.positions[i], cloth->position(i)), 0.0f);
            EXPECT_EQ(buffers.parents[i], i);
        }
        for (size_t i = 0; i < sheet.indices.size(); ++i)
            EXPECT_EQ(buffers.indices[i], sheet.indices[i]);
        // Vertex 5 is an inner one. The sign is left open, so the winding's direction is not part
        // of this check.
        EXPECT_NEAR(std::fabs(buffers.normals[5].z), 1.0f, 1e-3f) << "a falling flat sheet faces up or down";
    }
    // The sheet spans 3 * 0.5 = 1.5, so x runs from 1.0 and y up to 2.0 + 1.5 = 3.5. A sheet
    // falling flat keeps both, and equality here means the bounds carry no margin. Only z has
    // dropped below its start.
    const Bounds3 b = cloth->world_bounds();
    EXPECT_FLOAT_EQ(b.min.x, 1.0f);
    EXPECT_FLOAT_EQ(b.max.y, 3.5f);
    EXPECT_LT(b.max.z, 3.0f);
}

// A static cloth and a sleeping one stay where they are; waking restarts.
TEST(PhysxCloth, StaticAndSleepingClothsAreNotStepped)
{
    LayerWorld layer;
    Sheet sheet(3, 0.5f);
    ClothDesc desc = cloth_desc(sheet, at(0.0f, 0.0f, 5.0f), CLOTH_GRAVITY | CLOTH_STATIC);
    Cloth *cloth = layer.scene->create_cloth(desc);
    layer.step(10);
    EXPECT_FLOAT_EQ(cloth->position(4).z, 5.0f) << "static";
    // Sets the whole flag word, so leaving CLOTH_STATIC out is what lets the cloth move.
    cloth->set_flags(CLOTH_GRAVITY);
    layer.step(10);
    EXPECT_LT(cloth->position(4).z, 5.0f) << "thawed";

    cloth->set_flags(0); // no gravity: the nodes keep a speed below this one and sleep
    cloth->values().sleep_linear_velocity = 10.0f;
    layer.step(30);
    ASSERT_TRUE(cloth->is_sleeping());
    const float z = cloth->position(4).z;
    layer.step(10);
    EXPECT_EQ(cloth->position(4).z, z) << "asleep";
    // No speed lies below a negative threshold, so the cloth cannot drop off again during the
    // steps that follow.
    cloth->values().sleep_linear_velocity = -1.0f;
    cloth->wake_up(0.4f);
    EXPECT_FALSE(cloth->is_sleeping());
    layer.step(5);
    // Gravity is still off here, so the further drop comes from the speed the nodes had before
    // they slept.
    EXPECT_LT(cloth->position(4).z, z) << "awake";
}

// Velocity changes: at a vertex, and radially, falling to 0 at the radius.
TEST(PhysxCloth, VelocityChangesMoveNodes)
{
    LayerWorld layer({0.0f, 0.0f, 0.0f});
    Sheet sheet(5, 1.0f);
    Cloth *cloth = layer.scene->create_cloth(cloth_desc(sheet, at(0.0f, 0.0f, 0.0f), 0));
    cloth->add_force_at_vertex({0.0f, 0.0f, 2.0f}, 0, FORCE_MODE_VELOCITY_CHANGE);
    EXPECT_FLOAT_EQ(cloth->velocity(0).z, 2.0f);
    cloth->add_force_at_vertex({0.0f, 0.0f, 2.0f}, 999, FORCE_MODE_VELOCITY_CHANGE); // past the nodes: nothing
    // Vertex 12 is at (2, 2, 0), 1 away from the point, so it gets 4 * (1 - 1 / 2) = 2, directed
    // away from the point along +z. Vertex 14 at (4, 2, 0) is sqrt(5), about 2.24, away and
    // outside the radius of 2. Both are read without a step in between.
    cloth->add_force_at_pos({2.0f, 2.0f, -1.0f}, 4.0f, 2.0f, FORCE_MODE_VELOCITY_CHANGE);
    EXPECT_NEAR(cloth->velocity(12).z, 2.0f, 1e-5f) << "half way out, half the magnitude";
    EXPECT_FLOAT_EQ(cloth->velocity(14).z, 0.0f) << "beyond the radius";
}

// Attachments: a pin holds, an anchor follows its body, freeing lets go,
// and an anchor on a released body goes with it.
TEST(PhysxCloth, AttachmentsHoldUntilFreed)
{
    LayerWorld layer;
    SphereShapeDesc ball;
    ball.radius = 0.2f;
    BodyDesc body;
    body.flags |= BODY_KINEMATIC;
    Actor *holder = layer.add(ball, at(0.0f, 0.0f, 3.0f), &body);
    Sheet sheet(4, 0.2f);
    Cloth *cloth = layer.scene->create_cloth(cloth_desc(sheet, at(0.0f, 0.0f, 3.0f)));
    // The ball's centre and vertex 0 coincide, so following the ball means vertex 0 ends at the
    // ball's new y of 1.0.
    cloth->attach_to_shape(*holder->shape(0), 0); // vertex 0 lies inside
    cloth->attach_vertex_to_global_position(3, cloth->position(3));
    holder->move_global_pose(at(0.0f, 1.0f, 3.0f));
    layer.step(30);
    EXPECT_NEAR(cloth->position(0).y, 1.0f, 0.01f) << "follows its body";
    EXPECT_NEAR(cloth->position(3).z, 3.0f, 1e-5f) << "pinned";
    cloth->free_vertex(3);
    layer.step(30);
    EXPECT_LT(cloth->position(3).z, 2.95f);
    // The holder is gone after this call and must not be used again; the cloth has to drop the
    // anchor on its own.
    layer.scene->release_actor(*holder);
    layer.step(10);
    EXPECT_LT(cloth->position(0).z, 2.9f) << "the anchor left with its body";
}

// A two-way anchor pulls its body along with the falling sheet; a one-way
// one leaves the body where it floats.
TEST(PhysxCloth, TwoWayAnchorsPullTheirBody)
{
    for (uint32_t flags : {0u, uint32_t(CLOTH_ATTACHMENT_TWOWAY)}) {
        SCOPED_TRACE(flags);
        LayerWorld layer;
        SphereShapeDesc ball;
        ball.radius = 0.05f;
        BodyDesc body;
        // Without gravity the ball has no reason to sink by itself, so a fall can only come from
        // the anchor.
        body.flags |= BODY_DISABLE_GRAVITY;
        Actor *held = layer.add(ball, at(0.0f, 0.0f, 3.0f), &body, 0.1f);
        Sheet sheet(4, 0.2f);
        // No contacts: only the anchor may move the ball.
        ClothDesc desc = cloth_desc(sheet, at(0.0f, 0.0f, 3.0f), CLOTH_GRAVITY | CLOTH_DISABLE_COLLISION);
        // 25 times the density cloth_desc sets, so that the sheet's pull on the ball shows clearly
        // within 30 steps.
        desc.density = 5.0f;
        Cloth *cloth = layer.scene->create_cloth(desc);
        // The empty vector is the attachment point in the shape's own frame: its origin, where
        // vertex 0 already lies. That is why the vertex is later compared with the body's
        // position.
        cloth->attach_vertex_to_shape(0, *held->shape(0), {}, flags);
        layer.step(30);
        if (flags & CLOTH_ATTACHMENT_TWOWAY)
            EXPECT_LT(held->global_pose().t.z, 2.9f) << "pulled down by the sheet";
        else
            EXPECT_NEAR(held->global_pose().t.z, 3.0f, 1e-4f) << "left alone";
        EXPECT_LT(distance(cloth->position(0), held->global_pose().t), 0.05f) << "the vertex stays on its body";
    }
}

// Tearing splits a vertex: the new one's parent is the torn one, it takes
// the triangles on the normal's side, and beyond the room nothing happens.
TEST(PhysxCloth, TearingSplitsAVertexWhileThereIsRoom)
{
    LayerWorld layer({0.0f, 0.0f, 0.0f});
    Sheet sheet(3, 1.0f);
    Buffers buffers;
    ClothDesc desc = cloth_desc(sheet, at(0.0f, 0.0f, 0.0f), CLOTH_TEARABLE);
    // Room for one vertex more than the sheet's 9, which allows exactly one split. Tearing adds no
    // triangles, so the index room stays as it is.
    desc.mesh_data = buffers.data(sheet.count() + 1, uint32_t(sheet.indices.size()));
    Cloth *cloth = layer.scene->create_cloth(desc);
    EXPECT_TRUE(cloth->tear_vertex(4, {1.0f, 0.0f, 0.0f}));
    // The buffers show the split at once, without a step. The new vertex is appended as number 9.
    ASSERT_EQ(buffers.vertex_count, 10u);
    EXPECT_EQ(buffers.parents[9], 4u);
    // Six of the eight triangles touch vertex 4. Those at x > 1 are 1 5 4, 4 5 8 and 4 8 7 and
    // move to vertex 9; 0 1 4, 0 4 3 and 3 4 7 stay.
    int moved = 0, kept = 0;
    for (uint32_t i = 0; i < buffers.index_count; ++i) {
        moved += buffers.indices[i] == 9;
        kept += buffers.indices[i] == 4;
    }
    EXPECT_EQ(moved, 3) << "the centre's triangles right of it";
    EXPECT_EQ(kept, 3);
    // Only the new vertex is pushed, so a gap opens only if no triangle still ties it to vertex 4.
    cloth->add_force_at_vertex({0.0f, 0.0f, 1.0f}, 9, FORCE_MODE_VELOCITY_CHANGE);
    layer.step(10);
    EXPECT_GT(distance(cloth->position(9), cloth->position(4)), 0.05f) << "the two halves part";
    EXPECT_FALSE(cloth->tear_vertex(2, {1.0f, 0.0f, 0.0f})) << "no room left";
    EXPECT_EQ(cloth->vertex_count(), 10u);
}

// Rays: the nearest triangle along the endless ray, its nearest vertex.
TEST(PhysxCloth, RaysHitTheNearestTriangle)
{
    LayerWorld layer({0.0f, 0.0f, 0.0f});
    Sheet sheet(3, 1.0f);
    Cloth *cloth = layer.scene->create_cloth(cloth_desc(sheet, at(0.0f, 0.0f, 1.0f), 0));
    // The sheet covers x and y from 0 to 2 at z = 1. The first two rays meet it from opposite
    // sides, so both faces count; (1.9, 0.1) is nearest to vertex 2 at (2, 0). The ray without
    // direction starts on the sheet itself and still must not hit.
    struct Case {
        const char *name;
        Ray ray;
        bool hits;
        uint32_t vertex;
    } cases[] = {
        {"down onto the centre", {{0.9f, 1.1f, 5.0f}, {0.0f, 0.0f, -1.0f}}, true, 4},
        {"up from below", {{1.9f, 0.1f, -5.0f}, {0.0f, 0.0f, 1.0f}}, true, 2},
        {"away from it", {{1.0f, 1.0f, 5.0f}, {0.0f, 0.0f, 1.0f}}, false, 0},
        {"beside it", {{3.5f, 1.0f, 5.0f}, {0.0f, 0.0f, -1.0f}}, false, 0},
        {"no direction", {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Vec3 hit;
        // No vertex of this sheet has index 99, so a hit that leaves the result unset fails the
        // comparison.
        uint32_t vertex = 99;
        ASSERT_EQ(cloth->raycast(c.ray, hit, vertex), c.hits);
        if (c.hits) {
            EXPECT_EQ(vertex, c.vertex);
            EXPECT_NEAR(hit.z, 1.0f, 1e-5f);
        }
    }
}

// With the valid-bounds flag, nodes that leave the bounds stop.
TEST(PhysxCloth, NodesStopAtTheValidBounds)
{
    LayerWorld layer;
    Sheet sheet(3, 0.5f);
    ClothDesc desc = cloth_desc(sheet, at(0.0f, 0.0f, 1.0f), CLOTH_GRAVITY | CLOTH_VALIDBOUNDS);
    // The floor is 0.1 below the sheet's start, while x and y leave ample room, so z is the side
    // the nodes leave by. A node stops once it is outside, hence the check against 0.85 and not
    // 0.9.
    desc.valid_bounds.min = {-1.0f, -1.0f, 0.9f};
    desc.valid_bounds.max = {2.0f, 2.0f, 2.0f};
    Cloth *cloth = layer.scene->create_cloth(desc);
    layer.step(120);
    EXPECT_GT(cloth->position(4).z, 0.85f);
    // Without the flag the same nodes fall on, which shows they were held and not taken out of the
    // simulation.
    cloth->set_flags(CLOTH_GRAVITY);
    layer.step(30);
    EXPECT_LT(cloth->position(4).z, 0.5f);
}

} // namespace
} // namespace vko::px
