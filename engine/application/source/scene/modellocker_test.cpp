/*
 * Exercises ModelLocker by locking small hand-made models and reading the merged result back
 * through a geometry accessor, rather than by looking at pixels. The fixture's add_model wraps a
 * mesh in a Model, lock() merges the models, locked() finds the lock, and MergedVertices reads its
 * vertices and indices. A counting device records what is prepared, released and drawn, and log
 * captures check the wording of messages. The last part checks LockerGeometry::fill byte for byte
 * against a plain copy of one element at a time.
 */
#include "scene/modellocker.h"

#include "scene/cullingmanager.h"
#include "tests/support/channelcapture.h"
#include "tests/support/memoryfilesystem.h"

#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/shadervariable.h"
#include "veskox/device/texture.h"
#include "veskox/device/vertexstream.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/render/material.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/autoptr.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::idstring;
using vko::Vector3;
using Lock = vko::ModelLocker::Lock;

// The source meshes, the merged geometry and the reference copy all look up lightmap coordinates
// under this one semantic. A channel stored under another one would be copied as it is instead of
// being scaled and offset.
constexpr uint32_t SEM_LIGHTMAP = vko::SEM_UV0 + 3;

// A stored mesh with its producers: positions along x (vertex i at (i, 0,
// 0)), optionally normals along z and lightmap coordinates (1, 1).
struct Mesh {
    // The producers keep pointers to this object's own geometry and topology, so a Mesh has to
    // stay where it was built: a copy's producers would still point into the original.
    Mesh(uint32_t vertex_count, std::vector<uint16_t> indices, bool normals = false, bool lightmap = false)
    {
        std::vector<vko::ChannelDescriptor> channels = {{vko::CT_FLOAT3, vko::SEM_POSITION}};
        if (normals)
            channels.push_back({vko::CT_FLOAT3, vko::SEM_NORMAL});
        if (lightmap)
            channels.push_back({vko::CT_FLOAT2, SEM_LIGHTMAP});
        // The channels and the vertex count must be set before the stream is made, since the
        // stream's elements write straight into the geometry laid out here.
        geometry.convert_to(channels, vertex_count);
        vko::VertexStream stream(geometry);
        const vko::ChannelElements<Vector3> positions(stream.channel(vko::SEM_POSITION));
        for (uint32_t i = 0; i < vertex_count; ++i)
            positions.set(i, Vector3(float(i), 0, 0));
        if (normals) {
            const vko::ChannelElements<Vector3> out(stream.channel(vko::SEM_NORMAL));
            for (uint32_t i = 0; i < vertex_count; ++i)
                out.set(i, Vector3(0, 0, 1));
        }
        if (lightmap) {
            const vko::ChannelElements<std::array<float, 2>> out(stream.channel(SEM_LIGHTMAP));
            for (uint32_t i = 0; i < vertex_count; ++i)
                out.set(i, {1, 1});
        }
        // Three indices make one primitive; add_model relies on this when it divides the index
        // count by 3.
        topology.primitive_kind = 3;
        topology.indices = std::move(indices);
        producer.set_geometry(&geometry);
        producer.set_topology(&topology);
        index_producer.set_topology(&topology);
    }
    vko::Geometry geometry;
    vko::Topology topology;
    vko::PassThroughGP producer;
    vko::TopologyIP index_producer;
};

// A run of a mesh's index list drawn with one material. first_index counts indices while
// primitive_count counts triangles, so {material, 3, 1} covers indices 3 to 5.
struct AtomSpec {
    vko::Material *material;
    uint32_t first_index, primitive_count;
};

// The texture variable a material file gives a lightmap.
struct FixedTexture : vko::TextureShaderVariable {
    // The texture is borrowed; clones point to the same one, so it has to outlive them all.
    explicit FixedTexture(const vko::Texture *texture) : texture(texture) {}
    const vko::Texture *value() override { return texture; }
    void set_from_script(lua_State *, int) override {}
    vko::TextureShaderVariable *clone() const override { return new FixedTexture(texture); }
    const vko::Texture *texture;
};

// What the device is asked to prepare, release and draw.
struct CountingDevice : vko::NilRenderDevice {
    // Geometry and index producers add to the same counters, so preparing or releasing one merged
    // model moves a counter by 2.
    void prepare_geometry_producer(vko::GeometryProducer *) override { ++prepared; }
    void prepare_index_producer(vko::IndexProducer *) override { ++prepared; }
    void release_geometry_producer(vko::GeometryProducer *) override { ++released; }
    void release_index_producer(vko::IndexProducer *) override { ++released; }
    vko::GeometryAccessor *create_geometry_accessor(vko::GeometryProducer *g, vko::IndexProducer *i) override
    {
        // With readable off no accessor comes back, which is how a test makes a source that the
        // merge cannot read.
        return readable ? vko::NilRenderDevice::create_geometry_accessor(g, i) : nullptr;
    }
    void render_atom(const vko::RenderAtomRecord &atom) override { drawn.push_back(atom); }
    int prepared = 0, released = 0;
    bool readable = true;
    std::vector<vko::RenderAtomRecord> drawn;
};

// Member order matters. The locker takes its device when it is constructed, so resources, device
// and culling have to come before it. Members go in reverse order, so the models are destroyed
// before the locker, and a lock still held when a test ends outlives its sources.
struct ModelLocking : ::testing::Test {
    vko::RenderDeviceResourceInterface resources;
    CountingDevice device;
    vko::CullingManager culling;
    vko::ModelLocker locker{culling};
    vko::Material plain;
    std::vector<std::unique_ptr<vko::Model>> models;

    // Of any mesh with a producer and an index producer.
    template <class M>
    vko::Model &add_model(M &mesh, const std::vector<AtomSpec> &atoms, Vector3 position = Vector3(),
                          const char *name = "m")
    {
        // Builds one record per spec, all drawing from the mesh's single geometry producer,
        // because a model with several is refused by the merge. Records and materials are filled
        // in step: entry i of one belongs to entry i of the other.
        auto model = std::make_unique<vko::Model>();
        model->set_name(idstring(name));
        std::vector<vko::RenderAtomRecord> records;
        std::vector<vko::Material *> materials;
        for (const AtomSpec &spec : atoms) {
            vko::RenderAtomRecord record;
            record.geometry_producers = {&mesh.producer};
            record.index_producer = &mesh.index_producer;
            record.primitive_kind = 3;
            record.first_index = spec.first_index;
            record.primitive_count = spec.primitive_count;
            records.push_back(record);
            materials.push_back(spec.material);
        }
        model->assign_materials(records, materials);
        // Given by hand and not derived from the vertices. Expected placements follow from this
        // box: sources at x = 0 and x = 1000 span -1 to 1001, which centres the merged model at
        // 500.
        model->bounding_volume = {Vector3(-1, -1, -1), Vector3(1, 1, 1), 1.8f, 6};
        model->set_local_position(position);
        // Brings the world matrix in line with the position just set. The merge moves vertices by
        // world matrices, so a test that moves or turns a model later has to call this again
        // before locking.
        model->update_animation();
        models.push_back(std::move(model));
        return *models.back();
    }
    // Draws the whole mesh as one atom with the shared plain material; 3 indices give 1 primitive.
    vko::Model &add_model(Mesh &mesh, Vector3 position = Vector3(), const char *name = "m")
    {
        return add_model(mesh, {{&plain, 0, uint32_t(mesh.topology.indices.size() / 3)}}, position, name);
    }
    // Keeps the order in which the models were added, which tests rely on when they say whose
    // vertices come first.
    std::vector<vko::Model *> all() const
    {
        std::vector<vko::Model *> out;
        for (const auto &model : models)
            out.push_back(model.get());
        return out;
    }
    // Throws instead of asserting, because GoogleTest's fatal assertions only work in functions
    // returning void. The exception still fails the test, and no caller goes on with a null lock.
    const Lock &locked(const char *name = "l") const
    {
        const Lock *lock = locker.find(idstring(name));
        if (lock == nullptr)
            throw std::runtime_error("no lock");
        return *lock;
    }
};

// The merged vertices as a reader outside the renderer sees them.
struct MergedVertices {
    // Builds the accessor directly from the merged producers, not through the device, so
    // CountingDevice's readable switch has no effect on it.
    explicit MergedVertices(Lock::MergedModel &merged)
        : accessor(new vko::GeometryAccessorImpl(&merged.geometry(), &merged.index_producer_of()))
    {
    }
    // T has to match the stored channel type: Vector3 for a CT_FLOAT3 channel, an array of two
    // floats for CT_FLOAT2.
    template <class T> T get(uint32_t semantic, uint32_t i) const
    {
        return vko::ChannelElements<T>(accessor->vertices()->channel(semantic)).get(i);
    }
    std::vector<uint16_t> indices() const
    {
        const auto *list = accessor->indices();
        return {list->data, list->data + list->count};
    }
    vko::AutoPtr<vko::GeometryAccessorImpl> accessor;
};

TEST_F(ModelLocking, BucketsKeepEachMergedModelUnderSixteenBitIndices)
{
    // Seven sources of 10000 vertices make 70000, more than 16-bit indices can address, so one
    // merged model cannot hold them. Six would still fit with 60000.
    Mesh big(10000, {0, 1, 2});
    for (int i = 0; i < 7; ++i)
        add_model(big, Vector3(float(i) * 10, 0, 0));
    vko::testing::ChannelCapture info(vko::INF);
    locker.lock(idstring("l"), all(), false, -1, -1);

    // The figure in this line is not the number of merged models: it reads 1 here, while at least
    // two are required just below.
    EXPECT_NE(info.text().find("[ModelLocker] Locked: l. Lock resulted in 1 models.\n"), std::string::npos);
    const Lock &lock = locked();
    ASSERT_GE(lock.merged_models().size(), 2u);
    size_t merged_sources = 0;
    for (const auto &merged : lock.merged_models()) {
        EXPECT_LT(merged->vertex_count(), 65536u);
        EXPECT_EQ(merged->name(), idstring("l"));
        merged_sources += merged->sources().size();
    }
    // The buckets' source counts must add up to all seven, which would fail if a bucket dropped a
    // source or took one twice.
    EXPECT_EQ(merged_sources, 7u);
    for (const auto &model : models)
        EXPECT_FALSE(model->visibility());
    // The culling group holds one renderable per merged model, so none is left out of culling.
    EXPECT_EQ(lock.culling_group().renderables().size(), lock.merged_models().size());
}

TEST_F(ModelLocking, LockingTwiceUnderOneNameChangesNothing)
{
    Mesh mesh(3, {0, 1, 2});
    add_model(mesh);
    locker.lock(idstring("l"), all(), false, -1, -1);
    const Lock *first = &locked();
    Mesh other(3, {0, 1, 2});
    vko::Model &late = add_model(other);

    vko::testing::ChannelCapture errors(vko::ERR);
    // Everything but the name differs from the first lock, so a replaced or altered lock would
    // show up: in its address, in depth_only, or in the late model being hidden.
    locker.lock(idstring("l"), {&late}, true, 1, 2);
    EXPECT_EQ(errors.text(),
              "[ModelLocker] Failed locking models, a lock with name: l already exists. Failed locking models.\n");
    EXPECT_EQ(&locked(), first);
    EXPECT_FALSE(first->depth_only);
    EXPECT_TRUE(late.visibility());
}

TEST_F(ModelLocking, ModelsTheMergeCannotTakeStayOutAndVisible)
{
    // 65536 vertices is the smallest count that is refused; a merged model has to stay below that
    // number, so such a source could not fit even alone in a bucket.
    Mesh mesh(3, {0, 1, 2}), huge(65536, {0, 1, 2}), second(3, {0, 1, 2});
    vko::SkinBones skeleton;
    vko::Model &boned = add_model(mesh, Vector3(), "boned");
    // Having bones is enough to keep a model out, and it is the one refusal here that logs
    // nothing.
    boned.bones = &skeleton;
    vko::Model &too_big = add_model(huge, Vector3(), "huge");
    vko::Model &two_producers = add_model(mesh, Vector3(), "two");
    std::vector<vko::RenderAtomRecord> atoms = two_producers.atoms();
    atoms.push_back(atoms.front());
    // The second atom now draws from another mesh's producer, while a source can supply only one
    // accessor's vertices to the merge.
    atoms.back().geometry_producers = {&second.producer};
    two_producers.assign_materials(atoms, {&plain, &plain});
    vko::Model &fine = add_model(mesh, Vector3(), "fine");

    vko::testing::ChannelCapture warnings(vko::WRN);
    locker.lock(idstring("l"), all(), false, -1, -1);
    const std::string text = warnings.text();
    EXPECT_NE(text.find("[ModelLocker] Model: huge has 65536 vertices"), std::string::npos) << text;
    EXPECT_NE(text.find("[ModelLocker] Model: two does not draw from one geometry producer"), std::string::npos);
    // Each warning is one line, so two newlines account for the huge model and the one with two
    // producers, leaving none for the boned one.
    EXPECT_EQ(vko::testing::count_of(text, "\n"), 2u) << "bones leave a model out without a word";
    ASSERT_EQ(locked().merged_models().size(), 1u);
    EXPECT_EQ(locked().merged_models()[0]->sources(), std::vector<vko::Model *>{&fine});
    for (vko::Model *kept : {&boned, &too_big, &two_producers})
        EXPECT_TRUE(kept->visibility()) << kept->name().c_str();
    EXPECT_FALSE(fine.visibility());
}

TEST_F(ModelLocking, EnablingPreparesAndUnlockingShowsTheSources)
{
    Mesh mesh(3, {0, 1, 2});
    vko::Model &model = add_model(mesh);
    locker.lock(idstring("l"), all(), false, -1, -1);
    const Lock &lock = locked();
    // The steps run in order on one lock and the counters are never reset, so prepared and
    // released are running totals. Asking for the state the lock already has still logs its line
    // but leaves the counters alone: the second enabling stays at 2 prepared. Only a real change
    // adds 2, one for the geometry producer and one for the index producer.
    const struct Case {
        bool enabled;
        const char *line;
        int prepared, released;
        bool shown;
    } cases[] = {
        {false, "[ModelLocker] disabling lock: l\n", 0, 0, true}, // a new lock is shown, not enabled
        {true, "[ModelLocker] enabling lock: l\n", 2, 0, true},
        {true, "[ModelLocker] enabling lock: l\n", 2, 0, true},
        {false, "[ModelLocker] disabling lock: l\n", 2, 2, false},
        {true, "[ModelLocker] enabling lock: l\n", 4, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh capture for each step, so the text compared holds that step's message alone.
        vko::testing::ChannelCapture info(vko::INF);
        locker.set_lock_enable(idstring("l"), c.enabled);
        EXPECT_EQ(info.text(), c.line);
        EXPECT_EQ(lock.enabled(), c.enabled);
        EXPECT_EQ(lock.culling_group().visible(), c.shown);
        EXPECT_EQ(device.prepared, c.prepared);
        EXPECT_EQ(device.released, c.released);
    }
    // Enabled again, the vertices can still be filled.
    EXPECT_FLOAT_EQ(MergedVertices(*lock.merged_models()[0]).get<Vector3>(vko::SEM_POSITION, 2).x, 2);

    // The unknown names come first, while this capture is still empty. The same capture then shows
    // that unlock logs only its own line, with no "disabling lock" line although it switches the
    // lock off.
    vko::testing::ChannelCapture info(vko::INF);
    locker.unlock(idstring("none"));
    locker.set_lock_enable(idstring("none"), true);
    EXPECT_EQ(info.text(), "") << "unknown names are silent";
    locker.unlock(idstring("l"));
    EXPECT_EQ(info.text(), "[ModelLocker] Unlocking: l\n");
    // The table ends with 2 released. Switching the lock off adds 2, and destroying its two
    // producers adds 2 more, making 6.
    EXPECT_EQ(device.released, 6) << "disabled, then both producers go";
    EXPECT_TRUE(model.visibility());
    EXPECT_EQ(locker.find(idstring("l")), nullptr);
}

TEST_F(ModelLocking, AMergeThatRaisesLeavesNoLockAndNothingHidden)
{
    // The second source's indices are shifted past the first one's 10 vertices, so 65530 becomes
    // 65540 and no longer fits 16 bits. The shifted index is what counts; 65530 alone would fit.
    Mesh mesh(10, {0, 1, 2}), wild(10, {0, 1, 65530});
    const struct Case {
        const char *what;
        bool readable;
        Mesh *second;
        const char *error;
    } cases[] = {
        {"an unreadable source", false, &mesh, "modellocker:645 0 "},
        {"an index past 16 bits", true, &wild,
         "modellocker:724 index >= 0 && index < 65536 does not handle atom splitting due to too many vertices for "
         "the moment.."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with two new, visible sources, so the visibility checks below cannot be
        // affected by the previous case.
        models.clear();
        add_model(mesh);
        add_model(*c.second);
        device.readable = c.readable;
        try {
            locker.lock(idstring("l"), all(), false, -1, -1);
            ADD_FAILURE() << "no error";
        } catch (const vko::ErrorWithCStack &error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        // Sources are hidden while a merged model is being built, before the error is raised.
        // After a failure the name must be free again and both sources visible, or the scene would
        // lose models with nothing drawn in their place.
        EXPECT_EQ(locker.size(), 0u);
        for (const auto &model : models)
            EXPECT_TRUE(model->visibility());
    }
}

TEST_F(ModelLocking, MergedVerticesLieInTheMergedModelsSpace)
{
    // Only the first mesh has normals, so the merged model gets a normal channel that the second
    // source cannot fill.
    Mesh mesh(3, {0, 1, 2}, true), bare(3, {0, 1, 2});
    add_model(mesh, Vector3(0, 0, 0));
    add_model(bare, Vector3(1000, 0, 0));
    locker.lock(idstring("l"), all(), false, -1, -1);
    Lock::MergedModel &merged = *locked().merged_models()[0];

    // The world boxes span x = -1 to 1001, so the centre is 500 and the merged box reaches 501 to
    // either side.
    EXPECT_EQ(merged.world_matrix().translation(), Vector3(500, 0, 0));
    EXPECT_EQ(merged.bounding_volume.min, Vector3(-501, -1, -1));
    EXPECT_EQ(merged.bounding_volume.max, Vector3(501, 1, 1));
    const MergedVertices vertices(merged);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Vector3 first = vertices.get<Vector3>(vko::SEM_POSITION, i);
        const Vector3 second = vertices.get<Vector3>(vko::SEM_POSITION, 3 + i);
        // Vertex i of the source at 0 ends at i - 500, and that of the source at 1000 at i + 500.
        // Adding the placement of 500 gives back the old world positions.
        EXPECT_EQ(first, Vector3(float(i) - 500, 0, 0));
        EXPECT_EQ(second, Vector3(float(i) + 500, 0, 0));
        EXPECT_EQ(vertices.get<Vector3>(vko::SEM_NORMAL, i), Vector3(0, 0, 1));
        EXPECT_EQ(vertices.get<Vector3>(vko::SEM_NORMAL, 3 + i), Vector3()) << "a source without normals";
    }
    // Both meshes use indices 0 to 2; the second set is shifted by the 3 vertices before it.
    EXPECT_EQ(vertices.indices(), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(ModelLocking, LightmapCoordinatesMoveIntoTheSharedLightmap)
{
    vko::SimpleTexture lightmap;
    FixedTexture lightmap_variable(&lightmap);
    vko::DynamicVector3Variable scale, offset;
    // The mesh stores (1, 1) everywhere, so the merged coordinate is 1 * 0.5 + 0.5 = 1 in x and 1
    // * 0.5 + 0 = 0.5 in y.
    scale.set(Vector3(0.5f, 0.5f, 0));
    offset.set(Vector3(0.5f, 0, 0));
    vko::Material placed;
    placed.add_variable(idstring("lightmap_texture"), &lightmap_variable);
    placed.add_variable(idstring("lightmap_scale"), &scale);
    placed.add_variable(idstring("lightmap_offset"), &offset);
    Mesh mesh(3, {0, 1, 2}, false, true);
    add_model(mesh, {{&placed, 0, 1}});
    locker.lock(idstring("l"), all(), false, -1, -1);
    Lock::MergedModel &merged = *locked().merged_models()[0];

    const auto uv = MergedVertices(merged).get<std::array<float, 2>>(SEM_LIGHTMAP, 0);
    EXPECT_EQ(uv, (std::array<float, 2>{1, 0.5f}));

    // The lookups are not const but lightmap_sp() hands out a const reference, hence the cast;
    // these lookups are the only use made of it.
    auto &sp = const_cast<Lock::MergedModel::LightmapSP &>(merged.lightmap_sp());
    EXPECT_EQ(sp.texture(idstring("lightmap_texture")), &lightmap);
    EXPECT_EQ(sp.texture(idstring("lightmap_scale")), nullptr);
    // Scale and offset are already worked into the vertices, so the merged model has to answer 1
    // and 0. Passing on the material's own values would apply them a second time.
    EXPECT_EQ(sp.vector(idstring("lightmap_scale")), Vector3(1, 1, 0));
    EXPECT_EQ(sp.vector(idstring("lightmap_offset")), Vector3(0, 0, 0));
    const struct {
        const char *name;
        uint32_t kind;
    } kinds[] = {{"lightmap_texture", 3}, {"lightmap_scale", 1}, {"lightmap_offset", 1}, {"other", 8}};
    for (const auto &k : kinds)
        EXPECT_EQ(sp.kind(idstring(k.name)), k.kind) << k.name;
}

TEST_F(ModelLocking, MaterialsThatRenderAlikeShareOneAtom)
{
    // The first and last materials have equal settings and may share an atom; the unique flag
    // keeps the middle one apart even though its other settings are the same.
    vko::Material first, alike, unique;
    unique.set_unique(true);
    // Three triangles, one per atom: {0, 1, 2} for first, {1, 2, 3} for unique and {0, 2, 3} for
    // alike.
    Mesh mesh(4, {0, 1, 2, 1, 2, 3, 0, 2, 3});
    add_model(mesh, {{&first, 0, 1}, {&unique, 3, 1}, {&alike, 6, 1}});
    vko::testing::ChannelCapture info(vko::INF);
    locker.lock(idstring("l"), all(), false, -1, -1);
    EXPECT_NE(info.text().find("[ModelLocker]\t\tMaterials after merge: 2\n"), std::string::npos);

    Lock::MergedModel &merged = *locked().merged_models()[0];
    ASSERT_EQ(merged.atoms().size(), 2u);
    // A group is represented by the first of its materials, so alike does not appear.
    EXPECT_EQ(merged.materials(), (std::vector<vko::Material *>{&first, &unique}));
    const vko::RenderAtomRecord &shared = merged.atoms()[0], &own = merged.atoms()[1];
    EXPECT_EQ(shared.primitive_count, 2u);
    EXPECT_EQ(shared.first_index, 0u);
    // The vertex range of an atom runs from its lowest to its highest index. The shared atom uses
    // 0 to 3, hence 4 vertices from 0; the unique one uses 1 to 3, hence 3 vertices from 1.
    EXPECT_EQ(shared.first_vertex, 0u);
    EXPECT_EQ(shared.vertex_count, 4u);
    EXPECT_EQ(own.first_index, 6u);
    EXPECT_EQ(own.first_vertex, 1u);
    EXPECT_EQ(own.vertex_count, 3u);
    // The indices are regrouped by atom: the third triangle moves up behind the first, and the
    // unique triangle starts at index 6.
    EXPECT_EQ(MergedVertices(merged).indices(), (std::vector<uint16_t>{0, 1, 2, 0, 2, 3, 1, 2, 3}));
}

// Both templates carry a technique called "default", the name the test makes current in its
// environment.
constexpr const char *TEMPLATES = R"(<vesko_render_system><render_templates>
    <render_template name="VertexColor"><technique name="default"><method name="color"/></technique></render_template>
    <render_template name="depth_only"><technique name="default"><method name="depth"/></technique></render_template>
</render_templates></vesko_render_system>)";

// The camera at the origin looks along +y; the merged model's radius is
// about 1.7.
TEST_F(ModelLocking, TheDepthRangeDecidesWhatIsDrawn)
{
    // Rendering finds its templates by name in this root's database, so the database has to be
    // loaded before anything is drawn.
    vko::Vesko root;
    vko::VirtualFileSystem vfs;
    auto *files = new vko::testing::MemoryFileSystem();
    files->add("templates.xml", TEMPLATES);
    vfs.set_root(files, true);
    root.render_template_database().load_config(idstring("templates.xml"), 1);
    vko::RenderTemplate *depth_only = root.render_template_database().render_template(idstring("depth_only"));
    ASSERT_NE(depth_only, nullptr);
    vko::RenderingEnvironment environment(false);
    environment.set_current_template(idstring("default"));
    vko::Camera camera;
    camera.update_animation();
    environment.current().camera = &camera;
    Mesh mesh(3, {0, 1, 2});
    vko::Model &source = add_model(mesh);
    // The model covers depths of about y - 1.7 to y + 1.7. At y = 50 that is 48.3 to 51.7: inside
    // 40 to 60, wholly beyond 45 and wholly short of 55.
    const struct Case {
        const char *what;
        float y;
        std::vector<float> bounds; // none: omitted
        bool depth_only;
        size_t drawn;
    } cases[] = {
        {"unbounded, near", 5, {-1, -1}, false, 1},
        {"unbounded, far", 5000, {-1, -1}, false, 1},
        {"omitted, the range holds 0", 1, {}, false, 1},
        {"omitted, far", 50, {}, false, 0},
        {"inside", 50, {40, 60}, false, 1},
        {"beyond the far bound", 50, {10, 45}, false, 0},
        {"short of the near bound", 50, {55, 70}, false, 0},
        {"depth only", 50, {-1, -1}, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The name has to be free before each lock, or the lock is refused and the old merged
        // model stays at its old place. In the first round the name is unknown and this does
        // nothing.
        locker.unlock(idstring("l"));
        source.set_local_position(Vector3(0, c.y, 0));
        source.update_animation();
        // Omitted bounds are passed as 0 and 0, not as the unbounded -1. The range is then the
        // single depth 0, which the model touches at y = 1 (about -0.7 to 2.7) but not at y = 50.
        const float low = c.bounds.empty() ? 0 : c.bounds[0], high = c.bounds.empty() ? 0 : c.bounds[1];
        locker.lock(idstring("l"), {&source}, c.depth_only, low, high);
        Lock::MergedModel &merged = *locked().merged_models()[0];
        // Leaves the depth range as the only thing that can stop the draw.
        merged.skip_visibility_test = true;
        device.drawn.clear();
        merged.render(&device);
        ASSERT_EQ(device.drawn.size(), c.drawn);
        if (c.drawn != 0) {
            // Works both ways: a depth-only lock must draw with that template and an ordinary lock
            // must not.
            EXPECT_EQ(device.drawn[0].render_template == depth_only, c.depth_only);
        }
    }
}

} // namespace

// ---- the fill against the element-by-element copy it replaces

// A stored mesh of the given channels, every float a different value, some
// of them -0 (a sum that added a zero would turn those into +0).
struct FilledMesh {
    FilledMesh(const std::vector<vko::ChannelDescriptor> &channels, uint32_t vertex_count, float seed)
    {
        geometry.convert_to(channels, vertex_count);
        for (size_t c = 0; c < channels.size(); ++c) {
            float *data = reinterpret_cast<float *>(geometry.channel_data(c));
            // Counts the floats of the whole channel, which assumes every channel type used is
            // made of 4-byte floats: three per vertex for CT_FLOAT3, so 21 for 7 vertices.
            const size_t floats = vko::channel_type_size(channels[c].type) / 4 * vertex_count;
            // With seed 3.5 the first channel starts 3.5, 2.2, 0.9, -0, -1.7; each later channel
            // is shifted by 0.37 so that mixed-up channels show.
            for (size_t i = 0; i < floats; ++i)
                data[i] = i % 5 == 3 ? -0.0f : seed + float(c) * 0.37f - float(i) * 1.3f;
        }
        producer.set_geometry(&geometry);
        topology.primitive_kind = 3;
        for (uint32_t i = 0; i < vertex_count; ++i)
            topology.indices.push_back(uint16_t(i));
        index_producer.set_topology(&topology);
    }
    vko::Geometry geometry;
    vko::Topology topology;
    vko::PassThroughGP producer;
    vko::TopologyIP index_producer;
};

// One source element: a placed semantic from its first view only, every
// view of any other semantic copied.
void reference_element(const vko::VertexStream &in, const vko::ChannelView &view, const vko::ChannelView &to,
                       const vko::Matrix4 &m, Vector3 scale, Vector3 offset, uint32_t i, uint32_t at)
{
    const uint32_t semantic = view.descriptor.semantic;
    const bool placed = semantic == vko::SEM_POSITION || semantic == vko::SEM_NORMAL ||
                        semantic == vko::SEM_TANGENT || semantic == vko::SEM_BINORMAL || semantic == SEM_LIGHTMAP;
    // The address comparison picks the first view of a placed semantic, so a repeated one is not
    // written twice. A vertex past the end of the view is skipped too, leaving the destination
    // bytes as they were.
    if ((placed && in.find(semantic) != &view) || i >= view.count)
        return;
    const vko::ChannelView from = in.moved(view);
    if (semantic == SEM_LIGHTMAP) {
        const auto uv = vko::ChannelElements<std::array<float, 2>>(from).get(i);
        vko::ChannelElements<std::array<float, 2>>(to).set(at, {uv[0] * scale.x + offset.x, uv[1] * scale.y + offset.y});
    } else if (placed) {
        // Positions go through the full transform, while normals, tangents and binormals are
        // directions and must not pick up the translation.
        const Vector3 p = vko::ChannelElements<Vector3>(from).get(i);
        vko::ChannelElements<Vector3>(to).set(at, semantic == vko::SEM_POSITION ? m.transform_point(p)
                                                                                : m.transform_vector(p));
    } else {
        // Copies the smaller of the two element sizes. Three floats into two lose the third; one
        // float into four writes 4 bytes and leaves the other 12 untouched.
        std::memcpy(to.element(at), from.element(i), std::min(from.element_size(), to.element_size()));
    }
}

// Each source vertex moved or copied one element at a time, channel by
// channel, with Matrix4's own transforms.
void reference_fill(vko::LockerGeometry &geometry, uint8_t *destination, uint32_t first_vertex, uint32_t count)
{
    // The destination is laid out for count vertices, not for the whole merged model, so vertex
    // first_vertex of the model goes to element 0.
    const vko::VertexStream out(geometry.channels, destination, count);
    uint32_t base = 0;
    for (const vko::LockerGeometry::Source &entry : geometry.source_list) {
        const vko::VertexStream &in = *entry.accessor->vertices();
        // Out of the source's space into the world, then into the merged model's space; the
        // product has to be in this order.
        const vko::Matrix4 m = entry.model->world_matrix() * geometry.inverse_placement;
        // One material supplies the lightmap scale and offset for the whole source, whatever its
        // other atoms use.
        vko::Material *material = entry.model->materials().front();
        const Vector3 scale = material->vector(idstring("lightmap_scale"));
        const Vector3 offset = material->vector(idstring("lightmap_offset"));
        // The part of this source that falls in the requested range, as merged vertex numbers.
        // Sources of 7, 5, 6 and 4 vertices start at 0, 7, 12 and 18, so a request for 10 from 9
        // takes the second source's last three, all six of the third and one of the fourth.
        // Without overlap the loop does not run.
        for (uint32_t v = std::max(base, first_vertex); v < std::min(base + entry.vertex_count, first_vertex + count);
             ++v) {
            const uint32_t i = v - base, at = v - first_vertex;
            for (const vko::ChannelView &view : in.views()) {
                const uint32_t semantic = view.descriptor.semantic;
                if (out.has(semantic))
                    reference_element(in, view, out.channel(semantic), m, scale, offset, i, at);
            }
        }
        // Advances by the declared count even when nothing was copied, since later sources keep
        // their place in the merged order.
        base += entry.vertex_count;
    }
}

TEST_F(ModelLocking, TheFillIsTheElementByElementCopyByteForByte)
{
    using vko::ChannelDescriptor;
    const ChannelDescriptor position{vko::CT_FLOAT3, vko::SEM_POSITION}, normal{vko::CT_FLOAT3, vko::SEM_NORMAL},
        tangent{vko::CT_FLOAT3, vko::SEM_TANGENT}, binormal{vko::CT_FLOAT3, vko::SEM_BINORMAL},
        lightmap{vko::CT_FLOAT2, SEM_LIGHTMAP}, uv{vko::CT_FLOAT2, vko::SEM_UV0},
        colour{vko::CT_FLOAT4, vko::SEM_MORPH}, weight{vko::CT_FLOAT1, vko::SEM_BONE_WEIGHTS},
        wide_uv{vko::CT_FLOAT3, vko::SEM_UV0}, narrow_colour{vko::CT_FLOAT1, vko::SEM_MORPH};
    // Every channel kind; then sources without some, and with copied
    // channels wider or narrower than the merged model's.
    FilledMesh every({position, normal, tangent, binormal, lightmap, uv, colour, weight}, 7, 3.5f);
    FilledMesh bare({position, colour}, 5, -11.25f);
    FilledMesh wider({position, lightmap, wide_uv, normal}, 6, 0.125f);
    FilledMesh narrower({narrow_colour, position, uv}, 4, 97.0f);
    vko::DynamicVector3Variable scale, offset;
    scale.set(Vector3(0.25f, 0.75f, 0));
    offset.set(Vector3(0.1f, -0.3f, 0));
    vko::Material placed;
    placed.add_variable(idstring("lightmap_scale"), &scale);
    placed.add_variable(idstring("lightmap_offset"), &offset);
    // Makes the rotations below unit length: half * half + half * half = 1.
    const float half = std::sqrt(0.5f);
    const struct {
        FilledMesh *mesh;
        vko::GQuat rotation;
        Vector3 position;
    } sources[] = {{&every, {0, 0, half, half}, {3, -2, 1}},
                   {&bare, {0.5f, 0.5f, 0.5f, 0.5f}, {-40, 7.5f, 0.25f}},
                   {&wider, {0, 0, 0, 1}, {0.1f, 0.2f, 0.3f}},
                   {&narrower, {half, 0, 0, half}, {1e4f, -3e3f, 17}}};
    for (const auto &source : sources) {
        // No primitives are needed because only vertices are compared. The shared material gives
        // all four sources the same lightmap placement and lets them end up in one merged model.
        vko::Model &model = add_model(*source.mesh, {{&placed, 0, 0}}, source.position);
        model.set_local_rotation(source.rotation);
        model.update_animation();
    }
    locker.lock(idstring("l"), all(), false, -1, -1);
    vko::LockerGeometry &geometry = locked().merged_models()[0]->geometry();
    const size_t stride = vko::vertex_size(geometry.channels);
    // The whole model, a range that starts and ends inside sources, the first vertex alone, the
    // last one alone, and an empty range.
    const struct {
        uint32_t first, count;
    } ranges[] = {{0, geometry.vertex_count}, {9, 10}, {0, 1}, {21, 1}, {5, 0}};
    for (const auto &range : ranges) {
        SCOPED_TRACE(testing::Message() << "vertices " << range.first << " + " << range.count);
        // What a fill leaves alone keeps the buffer's own bytes.
        std::vector<uint8_t> filled(stride * range.count + 1, 0xA5), expected = filled;
        // Both buffers are one byte longer than the range, so a write just past the end shows up
        // as a difference. For the empty range that byte is the whole buffer and has to survive.
        geometry.fill(filled.data(), range.first, range.count);
        reference_fill(geometry, expected.data(), range.first, range.count);
        // Compares bytes, not floats, so -0 and +0 count as different although they are equal as
        // numbers.
        EXPECT_EQ(filled, expected);
    }
    // 7 + 5 + 6 + 4 vertices: all four sources were merged, so the ranges above did cover each of
    // them.
    EXPECT_EQ(geometry.vertex_count, 22u);
}
