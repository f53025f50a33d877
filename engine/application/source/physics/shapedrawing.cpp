/*
 * Turns shape descriptions, live shapes and triangle meshes into coloured line segments. Both
 * shape functions first build one placement matrix, then switch on the shape type to a line object
 * call, a drawing helper or the mesh loop. Sizes and vertices are multiplied by M_TO_CM here,
 * while the placement is already in centimetres, so lengths are scaled once. Nothing is kept
 * between calls: the segments go into the caller's line object, and a mesh that fails its layout
 * checks raises before it adds a line.
 */
#include "physics/shapedrawing.h"

#include "physics/pose.h"

#include "platform/physx/actor.h"
#include "platform/physx/mesh.h"
#include "platform/physx/shape.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cstring>

namespace vko {

namespace {

// The checks of mesh drawing report from the builder's source, with these
// condition texts and lines: tools that handle these errors match on them.
constexpr const char *CHECK_SOURCE = "builder";
constexpr int NO_VERTICES_LINE = 176;
constexpr int INDEX_FORMAT_LINE = 179;
constexpr int SHORT_STRIDE_LINE = 180;
constexpr int INT_STRIDE_LINE = 181;
constexpr const char *NO_VERTICES = "vertices";
constexpr const char *INDEX_FORMAT = "index_format == NX_FORMAT_SHORT || index_format == NX_FORMAT_INT";
constexpr const char *SHORT_STRIDE = "index_format != NX_FORMAT_SHORT || triangle_stride == 2*3";
constexpr const char *INT_STRIDE = "index_format != NX_FORMAT_INT || triangle_stride == 4*3";

// The tests repeat these four counts as the plain numbers 20, 2, 4 and 10, so a change here has to
// be made there too.
constexpr int SEGMENTS = 20;
constexpr int CIRCLES_PER_HALF_AXIS = 2;
constexpr int CYLINDER_CIRCLES = 4;
constexpr int CYLINDER_SIDE_LINES = 10;

// The code after a check reads memory on the strength of its condition, so it relies on
// raise_assertion not returning.
void check(bool ok, int line, const char *condition)
{
    if (!ok)
        raise_assertion(CHECK_SOURCE, line, condition, "");
}

// Gram-Schmidt on the first two rows, with the third rebuilt from them: rows (0, 3, 0), (-2, 0,
// 0), (0, 0, 5) become (0, 1, 0), (-1, 0, 0), (0, 0, 1). The third input row is not read, so a
// mirrored matrix comes out as a plain rotation. The translation is carried over unchanged.
Matrix4 orthonormal(const Matrix4 &matrix)
{
    Matrix4 m = matrix;
    Vector3 r0 = m.row(0).normalized();
    // The part along r0 has to go before the row is normalized: against r0 = (1, 0, 0) a sheared
    // row (1, 1, 0) becomes (0, 1, 0).
    Vector3 r1 = (m.row(1) - r0 * dot(r0, m.row(1))).normalized();
    m.set_row(0, r0);
    m.set_row(1, r1);
    m.set_row(2, cross(r0, r1)); // scale and shear dropped: shapes are drawn at their own size
    return m;
}

void draw_box(const px::Vec3 &half_extents, const Matrix4 &m, uint32_t color, LineObject3D &lines)
{
    Vector3 h = to_vector3(half_extents) * M_TO_CM;
    Vector3 corners[8];
    // Bits 0, 1 and 2 of i choose the sign of x, y and z, so corner 5 is (+x, -y, +z) and the loop
    // below joins it to corners 4 and 1.
    for (int i = 0; i < 8; ++i)
        corners[i] = Vector3{i & 1 ? h.x : -h.x, i & 2 ? h.y : -h.y, i & 4 ? h.z : -h.z} * m;
    for (int i = 1; i < 8; ++i) // each edge once: from a corner to the one with one bit fewer
        for (int bit = 1; bit <= 4; bit <<= 1)
            if (i & bit)
                lines.add_line(corners[i], corners[i - bit], color);
}

// The height is the distance between the centres of the two half spheres, not the full length:
// height 0.6 and radius 0.1 draw a capsule 80 cm long.
void draw_capsule(float radius, float height, const Matrix4 &m, uint32_t color, LineObject3D &lines)
{
    float h = height * M_TO_CM;
    float r = radius * M_TO_CM;
    Vector3 a = Vector3{0, h / 2, 0} * m; // the layer's capsules run along their local y
    Vector3 b = Vector3{0, -h / 2, 0} * m;
    // Each half sphere is given the direction from its own centre towards the other end, hence the
    // changed sign for b.
    Vector3 u = (b - a).normalized();
    lines.add_half_sphere(a, r, u, color, SEGMENTS, CIRCLES_PER_HALF_AXIS);
    lines.add_half_sphere(b, r, u * -1.0f, color, SEGMENTS, CIRCLES_PER_HALF_AXIS);
    lines.add_cylinder(a, b, r, color, SEGMENTS, CYLINDER_CIRCLES, CYLINDER_SIDE_LINES);
}

void warn_unknown(int type)
{
    WRN << "[ShapeBuilder] Doesn't know how to draw collision shape for type " << type << std::endl;
}

// Any width other than 16 is read as 32 bits, so the width and the stride must have been checked
// before the call.
uint32_t index_at(const MeshLayout &mesh, uint32_t triangle, int corner)
{
    const char *at = static_cast<const char *>(mesh.triangles) + size_t(triangle) * mesh.triangle_stride;
    if (mesh.index_bits == 16) {
        uint16_t index;
        std::memcpy(&index, at + corner * 2, 2); // copied: the layer's index block need not be aligned
        return index;
    }
    uint32_t index;
    std::memcpy(&index, at + corner * 4, 4);
    return index;
}

// The index is not checked here; the caller keeps it below vertex_count. Vertices are scaled
// before the matrix is applied, since scaling afterwards would enlarge the translation too.
Vector3 vertex_at(const MeshLayout &mesh, uint32_t index, const Matrix4 &m)
{
    Vector3 v;
    std::memcpy(&v, static_cast<const char *>(mesh.vertices) + size_t(index) * mesh.vertex_stride, sizeof(v));
    return (v * M_TO_CM) * m;
}

} // namespace

void draw_shape_desc(const px::ShapeDesc &desc, const Matrix4 &matrix, uint32_t color, LineObject3D &lines)
{
    // Vectors are rows, so the left factor acts first: a local offset of 10 cm along x under a
    // quarter turn about z moves the shape 10 cm along y. The offset is not stretched by the
    // matrix's scale.
    Matrix4 m = to_matrix4(desc.local_pose) * orthonormal(matrix);
    switch (desc.type()) {
    case px::SHAPE_SPHERE:
        lines.add_sphere(m.translation(), static_cast<const px::SphereShapeDesc &>(desc).radius * M_TO_CM,
                         color, SEGMENTS, CIRCLES_PER_HALF_AXIS);
        break;
    case px::SHAPE_BOX:
        draw_box(static_cast<const px::BoxShapeDesc &>(desc).dimensions, m, color, lines);
        break;
    case px::SHAPE_CAPSULE: {
        const auto &capsule = static_cast<const px::CapsuleShapeDesc &>(desc);
        draw_capsule(capsule.radius, capsule.height, m, color, lines);
        break;
    }
    case px::SHAPE_CONVEX:
        // A description with no mesh set draws nothing and gives no warning.
        if (const px::ConvexMesh *mesh = static_cast<const px::ConvexShapeDesc &>(desc).mesh)
            draw_mesh(*mesh, m, color, lines);
        break;
    case px::SHAPE_MESH:
        if (const px::TriangleMesh *mesh = static_cast<const px::TriangleMeshShapeDesc &>(desc).mesh)
            draw_mesh(*mesh, m, color, lines);
        break;
    default: // wheels among them: a description of one is not drawn
        warn_unknown(desc.type());
    }
}

void draw_actor_shapes(const px::Actor &actor, const Matrix4 &matrix, uint32_t color, LineObject3D &lines)
{
    // Passing a matrix makes draw_shape use the local poses, so the actor's own pose has no
    // influence here.
    for (uint32_t i = 0; i < actor.shape_count(); ++i)
        draw_shape(*actor.shape(i), &matrix, color, lines);
}

void draw_shape(const px::Shape &shape, const Matrix4 *matrix, uint32_t color, LineObject3D &lines)
{
    Matrix4 m = matrix ? to_matrix4(shape.local_pose()) * orthonormal(*matrix) : to_matrix4(shape.global_pose());
    switch (shape.type()) {
    case px::SHAPE_SPHERE:
        lines.add_sphere(m.translation(), shape.radius() * M_TO_CM, color, SEGMENTS, CIRCLES_PER_HALF_AXIS);
        break;
    case px::SHAPE_BOX:
        draw_box(shape.dimensions(), m, color, lines);
        break;
    case px::SHAPE_CAPSULE:
        draw_capsule(shape.radius(), shape.height(), m, color, lines);
        break;
    case px::SHAPE_WHEEL: // in the plane normal to the axle
        // Row 0 is the shape's local x axis after placement, which serves as the axle.
        lines.add_circle(m.translation(), shape.radius() * M_TO_CM, SEGMENTS, color, m.row(0));
        break;
    case px::SHAPE_CONVEX:
        if (const px::ConvexMesh *mesh = shape.convex_mesh())
            draw_mesh(*mesh, m, color, lines);
        break;
    case px::SHAPE_MESH:
        if (const px::TriangleMesh *mesh = shape.triangle_mesh())
            draw_mesh(*mesh, m, color, lines);
        break;
    default:
        warn_unknown(shape.type());
    }
}

MeshLayout mesh_layout(const px::Mesh &mesh)
{
    // Filled by position, so the order must follow the members of MeshLayout. Only the pointers
    // are taken over, and the mesh has to outlive the layout.
    return {mesh.vertex_base(),   mesh.vertex_count(),    mesh.vertex_stride(), mesh.triangle_base(),
            mesh.triangle_count(), mesh.triangle_stride(), mesh.index_bits()};
}

void draw_mesh(const px::Mesh &mesh, const Matrix4 &matrix, uint32_t color, LineObject3D &lines)
{
    draw_mesh(mesh_layout(mesh), matrix, color, lines);
}

void draw_mesh(const MeshLayout &mesh, const Matrix4 &matrix, uint32_t color, LineObject3D &lines)
{
    // Required even when vertex_count is 0.
    check(mesh.vertices != nullptr, NO_VERTICES_LINE, NO_VERTICES);
    uint32_t triangle_count = mesh.vertex_count / 3; // the seventh vertex of seven is left out
    // Only tightly packed index triples pass: 6 bytes for 16-bit indices, 12 for 32-bit ones.
    // Without an index block the width and stride are ignored and may stay 0.
    if (mesh.triangles) {
        check(mesh.index_bits == 16 || mesh.index_bits == 32, INDEX_FORMAT_LINE, INDEX_FORMAT);
        check(mesh.index_bits != 16 || mesh.triangle_stride == 2 * 3, SHORT_STRIDE_LINE, SHORT_STRIDE);
        check(mesh.index_bits != 32 || mesh.triangle_stride == 4 * 3, INT_STRIDE_LINE, INT_STRIDE);
        triangle_count = mesh.triangle_count;
    }
    for (uint32_t t = 0; t < triangle_count; ++t) {
        Vector3 corner[3];
        for (int k = 0; k < 3; ++k) {
            uint32_t index = mesh.triangles ? index_at(mesh, t, k) : t * 3 + k;
            if (index >= mesh.vertex_count)
                return; // an index past the vertices: the rest is not drawn
            corner[k] = vertex_at(mesh, index, matrix);
        }
        // Reached only with all three corners read, so a triangle with a bad index adds no line
        // while the earlier ones stay. An edge shared by two triangles is drawn twice.
        lines.add_line(corner[0], corner[1], color);
        lines.add_line(corner[1], corner[2], color);
        lines.add_line(corner[2], corner[0], color);
    }
}

} // namespace vko
