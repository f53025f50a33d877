/*
 * Checks mesh cooking by writing descriptions into a byte vector, creating meshes from those bytes
 * and comparing the result with an independent reference. Hulls are held against the external
 * qconvex program and Bullet's own hull shape, triangle meshes against a raw Bullet mesh under the
 * same rays, and cloth meshes against their source arrays. The refusal tests feed unusable
 * descriptions, cut-off data and single patched fields, and expect false, null or the stream's own
 * error. Descriptions only point at the vectors they are built from, so those vectors have to
 * outlive the cooking call.
 */
#include "platform/physx/cooking.h"

#include "platform/process.h"

#include <btBulletCollisionCommon.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace vko::px {
namespace {

// A stream over a byte vector that raises on a read past its end, as the
// engine's read buffer does; it remembers how far reads went.
class VectorStream : public Stream {
public:
    std::vector<uint8_t> bytes;
    // The read cursor only. Stores append at the end and leave it alone, so a stream just cooked
    // into can be read from its start without rewinding.
    size_t position = 0;

    uint8_t read_byte() override { return read<uint8_t>(); }
    uint16_t read_word() override { return read<uint16_t>(); }
    uint32_t read_dword() override { return read<uint32_t>(); }
    float read_float() override { return read<float>(); }
    double read_double() override { return read<double>(); }
    void read_buffer(void *destination, size_t size) override {
        // Compares with what is left instead of adding size to position, which could wrap for a
        // huge size. It throws before copying, so a failed read leaves the cursor where it was.
        if (size > bytes.size() - position)
            throw std::out_of_range("read past the block");
        std::memcpy(destination, bytes.data() + position, size);
        position += size;
    }
    Stream &store_byte(uint8_t v) override { return store_buffer(&v, 1); }
    Stream &store_word(uint16_t v) override { return store_buffer(&v, 2); }
    Stream &store_dword(uint32_t v) override { return store_buffer(&v, 4); }
    Stream &store_float(float v) override { return store_buffer(&v, 4); }
    Stream &store_double(double v) override { return store_buffer(&v, 8); }
    Stream &store_buffer(const void *source, size_t size) override {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(source), static_cast<const uint8_t *>(source) + size);
        return *this;
    }

private:
    // Copies the bytes, so the position needs no alignment. Values keep the host's byte order, and
    // stores do the same.
    template <class T> T read() {
        T v;
        read_buffer(&v, sizeof(T));
        return v;
    }
};

// The seed is fixed, so a failing case fails again on the next run with the same points.
std::vector<float> random_cloud(unsigned seed, int count) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
    std::vector<float> points;
    for (int i = 0; i < count * 3; ++i)
        points.push_back(coordinate(random));
    return points;
}

std::vector<float> cube_with_extras() {
    // The bits of i choose the signs: i = 5 has bits 0 and 2 set and gives (1, -1, 1). With the
    // five extras there are 13 points, of which only these 8 are corners.
    std::vector<float> points;
    for (int i = 0; i < 8; ++i)
        points.insert(points.end(), {i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f});
    // Face centres, an edge midpoint and an inner point: none is a hull vertex.
    points.insert(points.end(), {1, 0, 0, 0, -1, 0, 0, 0, 1, 1, 1, 0, 0.2f, 0.3f, -0.1f});
    return points;
}

// Borrows the points, so the vector must outlive the description. The stride stays at its default,
// which must be at least 12 for read_points to accept it.
ConvexMeshDesc convex_desc(const std::vector<float> &points) {
    ConvexMeshDesc desc;
    desc.point_count = uint32_t(points.size() / 3);
    desc.points = points.data();
    desc.flags = CONVEX_COMPUTE_HULL;
    return desc;
}

// The hull vertices qconvex prints for the same points.
std::vector<std::array<double, 3>> qconvex_vertices(const std::vector<float> &points) {
    // mkstemp replaces the X's in place, so path holds the real file name from here on.
    char path[] = "/tmp/vko_qconvex_XXXXXX";
    int fd = mkstemp(path);
    // EXPECT and not ASSERT: the function returns a value, and ASSERT can only be used where the
    // function returns void.
    EXPECT_GE(fd, 0);
    std::ostringstream text;
    // Nine significant digits are enough to give back every float exactly, so qconvex works on the
    // same points as the cooker.
    text.precision(9);
    text << "3\n" << points.size() / 3 << "\n";
    for (size_t i = 0; i < points.size(); i += 3)
        text << points[i] << " " << points[i + 1] << " " << points[i + 2] << "\n";
    std::string s = text.str();
    EXPECT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
    close(fd);
    // TI names the input file and p asks for the coordinates of the hull's vertices. The program
    // must be installed for this test to pass.
    auto result = platform::run_capture({"qconvex", "TI", path, "p"});
    unlink(path);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::istringstream out(result.out);
    // The answer has the layout of the input: dimension, count, then one point per row. If the
    // program printed nothing, the count stays 0 and the caller's comparison of sizes fails.
    int dimension = 0, count = 0;
    out >> dimension >> count;
    std::vector<std::array<double, 3>> vertices(count);
    for (auto &v : vertices)
        out >> v[0] >> v[1] >> v[2];
    return vertices;
}

ConvexMesh *cook_and_create(const std::vector<float> &points) {
    // The same stream serves both halves: cooking appends to it, and creation reads it from
    // position 0. The caller owns the mesh and releases it.
    VectorStream stream;
    EXPECT_TRUE(cook_convex_mesh(convex_desc(points), stream));
    return create_convex_mesh(stream);
}

TEST(Cooking, HullVerticesAreThoseOfQconvex) {
    struct Case {
        const char *name;
        std::vector<float> points;
    } cases[] = {
        {"cube with face, edge and inner points", cube_with_extras()},
        {"12 random points", random_cloud(1, 12)},
        {"60 random points", random_cloud(2, 60)},
        {"400 random points", random_cloud(3, 400)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto expected = qconvex_vertices(c.points);
        ConvexMesh *mesh = cook_and_create(c.points);
        ASSERT_NE(mesh, nullptr);
        // Equal counts, together with the search below finding every reference vertex, mean that
        // the mesh has no missing and no additional corner.
        ASSERT_EQ(mesh->vertex_count(), expected.size());
        const float *v = static_cast<const float *>(mesh->vertex_base());
        for (const auto &q : expected) {
            // The order of the vertices differs between the two programs, so each is searched for.
            // The tolerance can be as tight as 1e-6 because cooking stores the exact input points,
            // not the quantised ones.
            bool found = false;
            for (uint32_t i = 0; i < mesh->vertex_count() && !found; ++i)
                found = std::abs(v[i * 3] - q[0]) < 1e-6 && std::abs(v[i * 3 + 1] - q[1]) < 1e-6 &&
                        std::abs(v[i * 3 + 2] - q[2]) < 1e-6;
            EXPECT_TRUE(found) << q[0] << " " << q[1] << " " << q[2];
        }
        // Every triangle faces outwards: the centre lies behind all of them.
        const uint32_t *t = static_cast<const uint32_t *>(mesh->triangle_base());
        // The mean of the corners lies strictly inside a hull that has volume, so it is behind
        // every face.
        btVector3 centre(0, 0, 0);
        for (uint32_t i = 0; i < mesh->vertex_count(); ++i)
            centre += btVector3(v[i * 3], v[i * 3 + 1], v[i * 3 + 2]) / btScalar(mesh->vertex_count());
        auto at = [&](uint32_t i) { return btVector3(v[i * 3], v[i * 3 + 1], v[i * 3 + 2]); };
        for (uint32_t i = 0; i < mesh->triangle_count(); ++i) {
            btVector3 a = at(t[i * 3]), b = at(t[i * 3 + 1]), cc = at(t[i * 3 + 2]);
            // Strictly greater than 0, so a triangle without area fails here as well as one that
            // faces inwards.
            EXPECT_GT((b - a).cross(cc - a).dot(a - centre), 0.0f);
        }
        EXPECT_TRUE(Mesh::release(mesh));
    }
}

TEST(Cooking, CookedConvexMeshActsAsItsPoints) {
    auto points = random_cloud(7, 80);
    ConvexMesh *mesh = cook_and_create(points);
    ASSERT_NE(mesh, nullptr);
    // Takes all 80 points, inner ones included. Those never lie farthest in a direction, so they
    // do not change the answers compared below.
    btConvexHullShape raw(points.data(), int(points.size() / 3), 12);
    auto *shape = static_cast<btConvexShape *>(mesh->collision_shape());
    std::mt19937 random(11);
    std::normal_distribution<float> n;
    // Normally distributed components favour no direction. What is compared is the distance along
    // the direction and not the point, since two corners may be equally far and either is a right
    // answer.
    for (int i = 0; i < 200; ++i) {
        btVector3 direction(n(random), n(random), n(random));
        btVector3 ours = shape->localGetSupportingVertexWithoutMargin(direction);
        btVector3 theirs = raw.localGetSupportingVertexWithoutMargin(direction);
        EXPECT_NEAR(ours.dot(direction), theirs.dot(direction), 1e-5);
    }
    EXPECT_TRUE(Mesh::release(mesh));
}

// Whatever its flags ask, a hull's triangles read as 32-bit indices, stride 12.
TEST(Cooking, ConvexMeshesKeepThirtyTwoBitIndices) {
    const auto points = random_cloud(3, 40);
    // cook_convex_mesh keeps CONVEX_16_BIT_INDICES in the stored flags, so the second case makes
    // sure that the created mesh still lays its triangles out with 32 bits.
    for (uint32_t flags : {uint32_t(CONVEX_COMPUTE_HULL), CONVEX_COMPUTE_HULL | CONVEX_16_BIT_INDICES}) {
        SCOPED_TRACE(flags);
        ConvexMeshDesc desc = convex_desc(points);
        desc.flags = flags;
        VectorStream stream;
        ASSERT_TRUE(cook_convex_mesh(desc, stream));
        ConvexMesh *mesh = create_convex_mesh(stream);
        ASSERT_NE(mesh, nullptr);
        // Without this the loop over the indices could pass by checking nothing.
        ASSERT_GT(mesh->triangle_count(), 0u);
        EXPECT_EQ(mesh->index_bits(), 32u);
        EXPECT_EQ(mesh->triangle_stride(), 12u);
        const auto *indices = static_cast<const uint32_t *>(mesh->triangle_base());
        for (uint32_t i = 0; i < mesh->triangle_count() * 3; ++i)
            EXPECT_LT(indices[i], mesh->vertex_count());
        EXPECT_TRUE(Mesh::release(mesh));
    }
}

struct Grid {
    std::vector<float> points;
    // Sixteen bits wide, so that the mesh's triangles can be compared with them byte for byte.
    std::vector<uint16_t> indices;
};

// A bumpy 6 x 6 vertex sheet.
Grid bumpy_grid() {
    // Heights repeat over four levels from 0 to 0.9: x = 1, z = 0 gives 7 % 4 = 3 and so 0.9,
    // while x = 1, z = 1 gives 10 % 4 = 2 and so 0.6. The slopes make a ray's hit depend on which
    // triangle it meets.
    Grid g;
    for (int z = 0; z < 6; ++z)
        for (int x = 0; x < 6; ++x)
            g.points.insert(g.points.end(), {float(x), 0.3f * float((x * 7 + z * 3) % 4), float(z)});
    for (int z = 0; z < 5; ++z)
        for (int x = 0; x < 5; ++x) {
            // Vertex a + 6 is the same x on the next row. The first cell gives 0 6 1 and 1 6 7,
            // both wound to face up, towards +y. 5 x 5 cells make 50 triangles.
            uint16_t a = uint16_t(z * 6 + x);
            g.indices.insert(g.indices.end(), {a, uint16_t(a + 6), uint16_t(a + 1), uint16_t(a + 1), uint16_t(a + 6), uint16_t(a + 7)});
        }
    return g;
}

// A sheet description of either kind over the grid.
template <class Desc> Desc grid_desc(const Grid &g, uint32_t flags) {
    // Points into the grid, which must outlive the description.
    Desc desc;
    desc.point_count = uint32_t(g.points.size() / 3);
    desc.points = g.points.data();
    desc.triangle_count = uint32_t(g.indices.size() / 3);
    desc.triangles = g.indices.data();
    // Three 16-bit indices without a gap, so flags must include the kind's 16-bit flag, or
    // read_triangles refuses the stride as shorter than 12.
    desc.triangle_stride = 6;
    desc.flags = flags;
    return desc;
}

TriangleMeshDesc triangle_desc(const Grid &g) {
    return grid_desc<TriangleMeshDesc>(g, MESH_16_BIT_INDICES | MESH_HARDWARE);
}

ClothMeshDesc cloth_desc(const Grid &g, uint32_t flags) { return grid_desc<ClothMeshDesc>(g, flags); }

// Casts one ray at a shape placed at the origin, without building a world. The result is the hit's
// place between from (0) and to (1). A miss gives -1, so a hit on one side and a miss on the other
// show up as a difference of at least 1.
btScalar ray_fraction(btCollisionShape *shape, const btVector3 &from, const btVector3 &to) {
    btCollisionObject object;
    object.setCollisionShape(shape);
    btCollisionWorld::ClosestRayResultCallback hit(from, to);
    btTransform a(btQuaternion::getIdentity(), from), b(btQuaternion::getIdentity(), to);
    btCollisionWorld::rayTestSingle(a, b, &object, shape, object.getWorldTransform(), hit);
    return hit.hasHit() ? hit.m_closestHitFraction : btScalar(-1);
}

TEST(Cooking, CookedTriangleMeshActsAsItsSource) {
    Grid g = bumpy_grid();
    VectorStream stream;
    ASSERT_TRUE(cook_triangle_mesh(triangle_desc(g), stream));
    TriangleMesh *mesh = create_triangle_mesh(stream);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->vertex_count(), 36u);
    EXPECT_EQ(mesh->vertex_stride(), 12u);
    EXPECT_EQ(mesh->triangle_count(), 50u);
    EXPECT_EQ(mesh->index_bits(), 16u);
    EXPECT_EQ(mesh->triangle_stride(), 6u);
    // Both flags must come back as given, including MESH_HARDWARE, which cooking does not look at.
    EXPECT_EQ(mesh->flags(), MESH_16_BIT_INDICES | MESH_HARDWARE);
    EXPECT_EQ(std::memcmp(mesh->vertex_base(), g.points.data(), g.points.size() * 4), 0);
    // The cooked data holds 32-bit indices whatever the source had, so matching bytes mean that
    // creation narrowed them back to 16 bits.
    EXPECT_EQ(std::memcmp(mesh->triangle_base(), g.indices.data(), g.indices.size() * 2), 0);

    // Reads the grid's arrays in place: 50 triangles of 6 bytes, 36 vertices of 12 bytes. The grid
    // therefore has to stay alive and unchanged while raw is in use.
    btTriangleIndexVertexArray raw_data(50, reinterpret_cast<int *>(g.indices.data()), 6, 36, g.points.data(), 12);
    // The constructor assumes 32-bit indices. This has to be corrected before the shape is made,
    // because building its tree already reads the triangles.
    raw_data.getIndexedMeshArray()[0].m_indexType = PHY_SHORT;
    btBvhTriangleMeshShape raw(&raw_data, true);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> across(0.0f, 5.0f);
    for (int i = 0; i < 100; ++i) {
        // From y = 3 down to y = -2, which spans all heights of the sheet (0 to 0.9), with both
        // ends inside its 5 x 5 outline.
        btVector3 from(across(random), 3, across(random)), to(across(random), -2, across(random));
        EXPECT_NEAR(ray_fraction(mesh->collision_shape(), from, to), ray_fraction(&raw, from, to), 1e-5);
    }
    EXPECT_TRUE(Mesh::release(mesh));
}

// A cloth mesh keeps its sheet and its flags; nothing collides with it.
TEST(Cooking, CookedClothMeshKeepsItsSheetAndFlags) {
    Grid g = bumpy_grid();
    // Run with and without the tearable flag, so that neither a dropped flag nor one set by itself
    // goes unnoticed.
    for (uint32_t flags : {uint32_t(CLOTH_MESH_16_BIT_INDICES), CLOTH_MESH_16_BIT_INDICES | CLOTH_MESH_TEARABLE}) {
        SCOPED_TRACE(flags);
        VectorStream stream;
        ASSERT_TRUE(cook_cloth_mesh(cloth_desc(g, flags), stream));
        ClothMesh *mesh = create_cloth_mesh(stream);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->flags(), flags);
        EXPECT_EQ(mesh->vertex_count(), 36u);
        EXPECT_EQ(mesh->triangle_count(), 50u);
        EXPECT_EQ(mesh->triangle_stride(), 6u);
        EXPECT_EQ(std::memcmp(mesh->vertex_base(), g.points.data(), g.points.size() * 4), 0);
        EXPECT_EQ(std::memcmp(mesh->triangle_base(), g.indices.data(), g.indices.size() * 2), 0);
        EXPECT_EQ(mesh->collision_shape(), nullptr);
        // Taken before the release, since the pointer must not be used afterwards while the handle
        // can still be asked.
        Handle<Mesh> handle = mesh->handle();
        EXPECT_TRUE(Mesh::release(mesh));
        EXPECT_FALSE(handle.alive());
    }
}

TEST(Cooking, RefusesDescriptionsItCannotUse) {
    Grid g = bumpy_grid();
    // Four corners of a unit square at z = 0: enough points for a hull, but one without volume.
    std::vector<float> flat = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    auto bad_index = g;
    // The grid has vertices 0 to 35, so 36 is the first index past them. Entry 4 belongs to the
    // second triangle, so the check has to go beyond the first.
    bad_index.indices[4] = 36;
    struct Case {
        const char *name;
        std::function<bool(Stream &)> cook;
    } cases[] = {
        {"flat points", [&](Stream &s) { return cook_convex_mesh(convex_desc(flat), s); }},
        {"no points", [&](Stream &s) { return cook_convex_mesh(ConvexMeshDesc{}, s); }},
        {"index past the points", [&](Stream &s) { return cook_triangle_mesh(triangle_desc(bad_index), s); }},
        {"cloth index past the points",
         [&](Stream &s) { return cook_cloth_mesh(cloth_desc(bad_index, CLOTH_MESH_16_BIT_INDICES), s); }},
        {"cloth without triangles", [&](Stream &s) {
             auto d = cloth_desc(g, CLOTH_MESH_16_BIT_INDICES);
             d.triangle_count = 0;
             return cook_cloth_mesh(d, s);
         }},
        {"cloth without points", [&](Stream &s) { return cook_cloth_mesh(ClothMeshDesc{}, s); }},
        {"short triangle stride", [&](Stream &s) {
             auto d = triangle_desc(g);
             // One triangle of 16-bit indices takes 6 bytes, so a stride of 4 would make
             // neighbouring triangles overlap.
             d.triangle_stride = 4;
             return cook_triangle_mesh(d, s);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VectorStream stream;
        EXPECT_FALSE(c.cook(stream));
        // A refusal must leave the stream untouched: the checks come before the first store, so no
        // caller ends up with half a mesh.
        EXPECT_TRUE(stream.bytes.empty());
    }
}

// Creation from damaged data answers null or the stream's own error, and
// never reads past the block.
template <class Create> void expect_refused(std::vector<uint8_t> bytes, Create create) {
    VectorStream stream;
    stream.bytes = std::move(bytes);
    Mesh *mesh = nullptr;
    // Null and the stream's out_of_range both count as a refusal. An exception of another type is
    // not caught here and fails the test.
    try {
        mesh = create(stream);
    } catch (const std::out_of_range &) {
    }
    EXPECT_EQ(mesh, nullptr);
    EXPECT_LE(stream.position, stream.bytes.size());
}

TEST(Cooking, RefusesTruncatedAndGarbledData) {
    Grid g = bumpy_grid();
    VectorStream cooked;
    ASSERT_TRUE(cook_triangle_mesh(triangle_desc(g), cooked));
    const std::vector<uint8_t> good = cooked.bytes;
    // The data is 12 bytes of header and 16 + 36 * 12 + 50 * 12 = 1048 of payload, 1060 in all.
    // Steps of 7 put cuts into every part of it, mostly in the middle of a dword.
    for (size_t length = 0; length < good.size(); length += 7) {
        SCOPED_TRACE(length);
        expect_refused(std::vector<uint8_t>(good.begin(), good.begin() + length), create_triangle_mesh);
    }
    // Overwrites one dword in a fresh copy, so each case has a single damaged field. The offsets
    // are 0 magic, 4 version, 8 payload size, 16 vertex count, 20 triangle count, 28 first vertex,
    // and 28 + 36 * 12 = 460 first index.
    auto patched = [&](size_t offset, uint32_t value) {
        auto bytes = good;
        std::memcpy(&bytes[offset], &value, 4);
        return bytes;
    };
    float nan = std::nanf("");
    uint32_t nan_bits;
    std::memcpy(&nan_bits, &nan, 4);
    // A vertex count of 37 asks for 16 + 444 + 600 = 1060 bytes where the size says 1048, so the
    // counts no longer match the payload. The last two cases keep every size right and are caught
    // only by looking at the values themselves.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"magic", patched(0, 0x12345678)},
        {"version", patched(4, 2)},
        {"payload size", patched(8, 0xfffffff0)},
        {"vertex count", patched(16, 37)},
        {"huge vertex count", patched(16, 0x40000000)},
        {"triangle count", patched(20, 0)},
        {"not a number", patched(28, nan_bits)},
        {"index", patched(28 + 36 * 12, 36)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.bytes, create_triangle_mesh);
    }
    SCOPED_TRACE("triangle data read as convex");
    // The bytes are sound and only the magic is wrong for the reader. For cloth it is the one
    // thing that tells them apart, as both sheet kinds share the same layout.
    expect_refused(good, create_convex_mesh);
    SCOPED_TRACE("triangle data read as cloth");
    expect_refused(good, create_cloth_mesh);
}

TEST(Cooking, ReleasedMeshAnswersDeadAndUsedMeshStays) {
    ConvexMesh *mesh = cook_and_create(cube_with_extras());
    ASSERT_NE(mesh, nullptr);
    Handle<Mesh> handle = mesh->handle();
    EXPECT_EQ(handle.get(), mesh);
    // Stands in for a user of the mesh: while a reference is held, release answers false and
    // leaves the mesh and its handles as they were.
    mesh->add_reference();
    EXPECT_FALSE(Mesh::release(mesh));
    EXPECT_EQ(handle.get(), mesh);
    mesh->remove_reference();
    EXPECT_TRUE(Mesh::release(mesh));
    EXPECT_EQ(handle.get(), nullptr);
    // The freed slot is taken again under a new generation.
    ConvexMesh *next = cook_and_create(cube_with_extras());
    // Asked again after a new mesh exists: the old handle must not come to life and point at it.
    EXPECT_EQ(handle.get(), nullptr);
    // The five extra points are gone, which leaves the 8 corners. Polygons count whole faces, so a
    // cube has 6 even though its faces are stored as triangles.
    EXPECT_EQ(next->vertex_count(), 8u);
    EXPECT_EQ(next->polygon_count(), 6u);
    EXPECT_TRUE(Mesh::release(next));
}

} // namespace
} // namespace vko::px
