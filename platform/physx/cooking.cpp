#include "platform/physx/cooking.h"

#include <LinearMath/btConvexHullComputer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// The cooked format, little-endian:
//   dword  magic ("VKCX" convex, "VKTM" triangle mesh, "VKCL" cloth mesh, as bytes)
//   dword  version
//   dword  payload size in bytes
//   payload: dword flags, dword vertex count, dword triangle count,
//            dword polygon count (0 for triangle meshes),
//            vertex count x 3 floats, triangle count x 3 dword indices.
// A reader believes nothing of it before checking it against the payload.

namespace vko::px {

namespace {

constexpr uint32_t FORMAT_VERSION = 1;
constexpr uint32_t CONVEX_MAGIC = 0x5843'4b56;   // "VKCX"
constexpr uint32_t TRIANGLE_MAGIC = 0x4d54'4b56; // "VKTM"
constexpr uint32_t CLOTH_MAGIC = 0x4c43'4b56;    // "VKCL"
constexpr uint32_t PAYLOAD_HEAD = 16;
constexpr uint32_t MAX_PAYLOAD = 1u << 30;
constexpr size_t READ_CHUNK = 64 * 1024; // a lying size costs no more memory than the data behind it

struct Cooked {
    uint32_t flags = 0;
    uint32_t polygon_count = 0;
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
};

void store(Stream &out, uint32_t magic, const Cooked &mesh) {
    uint32_t vertex_count = uint32_t(mesh.vertices.size() / 3);
    uint32_t triangle_count = uint32_t(mesh.indices.size() / 3);
    out.store_dword(magic).store_dword(FORMAT_VERSION);
    out.store_dword(PAYLOAD_HEAD + 12 * vertex_count + 12 * triangle_count);
    out.store_dword(mesh.flags).store_dword(vertex_count).store_dword(triangle_count).store_dword(mesh.polygon_count);
    for (float f : mesh.vertices)
        out.store_float(f);
    for (uint32_t i : mesh.indices)
        out.store_dword(i);
}

bool read_points(const void *points, uint32_t count, uint32_t stride, std::vector<float> &into) {
    if (!points || count == 0 || stride < 3 * sizeof(float))
        return false;
    into.resize(size_t(count) * 3);
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(&into[size_t(i) * 3], static_cast<const char *>(points) + size_t(i) * stride, 3 * sizeof(float));
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(into[size_t(i) * 3 + k]))
                return false;
    }
    return true;
}

uint32_t read_index(const char *at, bool sixteen) {
    if (sixteen) {
        uint16_t v;
        std::memcpy(&v, at, 2); // the stride may leave indices unaligned
        return v;
    }
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

bool read_triangles(const void *triangles, uint32_t count, uint32_t stride, bool sixteen, uint32_t point_count,
                    std::vector<uint32_t> &into) {
    if (!triangles || count == 0 || stride < 3 * (sixteen ? 2u : 4u))
        return false;
    into.resize(size_t(count) * 3);
    for (uint32_t t = 0; t < count; ++t) {
        const char *at = static_cast<const char *>(triangles) + size_t(t) * stride;
        for (int k = 0; k < 3; ++k) {
            uint32_t index = read_index(at + k * (sixteen ? 2 : 4), sixteen);
            // an index past the points would read outside them later
            if (index >= point_count)
                return false;
            into[size_t(t) * 3 + k] = index;
        }
    }
    return true;
}

// Bullet's hull computer works on quantised coordinates; each hull vertex
// takes back the exact input point it came from.
uint32_t nearest_point(const std::vector<float> &points, const btVector3 &v) {
    uint32_t best = 0;
    btScalar best_d = BT_LARGE_FLOAT;
    for (size_t i = 0; i < points.size() / 3; ++i) {
        btScalar d = (btVector3(points[i * 3], points[i * 3 + 1], points[i * 3 + 2]) - v).length2();
        if (d < best_d) {
            best_d = d;
            best = uint32_t(i);
        }
    }
    return best;
}

void orient_outwards(Cooked &mesh, bool flip) {
    auto vertex = [&](uint32_t i) { return btVector3(mesh.vertices[i * 3], mesh.vertices[i * 3 + 1], mesh.vertices[i * 3 + 2]); };
    btVector3 centre(0, 0, 0);
    uint32_t count = uint32_t(mesh.vertices.size() / 3);
    for (uint32_t i = 0; i < count; ++i)
        centre += vertex(i);
    centre /= btScalar(count);
    for (size_t t = 0; t < mesh.indices.size(); t += 3) {
        btVector3 a = vertex(mesh.indices[t]), b = vertex(mesh.indices[t + 1]), c = vertex(mesh.indices[t + 2]);
        // a hull holds its centre: an outward face looks away from it
        bool outwards = (b - a).cross(c - a).dot((a + b + c) / 3 - centre) >= 0;
        if (outwards == flip)
            std::swap(mesh.indices[t + 1], mesh.indices[t + 2]);
    }
}

bool read_payload(Stream &in, uint32_t magic, Cooked &mesh) {
    if (in.read_dword() != magic || in.read_dword() != FORMAT_VERSION)
        return false;
    uint32_t size = in.read_dword();
    if (size < PAYLOAD_HEAD || size > MAX_PAYLOAD || size % 4 != 0) // the payload is whole dwords
        return false;
    std::vector<char> payload;
    while (payload.size() < size) {
        size_t at = payload.size();
        payload.resize(std::min<size_t>(size, at + READ_CHUNK));
        in.read_buffer(payload.data() + at, payload.size() - at);
    }
    uint32_t head[4];
    std::memcpy(head, payload.data(), sizeof(head));
    uint32_t vertex_count = head[1], triangle_count = head[2];
    // in 64 bits: counts near 2^32 would wrap to a matching size
    if (uint64_t(PAYLOAD_HEAD) + 12 * uint64_t(vertex_count) + 12 * uint64_t(triangle_count) != size)
        return false;
    if (vertex_count == 0 || triangle_count == 0)
        return false;
    mesh.flags = head[0];
    mesh.polygon_count = head[3];
    mesh.vertices.resize(size_t(vertex_count) * 3);
    mesh.indices.resize(size_t(triangle_count) * 3);
    std::memcpy(mesh.vertices.data(), payload.data() + PAYLOAD_HEAD, mesh.vertices.size() * sizeof(float));
    std::memcpy(mesh.indices.data(), payload.data() + PAYLOAD_HEAD + mesh.vertices.size() * sizeof(float),
                mesh.indices.size() * sizeof(uint32_t));
    for (float f : mesh.vertices)
        if (!std::isfinite(f))
            return false;
    for (uint32_t i : mesh.indices)
        if (i >= vertex_count)
            return false;
    return true;
}

// Triangle and cloth meshes are made alike from their payload.
template <class Kind> Kind *create_sheet(Stream &in, uint32_t magic) {
    Cooked mesh;
    if (!read_payload(in, magic, mesh))
        return nullptr;
    return Kind::create(mesh.vertices.data(), uint32_t(mesh.vertices.size() / 3), mesh.indices.data(),
                        uint32_t(mesh.indices.size() / 3), mesh.flags);
}

} // namespace

bool cook_convex_mesh(const ConvexMeshDesc &desc, Stream &out) {
    std::vector<float> points;
    if (!read_points(desc.points, desc.point_count, desc.point_stride, points))
        return false;
    // A given hull is its own hull: the faces are always computed from the points.
    btConvexHullComputer hull;
    hull.compute(points.data(), 3 * sizeof(float), int(desc.point_count), 0, 0);
    int face_count = hull.faces.size();
    if (hull.vertices.size() < 4 || face_count < 4)
        return false; // flat or degenerate: no volume to collide with
    Cooked mesh;
    // computing the hull is how it was cooked, not what came out
    mesh.flags = desc.flags & (CONVEX_FLIP_NORMALS | CONVEX_16_BIT_INDICES);
    mesh.polygon_count = uint32_t(face_count);
    for (int i = 0; i < hull.vertices.size(); ++i) {
        uint32_t p = nearest_point(points, hull.vertices[i]);
        mesh.vertices.insert(mesh.vertices.end(), &points[size_t(p) * 3], &points[size_t(p) * 3] + 3);
    }
    for (int f = 0; f < face_count; ++f) {
        const btConvexHullComputer::Edge *first = &hull.edges[hull.faces[f]];
        int apex = first->getSourceVertex();
        for (const auto *e = first->getNextEdgeOfFace(); e->getTargetVertex() != apex; e = e->getNextEdgeOfFace())
            mesh.indices.insert(mesh.indices.end(), {uint32_t(apex), uint32_t(e->getSourceVertex()), uint32_t(e->getTargetVertex())});
    }
    orient_outwards(mesh, desc.flags & CONVEX_FLIP_NORMALS);
    store(out, CONVEX_MAGIC, mesh);
    return true;
}

bool cook_triangle_mesh(const TriangleMeshDesc &desc, Stream &out) {
    Cooked mesh;
    if (!read_points(desc.points, desc.point_count, desc.point_stride, mesh.vertices) ||
        !read_triangles(desc.triangles, desc.triangle_count, desc.triangle_stride, desc.flags & MESH_16_BIT_INDICES,
                        desc.point_count, mesh.indices))
        return false;
    mesh.flags = desc.flags;
    if (desc.flags & MESH_FLIP_NORMALS)
        for (size_t t = 0; t < mesh.indices.size(); t += 3)
            std::swap(mesh.indices[t + 1], mesh.indices[t + 2]);
    store(out, TRIANGLE_MAGIC, mesh);
    return true;
}

bool cook_cloth_mesh(const ClothMeshDesc &desc, Stream &out) {
    Cooked mesh;
    if (!read_points(desc.points, desc.point_count, desc.point_stride, mesh.vertices) ||
        !read_triangles(desc.triangles, desc.triangle_count, desc.triangle_stride,
                        desc.flags & CLOTH_MESH_16_BIT_INDICES, desc.point_count, mesh.indices))
        return false;
    mesh.flags = desc.flags;
    store(out, CLOTH_MAGIC, mesh);
    return true;
}

ConvexMesh *create_convex_mesh(Stream &in) {
    Cooked mesh;
    if (!read_payload(in, CONVEX_MAGIC, mesh) || mesh.vertices.size() / 3 < 4)
        return nullptr;
    return ConvexMesh::create(mesh.vertices.data(), uint32_t(mesh.vertices.size() / 3), mesh.indices.data(),
                              uint32_t(mesh.indices.size() / 3), mesh.polygon_count, mesh.flags);
}

TriangleMesh *create_triangle_mesh(Stream &in) { return create_sheet<TriangleMesh>(in, TRIANGLE_MAGIC); }

ClothMesh *create_cloth_mesh(Stream &in) { return create_sheet<ClothMesh>(in, CLOTH_MAGIC); }

} // namespace vko::px
