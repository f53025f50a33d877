// The per-frame rebuild of a model instance group: 2,000 instance matrices
// over a box of 24 vertices (positions and normals) and 36 indices, which
// the group caps to 1,820 instances, written as transformed copies. The
// yardstick is the same transforms batched with Eigen: one 4x4 by 4x24
// product per instance for the positions and a 3x3 by 3x24 one for the
// normals, into the same interleaved layout.

#include "tests/support/loadedobjects.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/modelinstancegroup.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;

// Times filling an interleaved vertex buffer with transformed copies of one small mesh, through
// the engine's instance group and through plain Eigen products. The engine side builds an object
// file in memory, loads it into a database, takes the model from there and gives the group a list
// of matrices. The Eigen side writes out the same vertices again and takes its matrices from the
// same function, so a change to the box data has to be made in both places. Setup stays outside
// the timed loops, and both sides count instances as items.
constexpr int VERTICES = 24;
constexpr int INSTANCES = 2000;

// The enum ids tie the records together: the group names the material, the producers name the mesh
// and triangles, and the model names the producers and the group. Each record follows the ones it
// refers to.
std::string box_file()
{
    enum : uint32_t { STEEL = 1, GROUP, MESH, TRIANGLES, PRODUCER, INDICES, BOX };
    RecordBody vertices;
    vertices.u32(VERTICES).u32(2).u32(vko::CT_FLOAT3).u32(vko::SEM_POSITION).u32(vko::CT_FLOAT3).u32(vko::SEM_NORMAL);
    // The low three bits of i pick a corner of the unit cube, so the eight corners repeat three
    // times: i = 5 and i = 13 both give (1, 0, 1).
    for (int i = 0; i < VERTICES; ++i)
        vertices.f32(static_cast<float>(i % 2)).f32(static_cast<float>(i / 2 % 2)).f32(static_cast<float>(i / 4 % 2));
    for (int i = 0; i < VERTICES; ++i)
        vertices.f32(0).f32(0).f32(1);
    RecordBody triangles;
    std::string indices;
    for (uint16_t k = 0; k < 36; ++k) {
        // 5 and 24 share no factor, so the first 24 indices reach every vertex once and the last
        // 12 repeat the first 12; k = 5 gives 25 % 24 = 1.
        const uint16_t index = static_cast<uint16_t>(k * 5 % VERTICES);
        indices.append(reinterpret_cast<const char *>(&index), 2);
    }
    triangles.u32(3).u32(36).bytes(indices).u32(0);
    ModelFields fields{.geometry_producer = PRODUCER, .index_producer = INDICES,
                       .atoms = {{1, 0, 12, 0, VERTICES, 0}}, .material_group = GROUP};
    return object_file({
        {vko::Material::TYPE_ID, STEEL, material_record("steel")},
        {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL})},
        {vko::Geometry::TYPE_ID, MESH, vertices.text("mesh").str()},
        {vko::Topology::TYPE_ID, TRIANGLES, triangles.text("triangles").str()},
        {vko::PassThroughGP::TYPE_ID, PRODUCER, RecordBody().u32(MESH).u32(TRIANGLES).str()},
        {vko::TopologyIP::TYPE_ID, INDICES, RecordBody().u32(TRIANGLES).str()},
        {vko::Model::TYPE_ID, BOX, model_record("box", fields)},
    });
}

std::vector<vko::Matrix4> instance_matrices()
{
    std::vector<vko::Matrix4> matrices(INSTANCES);
    for (int k = 0; k < INSTANCES; ++k) {
        const float a = 0.01f * static_cast<float>(k);
        vko::Matrix4 &m = matrices[k];
        // A turn about z by a radians, written for row vectors: k = 100 turns by one radian and
        // moves by (100, 2, 3).
        m.m[0][0] = std::cos(a), m.m[0][1] = std::sin(a);
        m.m[1][0] = -std::sin(a), m.m[1][1] = std::cos(a);
        m.set_translation(vko::Vector3(static_cast<float>(k), 2, 3));
    }
    return matrices;
}

// The engine root, the null device and the box model the group is made of.
struct Scene {
    // Members are built in this order and destroyed in reverse, so the database goes before the
    // device, and the root goes last.
    vko::Vesko root;
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::ObjectDatabase database;
    vko::Model *box = nullptr;

    Scene()
    {
        vko::Archive in = file_archive(box_file(), "box.vesko");
        database.load_content(in);
        box = first_object<vko::Model>(database);
    }
};

void BM_InstanceGroupFill(benchmark::State &state)
{
    // Static because WRN still points at this buffer after the function returns.
    static std::ostringstream quiet; // the cap's warning
    vko::WRN.rdbuf(quiet.rdbuf());
    Scene scene;
    vko::ModelInstanceGroup group(*scene.box, false);
    const std::vector<vko::Matrix4> matrices = instance_matrices();
    group.add_instance_list(&matrices);
    std::vector<vko::ChannelDescriptor> channels;
    uint32_t count = 0;
    group.vertex_producer().declaration(channels, count);
    // Six floats a vertex, three of position and three of normal; 1,820 copies of 24 vertices make
    // 43,680 vertices and 262,080 floats.
    std::vector<float> out(6 * size_t(count));
    for (auto _ : state) {
        group.vertex_producer().fill(out.data(), 0, count);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * group.size());
}

void BM_EigenBatchedTransforms(benchmark::State &state)
{
    // 1,820 x 36 = 65,520 fits in 65,535 and 1,821 x 36 does not, so the division gives the
    // group's cap.
    const int instances = static_cast<int>(65535 / 36);
    Eigen::Matrix<float, 4, VERTICES> positions;
    Eigen::Matrix<float, 3, VERTICES> normals;
    for (int i = 0; i < VERTICES; ++i) {
        // The fourth coordinate of 1 lets the 4x4 product add the translation; normals have none
        // and are only turned.
        positions.col(i) << static_cast<float>(i % 2), static_cast<float>(i / 2 % 2), static_cast<float>(i / 4 % 2), 1;
        normals.col(i) << 0, 0, 1;
    }
    std::vector<Eigen::Matrix4f> transforms;
    for (const vko::Matrix4 &m : instance_matrices()) {
        Eigen::Matrix4f t;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                t(c, r) = m.m[r][c]; // row vectors in the engine, columns here
        transforms.push_back(t);
    }
    std::vector<float> out(6 * size_t(VERTICES) * instances);
    using Interleaved = Eigen::Map<Eigen::Matrix<float, 3, VERTICES>, 0, Eigen::OuterStride<6>>;
    for (auto _ : state) {
        for (int k = 0; k < instances; ++k) {
            float *block = out.data() + 6 * size_t(VERTICES) * k;
            // Both maps step six floats from column to column, so vertex i has its position at
            // block + 6i and its normal three floats later.
            Interleaved moved(block), turned(block + 3);
            moved.noalias() = (transforms[k] * positions).topRows<3>();
            turned.noalias() = transforms[k].topLeftCorner<3, 3>() * normals;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * instances);
}

} // namespace

BENCHMARK(BM_InstanceGroupFill);
BENCHMARK(BM_EigenBatchedTransforms);

BENCHMARK_MAIN();
