// One frame of the atom batcher: 2,000 instances of one atom, at depths
// that arrive out of order, queued, sorted nearest first, packed into
// batches of 100 with their world matrices, and handed to the null device.
// The yardstick is the sort alone, the least any batcher does with the
// atoms of a frame.

#include "tests/support/loadedobjects.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/modelfile.h"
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

// With 100 instances to a batch, a frame comes to 20 full batches.
constexpr int INSTANCES = 2000;

// The name S is the one the crate is built with below, and the only data each instance carries is
// its world matrix.
const char *STRUCTS = R"(<instance_structs>
    <instance_struct name="S" instances_per_batch="100">
        <variable type="world_tm"/>
    </instance_struct>
</instance_structs>)";

// The engine root, the null device, the crate and its batcher.
struct Scene {
    // Members are destroyed in reverse order, so the atoms and the crate go before the database,
    // the manager, the device and finally the root.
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
        // The disk root is set before load_config, which is given only a bare file name.
        vfs.set_root(new vko::DiskFileSystem(std::string(VKO_TEST_DATA_DIR) + "/rendertemplates/"), true);
        root.render_template_database().load_config(idstring("techniques.xml"), 1);
        vko::XMLDocument structs;
        structs.set_file_name("structs.xml");
        vko::Archive text = file_archive(STRUCTS, "structs.xml");
        structs.parse(text);
        // The struct definitions are read before the model instance is made, because the instance
        // refers to one by name.
        manager.read_structs(structs);
        ModelFile file("steel");
        file.mesh({.name = "crate"});
        vko::Archive in = file_archive(file.bytes(), "crate.vesko");
        database.load_content(in);
        // The material gets its template name before the crate resolves templates, and the
        // technique atoms are built only after that.
        first_object<vko::Material>(database)->set_render_template_name(idstring("VertexColor"));
        crate = std::make_unique<vko::atombatcher::ModelInstance>(*first_object<vko::Model>(database), idstring("S"),
                                                                  idstring(""));
        crate->resolve_render_templates();
        crate->build_technique_atoms();
        const size_t shaded =
            static_cast<size_t>(root.render_template_database().technique_index(idstring("default")));
        // All records are copies of one atom and differ only in depth, so they all belong to the
        // same batcher.
        atoms.assign(INSTANCES, crate->technique_atoms()[shaded][0]);
        // 7919 shares no factor with 2,000, so every depth from 0 to 1,999 occurs exactly once, in
        // scattered order: 0, 1919, 1838, 1757 and so on. The largest product, about 15.8 million,
        // fits in an int.
        for (int k = 0; k < INSTANCES; ++k)
            atoms[size_t(k)].view_depth = static_cast<float>(k * 7919 % INSTANCES);
    }
    // The body runs before any member is destroyed, so the deferred releases happen while the
    // device and the resources still exist.
    ~Scene() { vko::DeferredRelease::flush(); }

    vko::atombatcher::AtomBatcher &batcher()
    {
        const size_t shaded =
            static_cast<size_t>(root.render_template_database().technique_index(idstring("default")));
        // Uses the same pair of indices as the atom copied in the constructor, so the atoms are
        // queued with their own batcher.
        return *crate->batchers()[shaded][0];
    }
};

void BM_AtomBatcherFrame(benchmark::State &state)
{
    Scene scene;
    vko::atombatcher::AtomBatcher &batcher = scene.batcher();
    for (auto _ : state) {
        // The batcher receives pointers into the vector, so the vector must not be resized between
        // queueing and rendering.
        for (RenderAtomRecord &atom : scene.atoms)
            batcher.queue(&atom, 0);
        scene.manager.render(&scene.device);
    }
    state.SetItemsProcessed(state.iterations() * INSTANCES);
}

void BM_SortOfTheFrame(benchmark::State &state)
{
    Scene scene;
    // Kept outside the loop: clear leaves the capacity in place, so after the first pass the
    // pushes no longer allocate.
    std::vector<RenderAtomRecord *> queued;
    for (auto _ : state) {
        for (RenderAtomRecord &atom : scene.atoms)
            queued.push_back(&atom);
        // Equal depths fall back to the address, which gives a strict total order. All the records
        // lie in one vector, so comparing their addresses is well defined.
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
