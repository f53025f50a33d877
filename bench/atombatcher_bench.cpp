// One frame of the atom batcher: 2,000 instances of one atom, at depths
// that arrive out of order, queued, sorted nearest first, packed into
// batches of 100 with their world matrices, and handed to the null device.
// The yardstick is the sort alone, the least any batcher does with the
// atoms of a frame.

#include "tests/support/loadedobjects.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/atombatcher.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/render/modelinstance.h"
#include "veskox/utility/referencecounted.h"
#include "veskox/vesko.h"
#include "veskox/xml/xmldocument.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::idstring;
using vko::RenderAtomRecord;

constexpr int INSTANCES = 2000;

// One triangle of a steel crate.
std::string crate_file()
{
    enum : uint32_t { STEEL = 1, GROUP, MESH, TRIANGLES, VERTICES, INDICES, CRATE };
    RecordBody vertices;
    vertices.u32(3).u32(1).u32(vko::CT_FLOAT3).u32(vko::SEM_POSITION);
    for (int i = 0; i < 9; ++i)
        vertices.f32(static_cast<float>(i));
    RecordBody triangles;
    const uint16_t indices[] = {0, 1, 2};
    triangles.u32(3).u32(3).bytes(std::string(reinterpret_cast<const char *>(indices), sizeof indices)).u32(0);
    ModelFields fields{.geometry_producer = VERTICES,
                       .index_producer = INDICES,
                       .atoms = {{1, 0, 1, 0, 3, 0}},
                       .material_group = GROUP};
    return object_file({
        {vko::Material::TYPE_ID, STEEL, material_record("steel")},
        {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL})},
        {vko::Geometry::TYPE_ID, MESH, vertices.text("mesh").str()},
        {vko::Topology::TYPE_ID, TRIANGLES, triangles.text("triangles").str()},
        {vko::PassThroughGP::TYPE_ID, VERTICES, RecordBody().u32(MESH).u32(TRIANGLES).str()},
        {vko::TopologyIP::TYPE_ID, INDICES, RecordBody().u32(TRIANGLES).str()},
        {vko::Model::TYPE_ID, CRATE, model_record("crate", fields)},
    });
}

const char *STRUCTS = R"(<instance_structs>
    <instance_struct name="S" instances_per_batch="100">
        <variable type="world_tm"/>
    </instance_struct>
</instance_structs>)";

// The engine root, the null device, the crate and its batcher.
struct Scene {
    vko::Vesko root;
    vko::VirtualFileSystem vfs;
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::atombatcher::AtomBatcherManager manager{""};
    vko::ObjectDatabase database;
    std::unique_ptr<vko::atombatcher::ModelInstance> crate;
    std::vector<RenderAtomRecord> atoms;

    Scene()
    {
        vfs.set_root(new vko::DiskFileSystem(std::string(VKO_TEST_DATA_DIR) + "/rendertemplates/"), true);
        root.render_template_database().load_config(idstring("techniques.xml"), 1);
        vko::XMLDocument structs;
        structs.set_file_name("structs.xml");
        vko::Archive text = file_archive(STRUCTS, "structs.xml");
        structs.parse(text);
        manager.read_structs(structs);
        vko::Archive in = file_archive(crate_file(), "crate.vesko");
        database.load_content(in);
        first_object<vko::Material>(database)->set_render_template_name(idstring("VertexColor"));
        crate = std::make_unique<vko::atombatcher::ModelInstance>(*first_object<vko::Model>(database), idstring("S"),
                                                                  idstring(""));
        crate->resolve_render_templates();
        crate->build_technique_atoms();
        const size_t shaded =
            static_cast<size_t>(root.render_template_database().technique_index(idstring("default")));
        atoms.assign(INSTANCES, crate->technique_atoms()[shaded][0]);
        for (int k = 0; k < INSTANCES; ++k)
            atoms[size_t(k)].view_depth = static_cast<float>(k * 7919 % INSTANCES);
    }
    ~Scene() { vko::DeferredRelease::flush(); }

    vko::atombatcher::AtomBatcher &batcher()
    {
        const size_t shaded =
            static_cast<size_t>(root.render_template_database().technique_index(idstring("default")));
        return *crate->batchers()[shaded][0];
    }
};

void BM_AtomBatcherFrame(benchmark::State &state)
{
    Scene scene;
    vko::atombatcher::AtomBatcher &batcher = scene.batcher();
    for (auto _ : state) {
        for (RenderAtomRecord &atom : scene.atoms)
            batcher.queue(&atom, 0);
        scene.manager.render(&scene.device);
    }
    state.SetItemsProcessed(state.iterations() * INSTANCES);
}

void BM_SortOfTheFrame(benchmark::State &state)
{
    Scene scene;
    std::vector<RenderAtomRecord *> queued;
    for (auto _ : state) {
        for (RenderAtomRecord &atom : scene.atoms)
            queued.push_back(&atom);
        std::sort(queued.begin(), queued.end(), [](const RenderAtomRecord *a, const RenderAtomRecord *b) {
            return a->view_depth != b->view_depth ? a->view_depth < b->view_depth : a < b;
        });
        benchmark::DoNotOptimize(queued.data());
        queued.clear();
    }
    state.SetItemsProcessed(state.iterations() * INSTANCES);
}

} // namespace

BENCHMARK(BM_AtomBatcherFrame);
BENCHMARK(BM_SortOfTheFrame);

BENCHMARK_MAIN();
