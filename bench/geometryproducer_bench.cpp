// The normal-managing and texture-space fills of a 100,352-triangle mesh
// (a wavy 225 x 225 grid of shared vertices, one run each) against a plain
// indexed loop doing the same job into the same interleaved vertices, the
// peer that sets the aim (each checked against ours), and Assimp's
// smooth-normal and tangent-space steps beside them for reference. Assimp
// gets the mesh through its OBJ reader, outside the timing, in the form its
// steps require: three vertices per triangle, which the steps themselves
// find again by position, so it handles six times the vertices and its
// output is not compared. Each timed step first drops what the previous
// round computed, as Assimp skips meshes that have it.

#include "veskox/math/vector2.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/math/vector3.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Vertices are numbered with uint16_t, so SIDE * SIDE must not exceed 65,536. At 225 there are
// 50,625 vertices and 224 * 224 * 2 = 100,352 triangles. Above 256 the casts in grid_indices would
// wrap silently and join the wrong vertices.
constexpr int SIDE = 225; // vertices along each edge

// Our mesh, the plain loop's and Assimp's all take their positions from here, so they describe the
// same surface. With steps of 0.1, x and y run from 0 to 22.4.
vko::Vector3 grid_position(int x, int y)
{
    const float fx = static_cast<float>(x) * 0.1f, fy = static_cast<float>(y) * 0.1f;
    return {fx, fy, std::sin(fx) * std::cos(fy * 1.3f)};
}

// Vertices are numbered row by row, and each cell is split along the diagonal from v to v + SIDE +
// 1. Cell 0 gives the triangles 0, 1, 226 and 0, 226, 225. Both wind the same way, so their face
// normals point to positive z and add up at shared vertices instead of cancelling.
std::vector<uint16_t> grid_indices()
{
    std::vector<uint16_t> indices;
    for (int y = 0; y + 1 < SIDE; ++y) {
        for (int x = 0; x + 1 < SIDE; ++x) {
            const auto v = static_cast<uint16_t>(y * SIDE + x);
            const auto right = static_cast<uint16_t>(v + 1), up = static_cast<uint16_t>(v + SIDE),
                       diagonal = static_cast<uint16_t>(v + SIDE + 1);
            indices.insert(indices.end(), {v, right, diagonal, v, diagonal, up});
        }
    }
    return indices;
}

struct Mesh {
    vko::Geometry geometry;
    vko::Topology topology{3};

    Mesh()
    {
        // The order of the descriptors fixes the channel numbers used below: 0 is the positions, 1
        // the uvs.
        geometry.convert_to({{vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT2, vko::SEM_UV0}}, SIDE * SIDE);
        auto *positions = reinterpret_cast<vko::Vector3 *>(geometry.channel_data(0));
        auto *uvs = reinterpret_cast<vko::Vector2 *>(geometry.channel_data(1));
        for (int y = 0; y < SIDE; ++y) {
            for (int x = 0; x < SIDE; ++x) {
                positions[y * SIDE + x] = grid_position(x, y);
                uvs[y * SIDE + x] = vko::Vector2(static_cast<float>(x) / SIDE, static_cast<float>(y) / SIDE);
            }
        }
        topology.indices = grid_indices();
        // Every vertex its own run: no seams.
        for (int v = 0; v < SIDE * SIDE; ++v)
            topology.run_markers.push_back(static_cast<uint8_t>(v & 1));
    }
};

// Built on the first call, which filled() makes before any timed loop starts. The producers are
// handed pointers into it, so it has to outlive them in use.
Mesh &mesh()
{
    static Mesh m;
    return m;
}

// Geometry and topology go in first, because the declaration depends on them, and its channels and
// count then size the buffer for fill. The result serves both as the buffer of the timed loop and
// as the reference for check_same_vertices.
template <class Producer> std::vector<uint8_t> filled(Producer &producer)
{
    producer.set_geometry(&mesh().geometry);
    producer.set_topology(&mesh().topology);
    std::vector<vko::ChannelDescriptor> channels;
    uint32_t count = 0;
    producer.declaration(channels, count);
    std::vector<uint8_t> buffer(vko::vertex_size(channels) * count);
    producer.fill(buffer.data(), 0, count);
    return buffer;
}

template <class Producer> void fill_mesh(benchmark::State &state, Producer &producer)
{
    // This first fill runs untimed, so the loop measures repeated fills into memory that is
    // already allocated.
    std::vector<uint8_t> buffer = filled(producer);
    for (auto _ : state) {
        producer.fill(buffer.data(), 0, SIDE * SIDE);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mesh().topology.indices.size() / 3));
}

vko::NormalManagingGP &normal_producer()
{
    static vko::NormalManagingGP producer;
    return producer;
}

vko::TextureSpaceGP &texture_space_producer()
{
    static vko::TextureSpaceGP producer;
    // The mesh carries uvs in set 0 only.
    producer.uv_set = 0;
    return producer;
}

void NormalManagingFill(benchmark::State &state) { fill_mesh(state, normal_producer()); }
BENCHMARK(NormalManagingFill)->Unit(benchmark::kMillisecond);

void TextureSpaceFill(benchmark::State &state) { fill_mesh(state, texture_space_producer()); }
BENCHMARK(TextureSpaceFill)->Unit(benchmark::kMillisecond);

// ---- the plain loop: arrays in, interleaved vertices out, as the producers write them

struct V3 {
    float x = 0, y = 0, z = 0;
    V3 operator+(V3 o) const { return {x + o.x, y + o.y, z + o.z}; }
    V3 operator-(V3 o) const { return {x - o.x, y - o.y, z - o.z}; }
    V3 operator*(float s) const { return {x * s, y * s, z * s}; }
    V3 &operator+=(V3 o) { return *this = *this + o; }
};
// The length of the result is twice the triangle's area, so summing these vectors unnormalised
// weights each face by its size.
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Vectors too short to have a reliable direction become zero instead of being divided by almost
// nothing. The grid stays clear of this: even a single flat triangle with sides of 0.1 has a cross
// product 0.01 long.
V3 unit(V3 v)
{
    const float l = std::sqrt(dot(v, v));
    return l < 0.0001f ? V3{} : v * (1.0f / l);
}

// Uses the same formulas and index list as Mesh, since the outputs are later compared float for
// float.
struct PlainMesh {
    std::vector<V3> positions;
    std::vector<float> uvs; // u, v per vertex
    std::vector<uint16_t> indices = grid_indices();
    PlainMesh()
    {
        for (int y = 0; y < SIDE; ++y) {
            for (int x = 0; x < SIDE; ++x) {
                const vko::Vector3 p = grid_position(x, y);
                positions.push_back({p.x, p.y, p.z});
                uvs.insert(uvs.end(), {static_cast<float>(x) / SIDE, static_cast<float>(y) / SIDE});
            }
        }
    }
};

const PlainMesh &plain_mesh()
{
    static const PlainMesh m;
    return m;
}

// Copies 12 bytes, so V3 must stay three packed floats; the vertex offsets below rely on it.
void put(uint8_t *at, V3 v) { std::memcpy(at, &v, sizeof v); }

// Position, normal, uv per vertex.
void plain_normals(const PlainMesh &m, std::vector<V3> &normals, std::vector<uint8_t> &out)
{
    // The sums are kept between iterations to avoid timing an allocation, so they must be cleared
    // before each pass.
    std::fill(normals.begin(), normals.end(), V3{});
    for (size_t t = 0; t < m.indices.size(); t += 3) {
        const uint16_t a = m.indices[t], b = m.indices[t + 1], c = m.indices[t + 2];
        const V3 face = cross(m.positions[b] - m.positions[a], m.positions[c] - m.positions[a]);
        normals[a] += face;
        normals[b] += face;
        normals[c] += face;
    }
    for (size_t v = 0; v < normals.size(); ++v) {
        // 32 bytes per vertex: 12 for the position, 12 for the normal, 8 for the uv.
        uint8_t *vertex = &out[v * 32];
        put(vertex, m.positions[v]);
        put(vertex + 12, unit(normals[v]));
        std::memcpy(vertex + 24, &m.uvs[2 * v], 8);
    }
}

// Position, uv, binormal, tangent, normal per vertex.
void plain_texture_space(const PlainMesh &m, std::vector<V3> (&sums)[3], std::vector<uint8_t> &out)
{
    // The three sums are, in order, face normals, tangents and binormals.
    for (auto &s : sums)
        std::fill(s.begin(), s.end(), V3{});
    for (size_t t = 0; t < m.indices.size(); t += 3) {
        const uint16_t a = m.indices[t], b = m.indices[t + 1], c = m.indices[t + 2];
        const V3 e1 = m.positions[b] - m.positions[a], e2 = m.positions[c] - m.positions[a];
        const float du1 = m.uvs[2 * b] - m.uvs[2 * a], dv1 = m.uvs[2 * b + 1] - m.uvs[2 * a + 1];
        const float du2 = m.uvs[2 * c] - m.uvs[2 * a], dv2 = m.uvs[2 * c + 1] - m.uvs[2 * a + 1];
        // Inverse of the determinant of the uv edges. For the first triangle of a cell, du1, du2
        // and dv2 are 1/225 and dv1 is 0, so r is 50,625. The tangent is then e1 * 225 and the
        // binormal (e2 - e1) * 225: the change in position per unit of u and of v.
        const float r = 1.0f / (du1 * dv2 - du2 * dv1); // the grid maps every triangle with area
        const V3 tangent = (e1 * dv2 - e2 * dv1) * r, binormal = (e2 * du1 - e1 * du2) * r, face = cross(e1, e2);
        for (uint16_t v : {a, b, c}) {
            sums[0][v] += face;
            sums[1][v] += tangent;
            sums[2][v] += binormal;
        }
    }
    for (size_t v = 0; v < m.positions.size(); ++v) {
        const V3 tangent = unit(sums[1][v]), binormal = unit(sums[2][v]);
        // The cross product makes the normal perpendicular to both other axes but leaves its sign
        // open, so the summed face normals decide it. On a level stretch the tangent is +x and the
        // binormal +y, which gives -z; the faces point to +z, so the normal is flipped.
        V3 normal = unit(cross(binormal, tangent));
        if (dot(normal, sums[0][v]) < 0.0f)
            normal = normal * -1.0f;
        // 56 bytes per vertex: 12 for the position, 8 for the uv, then three vectors of 12.
        uint8_t *vertex = &out[v * 56];
        put(vertex, m.positions[v]);
        std::memcpy(vertex + 12, &m.uvs[2 * v], 8);
        put(vertex + 20, binormal);
        put(vertex + 32, tangent);
        put(vertex + 44, normal);
    }
}

// The plain loop wrote what the producer writes, float for float within rounding.
void check_same_vertices(const std::vector<uint8_t> &plain, const std::vector<uint8_t> &ours)
{
    // Must come before the loop, which indexes both buffers by the size of the first.
    if (plain.size() != ours.size())
        throw std::runtime_error("the plain loop's vertices differ in size from the producer's");
    // Both layouts consist of 4-byte floats alone, so the buffers can be compared without knowing
    // the channels. The tolerance is absolute, and a mismatch throws, which nothing here catches.
    for (size_t i = 0; i + 4 <= plain.size(); i += 4) {
        float a, b;
        std::memcpy(&a, &plain[i], 4);
        std::memcpy(&b, &ours[i], 4);
        if (std::fabs(a - b) > 1e-4f)
            throw std::runtime_error("the plain loop's vertices differ from the producer's at byte " + std::to_string(i));
    }
}

void PlainLoopNormals(benchmark::State &state)
{
    const PlainMesh &m = plain_mesh();
    std::vector<V3> normals(m.positions.size());
    std::vector<uint8_t> out(m.positions.size() * 32);
    for (auto _ : state) {
        plain_normals(m, normals, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Compares the output of the last iteration, after the loop so that the check is not timed.
    check_same_vertices(out, filled(normal_producer()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.indices.size() / 3));
}
BENCHMARK(PlainLoopNormals)->Unit(benchmark::kMillisecond);

void PlainLoopTextureSpace(benchmark::State &state)
{
    const PlainMesh &m = plain_mesh();
    // One set of sums per axis, sized here because plain_texture_space only clears them.
    std::vector<V3> sums[3];
    for (auto &s : sums)
        s.resize(m.positions.size());
    std::vector<uint8_t> out(m.positions.size() * 56);
    for (auto _ : state) {
        plain_texture_space(m, sums, out);
        benchmark::DoNotOptimize(out.data());
    }
    check_same_vertices(out, filled(texture_space_producer()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.indices.size() / 3));
}
BENCHMARK(PlainLoopTextureSpace)->Unit(benchmark::kMillisecond);

// The same grid as OBJ text, read once.
struct AssimpMesh {
    // The importer owns the scene that mesh points into, so the two must live together.
    Assimp::Importer importer;
    aiMesh *mesh = nullptr;

    AssimpMesh()
    {
        std::ostringstream obj;
        for (int y = 0; y < SIDE; ++y) {
            for (int x = 0; x < SIDE; ++x) {
                const vko::Vector3 p = grid_position(x, y);
                // The position and uv of a vertex are written as a pair, so both get the same
                // number in the face lines. The stream prints six significant digits, so
                // coordinates may be slightly rounded.
                obj << "v " << p.x << ' ' << p.y << ' ' << p.z << "\nvt " << static_cast<float>(x) / SIDE << ' '
                    << static_cast<float>(y) / SIDE << '\n';
            }
        }
        const std::vector<uint16_t> indices = grid_indices();
        for (size_t i = 0; i < indices.size(); i += 3) {
            obj << 'f';
            // OBJ numbers start at 1, so the first triangle, 0, 1, 226, becomes "f 1/1 2/2
            // 227/227".
            for (size_t k = 0; k < 3; ++k)
                obj << ' ' << indices[i + k] + 1 << '/' << indices[i + k] + 1;
            obj << '\n';
        }
        const std::string text = obj.str();
        // Zero flags leave every post-processing step to the benchmarks. The "obj" hint picks the
        // reader, as text in memory has no file extension to go by.
        const aiScene *scene =
            importer.ReadFileFromMemory(text.data(), text.size(), 0, "obj");
        // The benchmarks work on the first mesh alone, so a grid split over several would be timed
        // only in part.
        if (!scene || scene->mNumMeshes != 1)
            throw std::runtime_error(std::string("Assimp did not read the grid: ") + importer.GetErrorString());
        mesh = scene->mMeshes[0];
    }
};

AssimpMesh &assimp_mesh()
{
    static AssimpMesh m;
    return m;
}

// Takes the pointer by reference so that the mesh's own member becomes null. Assimp then sees the
// array as absent, and the mesh does not free it a second time.
void drop(aiVector3D *&array)
{
    delete[] array;
    array = nullptr;
}

void AssimpSmoothNormals(benchmark::State &state)
{
    AssimpMesh &m = assimp_mesh();
    for (auto _ : state) {
        drop(m.mesh->mNormals);
        if (!m.importer.ApplyPostProcessing(aiProcess_GenSmoothNormals))
            return state.SkipWithError(m.importer.GetErrorString());
        benchmark::DoNotOptimize(m.mesh->mNormals);
    }
    state.SetItemsProcessed(state.iterations() * m.mesh->mNumFaces);
    // Reports the unshared vertices Assimp works on: three for each of 100,352 triangles, 301,056
    // in all.
    state.counters["vertices"] = m.mesh->mNumVertices;
}
BENCHMARK(AssimpSmoothNormals)->Unit(benchmark::kMillisecond);

void AssimpTangentSpace(benchmark::State &state)
{
    AssimpMesh &m = assimp_mesh();
    // Tangents are computed from normals. They may be left over from AssimpSmoothNormals, which
    // shares this mesh, but not when this benchmark is run alone.
    if (!m.mesh->mNormals)
        m.importer.ApplyPostProcessing(aiProcess_GenSmoothNormals);
    for (auto _ : state) {
        // Both arrays have to go: the step allocates the two together, so a bitangent array left
        // in place would leak.
        drop(m.mesh->mTangents);
        drop(m.mesh->mBitangents);
        if (!m.importer.ApplyPostProcessing(aiProcess_CalcTangentSpace))
            return state.SkipWithError(m.importer.GetErrorString());
        benchmark::DoNotOptimize(m.mesh->mTangents);
    }
    state.SetItemsProcessed(state.iterations() * m.mesh->mNumFaces);
    state.counters["vertices"] = m.mesh->mNumVertices;
}
BENCHMARK(AssimpTangentSpace)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
