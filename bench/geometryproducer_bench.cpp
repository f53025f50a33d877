// The normal-managing and texture-space fills of a 100,352-triangle mesh
// (a wavy 225 x 225 grid of shared vertices, one run each) against Assimp's
// smooth-normal and tangent-space steps on the same mesh. Assimp gets the
// mesh through its OBJ reader, outside the timing, in the form its steps
// require: three vertices per triangle, which the steps themselves find
// again by position. Each timed step first drops what the previous round
// computed, as Assimp skips meshes that have it.

#include "veskox/math/vector2.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/math/vector3.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int SIDE = 225; // vertices along each edge

vko::Vector3 grid_position(int x, int y)
{
    const float fx = static_cast<float>(x) * 0.1f, fy = static_cast<float>(y) * 0.1f;
    return {fx, fy, std::sin(fx) * std::cos(fy * 1.3f)};
}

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

Mesh &mesh()
{
    static Mesh m;
    return m;
}

template <class Producer> void fill_mesh(benchmark::State &state, Producer &producer)
{
    producer.set_geometry(&mesh().geometry);
    producer.set_topology(&mesh().topology);
    std::vector<vko::ChannelDescriptor> channels;
    uint32_t count = 0;
    producer.declaration(channels, count);
    std::vector<uint8_t> buffer(vko::vertex_size(channels) * count);
    for (auto _ : state) {
        producer.fill(buffer.data(), 0, count);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mesh().topology.indices.size() / 3));
}

void NormalManagingFill(benchmark::State &state)
{
    vko::NormalManagingGP producer;
    fill_mesh(state, producer);
}
BENCHMARK(NormalManagingFill)->Unit(benchmark::kMillisecond);

void TextureSpaceFill(benchmark::State &state)
{
    vko::TextureSpaceGP producer;
    producer.uv_set = 0;
    fill_mesh(state, producer);
}
BENCHMARK(TextureSpaceFill)->Unit(benchmark::kMillisecond);

// The same grid as OBJ text, read once.
struct AssimpMesh {
    Assimp::Importer importer;
    aiMesh *mesh = nullptr;

    AssimpMesh()
    {
        std::ostringstream obj;
        for (int y = 0; y < SIDE; ++y) {
            for (int x = 0; x < SIDE; ++x) {
                const vko::Vector3 p = grid_position(x, y);
                obj << "v " << p.x << ' ' << p.y << ' ' << p.z << "\nvt " << static_cast<float>(x) / SIDE << ' '
                    << static_cast<float>(y) / SIDE << '\n';
            }
        }
        const std::vector<uint16_t> indices = grid_indices();
        for (size_t i = 0; i < indices.size(); i += 3) {
            obj << 'f';
            for (size_t k = 0; k < 3; ++k)
                obj << ' ' << indices[i + k] + 1 << '/' << indices[i + k] + 1;
            obj << '\n';
        }
        const std::string text = obj.str();
        const aiScene *scene =
            importer.ReadFileFromMemory(text.data(), text.size(), 0, "obj");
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
    state.counters["vertices"] = m.mesh->mNumVertices;
}
BENCHMARK(AssimpSmoothNormals)->Unit(benchmark::kMillisecond);

void AssimpTangentSpace(benchmark::State &state)
{
    AssimpMesh &m = assimp_mesh();
    if (!m.mesh->mNormals)
        m.importer.ApplyPostProcessing(aiProcess_GenSmoothNormals);
    for (auto _ : state) {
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
