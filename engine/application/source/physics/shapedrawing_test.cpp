/*
 * Checks the drawn shapes by comparing line segments with ones built directly through LineObject3D
 * from positions worked out by hand. Most comparisons go through a set of edges that ignores
 * drawing order and direction, so counts and colours are checked separately where they matter.
 * Sizes are given in metres and expected in centimetres. The placement used for boxes and actors
 * is both turned and scaled, so a scale that leaked into the result would show up as a wrong edge.
 */
#include "physics/shapedrawing.h"

#include "platform/physx/cooking.h"
#include "platform/physx/shape.h"
#include "physics/memorybuffer.h"
#include "tests/support/channelcapture.h"
#include "tests/support/physxworlds.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace vko {
namespace {

constexpr uint32_t COLOR = 0xff20c040;

// A quarter turn about z and a translation, with its rows scaled: drawing
// must take only the rotation and the place.
Matrix4 scaled_placement()
{
    // The rows have lengths 3, 2 and 5. Once these are dropped, local x points along y, local y
    // along -x, and z stays.
    return Matrix4({0, 3, 0}, {-2, 0, 0}, {0, 0, 5}, {100, 200, 300});
}

// Makes two drawings comparable whatever the order of their lines. Coordinates are rounded to two
// decimals so that small float differences do not count, and repeated edges collapse into one.
std::set<std::string> edge_set(const std::vector<LineVertex> &lines)
{
    auto key = [](const Vector3 &v) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", v.x, v.y, v.z);
        return std::string(text);
    };
    std::set<std::string> edges;
    // Two vertices in a row form one line. Writing the bound as i + 1 keeps an empty list from
    // wrapping around, as size() - 1 would.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::string a = key(lines[i].position), b = key(lines[i + 1].position);
        // The smaller end goes first, so a line from a to b and one from b to a give the same key.
        edges.insert(a < b ? a + " | " + b : b + " | " + a);
    }
    return edges;
}

TEST(ShapeDrawing, BoxDrawsItsTwelveEdgesPlaced)
{
    px::BoxShapeDesc box;
    box.dimensions = {0.5f, 1.0f, 2.0f};
    box.local_pose.t = {0.1f, 0, 0}; // 10 cm along the box's own x
    LineObject3D lines;
    draw_shape_desc(box, scaled_placement(), COLOR, lines);
    auto drawn = lines.thread_lines();
    // Twelve edges with two vertices each. The raw count matters because the set below would hide
    // an edge drawn twice.
    ASSERT_EQ(drawn.size(), 24u);
    for (const LineVertex &v : drawn)
        EXPECT_EQ(v.color, COLOR);
    // The expected box: x half 50 cm turned onto y, y half 100 cm onto -x.
    LineObject3D expected;
    // The 10 cm along local x land on y, giving 200 + 10 = 210. Had the row's scale of 3 been
    // kept, it would be 230.
    Vector3 c{100, 210, 300};
    expected.add_box(c - Vector3{100, 50, 200}, c + Vector3{100, 50, 200}, COLOR);
    EXPECT_EQ(edge_set(drawn), edge_set(expected.thread_lines()));
    EXPECT_EQ(edge_set(drawn).size(), 12u);
}

TEST(ShapeDrawing, RoundShapesUseTheLineShapes)
{
    Matrix4 place({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 20, 30});
    px::SphereShapeDesc sphere;
    sphere.radius = 0.25f;
    px::CapsuleShapeDesc capsule;
    capsule.radius = 0.1f;
    capsule.height = 0.6f;
    struct Case {
        const char *name;
        const px::ShapeDesc &desc;
        std::function<void(LineObject3D &)> expected;
    } cases[] = {
        {"sphere", sphere, [&](LineObject3D &l) { l.add_sphere({10, 20, 30}, 25, COLOR, 20, 2); }},
        {"capsule along y", capsule, [&](LineObject3D &l) {
             // A height of 0.6 puts the half sphere centres 30 cm either side of y = 20, at 50 and
             // -10, each facing the other.
             l.add_half_sphere({10, 50, 30}, 10, {0, -1, 0}, COLOR, 20, 2);
             l.add_half_sphere({10, -10, 30}, 10, {0, 1, 0}, COLOR, 20, 2);
             l.add_cylinder({10, 50, 30}, {10, -10, 30}, 10, COLOR, 20, 4, 10);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LineObject3D drawn, expected;
        draw_shape_desc(c.desc, place, COLOR, drawn);
        c.expected(expected);
        // Two empty drawings would compare equal, so the drawn one must have lines first.
        ASSERT_FALSE(drawn.thread_lines().empty());
        EXPECT_EQ(edge_set(drawn.thread_lines()), edge_set(expected.thread_lines()));
    }
}

// A wheel description gives a warning and no lines, although a live wheel shape is drawn as a
// circle.
TEST(ShapeDrawing, WheelDescriptionIsUnknown)
{
    testing::ChannelCapture warnings(WRN);
    px::WheelShapeDesc wheel;
    LineObject3D lines;
    draw_shape_desc(wheel, Matrix4::identity(), COLOR, lines);
    EXPECT_TRUE(lines.thread_lines().empty());
    // The whole text is compared, including the type number and the line end.
    EXPECT_EQ(warnings.text(), "[ShapeBuilder] Doesn't know how to draw collision shape for type 4\n");
}

TEST(ShapeDrawing, MeshWithoutIndicesDrawsWholeTriangles)
{
    float vertices[7 * 3];
    for (int i = 0; i < 21; ++i)
        vertices[i] = float(i % 5) * 0.01f;
    MeshLayout mesh;
    mesh.vertices = vertices;
    mesh.vertex_count = 7;
    LineObject3D lines;
    draw_mesh(mesh, Matrix4::identity(), COLOR, lines);
    // Seven vertices make 7 / 3 = 2 triangles, which is 6 lines or 12 line vertices. The
    // coordinates themselves are not checked.
    EXPECT_EQ(lines.thread_lines().size(), 12u);
}

TEST(ShapeDrawing, MeshLayoutChecks)
{
    float vertices[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // The fourth index makes the block 8 bytes long, as long as the stride in the case of stride
    // 8.
    uint16_t short_indices[4] = {0, 1, 2, 0};
    uint32_t int_indices[3] = {0, 1, 2};
    // The mesh values follow the member order of MeshLayout: vertices, count, stride, triangles,
    // count, stride, index bits.
    struct Case {
        const char *name;
        MeshLayout mesh;
        const char *message; // null: draws one triangle
    } cases[] = {
        {"no vertices", {nullptr, 3, 12, int_indices, 1, 12, 32}, "builder:"},
        {"8-bit indices", {vertices, 3, 12, int_indices, 1, 3, 8},
         "index_format == NX_FORMAT_SHORT || index_format == NX_FORMAT_INT"},
        {"16 bits, stride 8", {vertices, 3, 12, short_indices, 1, 8, 16},
         "index_format != NX_FORMAT_SHORT || triangle_stride == 2*3"},
        {"32 bits, stride 6", {vertices, 3, 12, int_indices, 1, 6, 32},
         "index_format != NX_FORMAT_INT || triangle_stride == 4*3"},
        {"16 bits", {vertices, 3, 12, short_indices, 1, 6, 16}, nullptr},
        {"32 bits", {vertices, 3, 12, int_indices, 1, 12, 32}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LineObject3D lines;
        if (!c.message) {
            draw_mesh(c.mesh, Matrix4::identity(), COLOR, lines);
            // One triangle is three lines, so six line vertices.
            EXPECT_EQ(lines.thread_lines().size(), 6u);
            continue;
        }
        try {
            draw_mesh(c.mesh, Matrix4::identity(), COLOR, lines);
            // Reached only if the layout was accepted, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ErrorWithCStack &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // Finding the prefix at position 0 means the message starts with it.
            EXPECT_EQ(std::string(e.what()).rfind("builder:", 0), 0u) << e.what();
        }
    }
}

TEST(ShapeDrawing, ConvexDescriptionDrawsItsHull)
{
    // The first four points span a tetrahedron. The fifth lies inside it, its coordinates adding
    // up to 0.3 where the slanted face has 1, so the hull leaves it out.
    float points[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1f, 0.1f, 0.1f};
    px::ConvexMeshDesc desc;
    desc.point_count = 5;
    desc.points = points;
    desc.flags = px::CONVEX_COMPUTE_HULL;
    MemoryWriteBuffer cooked;
    ASSERT_TRUE(px::cook_convex_mesh(desc, cooked));
    MemoryReadBuffer reader(cooked.data(), cooked.length());
    px::ConvexShapeDesc shape;
    shape.mesh = px::create_convex_mesh(reader);
    ASSERT_NE(shape.mesh, nullptr);
    LineObject3D lines;
    draw_shape_desc(shape, Matrix4::identity(), COLOR, lines);
    // Four faces, three edges each, each edge drawn by both its faces.
    EXPECT_EQ(lines.thread_lines().size(), 24u);
    EXPECT_EQ(edge_set(lines.thread_lines()).size(), 6u);
    // The description only points to the mesh, so the test releases it, and does so after the last
    // drawing.
    EXPECT_TRUE(px::Mesh::release(shape.mesh));
}

TEST(ShapeDrawing, LiveShapesOfAnActor)
{
    test::LayerWorld world;
    px::BoxShapeDesc box;
    box.dimensions = {0.1f, 0.2f, 0.3f};
    box.local_pose.t = {0.5f, 0, 0};
    px::SphereShapeDesc sphere;
    sphere.radius = 0.25f;
    px::WheelShapeDesc wheel;
    wheel.radius = 0.4f;
    wheel.local_pose.t = {0, 0, 1};
    px::ActorDesc desc;
    // The same place as the translation of scaled_placement, but without its turn, so the two
    // halves of the test expect different boxes.
    desc.global_pose = test::at(1, 2, 3);
    desc.shapes = {&box, &sphere, &wheel};
    px::Actor *actor = world.scene->create_actor(desc);
    ASSERT_NE(actor, nullptr);

    // Placed by the given matrix: a quarter turn about z, moved, scaled rows.
    LineObject3D drawn;
    draw_actor_shapes(*actor, scaled_placement(), COLOR, drawn);
    LineObject3D expected;
    // The local offset of 50 cm turns onto y, giving 200 + 50 = 250, and the half sizes 10 and 20
    // change places.
    expected.add_box(Vector3{100, 250, 300} - Vector3{20, 10, 30}, Vector3{100, 250, 300} + Vector3{20, 10, 30}, COLOR);
    expected.add_sphere({100, 200, 300}, 25, COLOR, 20, 2);
    expected.add_circle({100, 200, 400}, 40, 20, COLOR, {0, 1, 0}); // normal to the turned axle
    EXPECT_EQ(edge_set(drawn.thread_lines()), edge_set(expected.thread_lines()));

    // Without a matrix, at the shape's global pose.
    LineObject3D alone, at_pose;
    // Shape 0 is the box, the first in the description's list. Its offset now stays on x: 100 + 50
    // = 150.
    draw_shape(*actor->shape(0), nullptr, COLOR, alone);
    at_pose.add_box(Vector3{150, 200, 300} - Vector3{10, 20, 30}, Vector3{150, 200, 300} + Vector3{10, 20, 30}, COLOR);
    EXPECT_EQ(edge_set(alone.thread_lines()), edge_set(at_pose.thread_lines()));
}

} // namespace
} // namespace vko
