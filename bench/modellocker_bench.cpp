// Locking 200 static models of 300 vertices each (position, normal and
// lightmap coordinates; 100 triangles) into one merged model and filling
// its vertices once into a device's buffer, then unlocking; against a
// plain memcpy of the same vertex and index data into buffers of the same
// size. Both write into buffers made once, as a device keeps its own.

#include "scene/cullingmanager.h"
#include "scene/modellocker.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/material.h"
#include "veskox/utility/debugstream.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Compares merging a set of models through the locker with copying their raw arrays. Each
// benchmark builds its own Scene, in which a Mesh supplies geometry, indices and producers, and a
// Model refers to them through a render atom. The locking loop must unlock before its next pass,
// so that each pass locks the set anew. Both count models as items, so their rates can be set side
// by side.
constexpr uint32_t MODELS = 200, VERTICES = 300, TRIANGLES = 100;
const std::vector<vko::ChannelDescriptor> CHANNELS = {
    {vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT3, vko::SEM_NORMAL}, {vko::CT_FLOAT2, vko::SEM_UV0 + 3}};

struct Mesh {
    Mesh()
    {
        // The channels have to exist before the stream is opened on them. Only positions are
        // written afterwards; normals and lightmap coordinates stay as convert_to leaves them.
        geometry.convert_to(CHANNELS, VERTICES);
        vko::VertexStream stream(geometry);
        const vko::ChannelElements<vko::Vector3> positions(stream.channel(vko::SEM_POSITION));
        // The periods 17, 13 and 7 share no factor and repeat together only after 1,547 vertices,
        // so all 300 positions differ.
        for (uint32_t i = 0; i < VERTICES; ++i)
            positions.set(i, vko::Vector3(float(i % 17), float(i % 13), float(i % 7)));
        topology.primitive_kind = 3;
        // Since 7 and 300 share no factor, the 300 indices name each vertex exactly once in
        // scattered order: i = 42 gives 294 and i = 43 gives 1.
        for (uint32_t i = 0; i < TRIANGLES * 3; ++i)
            topology.indices.push_back(uint16_t((i * 7) % VERTICES));
        // The producers are handed addresses of members of this same object, so a Mesh must not
        // move. Scene therefore holds each one by unique_ptr.
        producer.set_geometry(&geometry);
        producer.set_topology(&topology);
        index_producer.set_topology(&topology);
    }
    vko::Geometry geometry;
    vko::Topology topology;
    vko::PassThroughGP producer;
    vko::TopologyIP index_producer;
};

// The scene: meshes and models placed on a grid, the device and the
// culling manager a scene's locker works with.
struct Scene {
    Scene()
    {
        for (uint32_t m = 0; m < MODELS; ++m) {
            meshes.push_back(std::make_unique<Mesh>());
            auto model = std::make_unique<vko::Model>();
            vko::RenderAtomRecord atom;
            atom.geometry_producers = {&meshes.back()->producer};
            atom.index_producer = &meshes.back()->index_producer;
            atom.primitive_kind = 3;
            atom.primitive_count = TRIANGLES;
            model->assign_materials({atom}, {&material});
            model->bounding_volume = {vko::Vector3(0, 0, 0), vko::Vector3(17, 13, 7), 22, 6};
            // Twenty models to a row, 30 apart, which is more than the box's largest side of 17,
            // so neighbours do not overlap. Model 45 lands in column 5 of row 2, at (150, 60, 0).
            model->set_local_position(vko::Vector3(float(m % 20) * 30, float(m / 20) * 30, 0));
            model->update_animation();
            // The bare pointer is taken before the move below, which leaves the local unique_ptr
            // empty.
            models.push_back(model.get());
            owned.push_back(std::move(model));
        }
    }
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::CullingManager culling;
    vko::Material material;
    // Members are destroyed in reverse order, so the models go before the meshes and the material
    // their atoms point to.
    std::vector<std::unique_ptr<Mesh>> meshes;
    std::vector<std::unique_ptr<vko::Model>> owned;
    std::vector<vko::Model *> models;
};

// The locker's lines would flood the output.
struct QuietInfo {
    // The sink is declared ahead of previous and so already exists when its buffer is installed
    // here. Swapping the two members would use it before its construction.
    QuietInfo() : previous(vko::INF.rdbuf(sink.rdbuf())) {}
    // The old buffer goes back before the sink is destroyed; otherwise the stream would keep a
    // dangling buffer.
    ~QuietInfo() { vko::INF.rdbuf(previous); }
    std::stringstream sink;
    std::streambuf *previous;
};

void BM_LockAndFill(benchmark::State &state)
{
    // Declared first and so destroyed last, which also silences whatever the locker and the scene
    // print while they are torn down.
    QuietInfo quiet;
    Scene scene;
    vko::ModelLocker locker(scene.culling);
    const vko::idstring name("l");
    std::vector<uint8_t> buffer(vko::vertex_size(CHANNELS) * VERTICES * MODELS);
    for (auto _ : state) {
        locker.lock(name, scene.models, false, -1, -1);
        auto &merged = *locker.find(name)->merged_models().front();
        // The buffer has room for 200 × 300 = 60,000 vertices, so the merged count must not exceed
        // that.
        merged.geometry().fill(buffer.data(), 0, merged.geometry().vertex_count);
        benchmark::DoNotOptimize(buffer.data());
        locker.unlock(name);
        // Emptied in each pass, or the captured text would grow with the number of iterations.
        quiet.sink.str("");
    }
    state.SetItemsProcessed(state.iterations() * MODELS);
}
BENCHMARK(BM_LockAndFill)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State &state)
{
    Scene scene;
    // Indices take two bytes each: 100 × 3 × 2 = 600 bytes per mesh.
    const size_t vertex_bytes = vko::vertex_size(CHANNELS) * VERTICES, index_bytes = TRIANGLES * 3 * 2;
    std::vector<uint8_t> vertices(vertex_bytes * MODELS), indices(index_bytes * MODELS);
    for (auto _ : state) {
        for (uint32_t m = 0; m < MODELS; ++m) {
            const vko::Geometry &geometry = scene.meshes[m]->geometry;
            // Each mesh owns one slice of the vertex buffer. Inside it the channels follow one
            // another as whole arrays and are not interleaved, so the offset advances by a full
            // channel at a time.
            size_t at = m * vertex_bytes;
            for (size_t c = 0; c < CHANNELS.size(); ++c) {
                const size_t bytes = vko::channel_type_size(CHANNELS[c].type) * VERTICES;
                std::memcpy(vertices.data() + at, geometry.channel_data(c), bytes);
                at += bytes;
            }
            std::memcpy(indices.data() + m * index_bytes, scene.meshes[m]->topology.indices.data(), index_bytes);
        }
        benchmark::DoNotOptimize(vertices.data());
        benchmark::DoNotOptimize(indices.data());
    }
    state.SetItemsProcessed(state.iterations() * MODELS);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
