// The cloth's model side: receive buffers and their render copy, the three
// producers (shape in the cloth's frame with the render anchor's offset,
// texture-like channels through parent indices, indices), the atom counts
// of a render, and the script class.

#include "physics/cloth.h"

#include "physics/body.h"
#include "physics/clothdesc.h"
#include "platform/physx/cloth.h"
#include "platform/physx/scene.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/math/quaternion.h"
#include "veskox/scene/renderstatefreezer.h"

#include "tests/support/poleunit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using ps3_name_collision::Cloth;
using vko::ClothDesc;
using vko::idstring;
using vko::Vector3;

// A description of the given mesh size, cooked by nobody: what the buffers are sized by.
std::unique_ptr<ClothDesc> sized(size_t vertices, size_t indices, bool tearable)
{
    auto desc = std::make_unique<ClothDesc>();
    desc->name = idstring("c");
    desc->positions.resize(vertices);
    desc->indices.resize(indices);
    if (tearable)
        desc->physx.flags |= ClothDesc::TEARABLE;
    return desc;
}

class ClothModel : public vko::testing::PoleUnit {
protected:
    void TearDown() override
    {
        vko::set_deferred_rendering(false);
        queue().run();
        if (physics_cloth != nullptr) {
            cloth->set_physics_cloth(nullptr); // released here, not by the cloth
            scene().scene().release_cloth(*physics_cloth);
        }
        cloth.reset();
        desc.reset();
        PoleUnit::TearDown();
    }
    Cloth &make(vko::Model &source, size_t vertices = 4, size_t indices = 6, bool tearable = false)
    {
        desc = sized(vertices, indices, tearable);
        cloth = std::make_unique<Cloth>(&scene(), *desc, source, 100.0f);
        return *cloth;
    }
    void simulate()
    {
        physics_cloth = scene().scene().create_cloth(desc->physx);
        cloth->set_physics_cloth(physics_cloth);
        cloth->set_unit(owner);
    }
    static void put(Cloth::MeshBuffers &buffers, size_t i, const Vector3 &position, const Vector3 &normal)
    {
        buffers.vertices[i] = {{position.x, position.y, position.z}, {normal.x, normal.y, normal.z}};
    }

    std::unique_ptr<ClothDesc> desc;
    std::unique_ptr<Cloth> cloth;
    vko::px::Cloth *physics_cloth = nullptr;
};

TEST_F(ClothModel, BuffersHoldRoomForTornVerticesAndACopyOnlyWhenRenderingIsThreaded)
{
    const struct Case {
        bool tearable, threaded;
        size_t vertices;
    } cases[] = {{false, false, 100}, {true, false, 200}, {true, true, 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tearable " << c.tearable << ", threaded " << c.threaded);
        vko::set_deferred_rendering(c.threaded);
        Cloth &made = make(sheet.model, 100, 30, c.tearable);
        EXPECT_EQ(made.buffers().vertices.size(), c.vertices);
        EXPECT_EQ(made.buffers().parent_indices.size(), c.vertices);
        EXPECT_EQ(made.buffers().indices.size(), 30u);
        EXPECT_EQ(made.has_render_copy(), c.threaded);
        EXPECT_EQ(&made.render_buffers() == &made.buffers(), !c.threaded);
        EXPECT_EQ(made.render_buffers().vertices.size(), c.vertices);
        const vko::px::MeshData &data = made.mesh_data(); // always over set A
        auto *first = reinterpret_cast<uint8_t *>(made.buffers().vertices.data());
        EXPECT_EQ(data.positions, first);
        EXPECT_EQ(data.normals, first + 12);
        EXPECT_EQ(data.position_stride, 24u);
        EXPECT_EQ(data.normal_stride, 24u);
        EXPECT_EQ(data.max_vertices, c.vertices);
        EXPECT_EQ(data.max_parent_indices, c.vertices);
        EXPECT_EQ(data.parent_index_stride, 4u);
        EXPECT_EQ(data.max_indices, 30u);
        EXPECT_EQ(data.index_stride, 2u);
        EXPECT_EQ(data.vertex_count, &made.buffers().vertex_count);
        EXPECT_EQ(data.index_count, &made.buffers().index_count);
        EXPECT_EQ(data.parent_index_count, &made.buffers().parent_index_count);
        EXPECT_EQ(data.dirty_buffers, nullptr);
        EXPECT_EQ(data.flags, 1u);
        made.buffers().vertex_count = 7;
        made.sync(Cloth::SHAPE_CHANGED - 1); // every other flag leaves the copy
        EXPECT_EQ(made.render_buffers().vertex_count, c.threaded ? 0u : 7u);
        made.sync(Cloth::SHAPE_CHANGED);
        EXPECT_EQ(made.render_buffers().vertex_count, 7u);
    }
}

TEST_F(ClothModel, TakesTheSourcesNameVolumePlaceAndFlags)
{
    sheet.model.flags = vko::Model::CASTS_SHADOWS | vko::Model::HAS_OPACITY;
    sheet.model.bounding_volume.max = {3, 4, 5};
    sheet.model.set_local_position({10, 20, 30});
    sheet.model.update_world_transform();
    Cloth &made = make(sheet.model);
    EXPECT_EQ(made.name(), idstring("c"));
    EXPECT_EQ(made.flags, sheet.model.flags);
    EXPECT_FLOAT_EQ(made.local_bounding_volume().max.z, 5.0f);
    EXPECT_FLOAT_EQ(made.position().y, 20.0f);
    ASSERT_EQ(made.atoms().size(), 1u);
    EXPECT_EQ(made.atoms()[0].geometry_producers,
              (std::vector<vko::GeometryProducer *>{&made.vertex_producer(), &made.extra_producer()}));
    EXPECT_EQ(made.atoms()[0].index_producer, &made.cloth_index_producer());
    EXPECT_EQ(made.materials(), sheet.model.materials());
}

TEST_F(ClothModel, VerticesComeInTheClothsFrameShiftedByTheAnchorBodysShownOffset)
{
    Cloth &made = make(sheet.model);
    simulate();
    // The cloth turned a quarter about z (its x along the world's y), 1 m up.
    made.set_local_rotation(vko::GQuat(0, 0, 0.70710678f, 0.70710678f));
    made.set_local_position({0, 0, 100});
    made.update_world_transform();
    Cloth::MeshBuffers &a = made.buffers();
    a.vertex_count = 2;
    put(a, 0, {0.0f, 0.0f, 5.0f}, {0, 0, 1});
    put(a, 1, {0.0f, 1.0f, 1.0f}, {0, 1, 0});
    const struct Case {
        const char *what;
        bool anchored;
        Vector3 offset;
    } cases[] = {{"no anchor", false, {0, 0, 0}}, {"the pole shown 5 cm off", true, {5, 0, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.anchored) {
            made.attach_vertex_to_body(0, *pole, {0, 0, 500}, false, false, true);
            pole_object.set_local_position({5, 0, 500}); // the actor stays where it was
            pole_object.update_world_transform();
        }
        std::array<float, 12> out{};
        std::vector<vko::ChannelDescriptor> channels;
        uint32_t count = 0;
        made.vertex_producer().declaration(channels, count);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(channels, (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT3, vko::SEM_POSITION},
                                                                 {vko::CT_FLOAT3, vko::SEM_NORMAL}}));
        made.vertex_producer().fill(out.data(), 0, 2);
        const std::array<float, 12> expected{0 + c.offset.x, 0, 400, 0, 0, 1,
                                             100 + c.offset.x, 0, 0, 1, 0, 0};
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], expected[i], 1e-3f) << "float " << i;
    }
}

TEST_F(ClothModel, ExtraChannelsFollowParentIndices)
{
    vko::testing::ColouredMesh textured({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {}, {0, 1, 2},
                                        {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}});
    const struct Case {
        const char *what;
        vko::Model *source;
        std::vector<vko::ChannelDescriptor> channels;
        std::vector<float> written;
    } cases[] = {
        {"channels 7 and 8", &textured.model,
         {{vko::CT_FLOAT2, vko::SEM_UV0}, {vko::CT_FLOAT2, vko::SEM_UV0 + 1u}},
         {0.1f, 0.2f, -0.1f, -0.2f, 0.5f, 0.6f, -0.5f, -0.6f, 0.5f, 0.6f, -0.5f, -0.6f}},
        {"neither", &sheet.model, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cloth &made = make(*c.source, 3, 3, true);
        Cloth::MeshBuffers &a = made.buffers();
        a.vertex_count = 3;
        a.parent_indices[0] = 0;
        a.parent_indices[1] = 2;
        a.parent_indices[2] = 2; // vertex 2 torn from itself; 1 shows it too
        std::vector<vko::ChannelDescriptor> channels;
        uint32_t count = 0;
        made.extra_producer().declaration(channels, count);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(count, 3u);
        std::vector<float> out(12, 9.0f);
        made.extra_producer().fill(out.data(), 0, 3);
        std::vector<float> expected = c.written;
        expected.resize(12, 9.0f); // nothing past what is declared
        EXPECT_EQ(out, expected);
        cloth.reset();
    }
}

TEST_F(ClothModel, IndicesAreATriangleListOfTheCurrentCount)
{
    Cloth &made = make(sheet.model, 4, 6);
    made.buffers().index_count = 3;
    const uint16_t written[] = {2, 1, 0, 7, 7, 7};
    std::copy(std::begin(written), std::end(written), made.buffers().indices.begin()); // the layer writes in place
    uint32_t kind = 0, count = 0;
    made.cloth_index_producer().declaration(kind, count);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(count, 3u);
    std::array<uint16_t, 4> out{5, 5, 5, 5};
    made.cloth_index_producer().fill(out.data(), 0, 4);
    EXPECT_EQ(out, (std::array<uint16_t, 4>{2, 1, 0, 5}));
}

TEST_F(ClothModel, ARenderSetsTheAtomCountsFromSetA)
{
    Cloth &made = make(sheet.model, 4, 6);
    made.buffers().vertex_count = 4;
    made.buffers().index_count = 6;
    made.build_technique_atoms(); // what a draw hands over
    made.render(&sheet.device);
    EXPECT_EQ(made.atoms()[0].vertex_count, 4u);
    EXPECT_EQ(made.atoms()[0].primitive_count, 2u);
    ASSERT_FALSE(made.technique_atoms().empty());
    for (const auto &technique : made.technique_atoms())
        for (const vko::RenderAtomRecord &atom : technique) {
            EXPECT_EQ(atom.vertex_count, 4u);
            EXPECT_EQ(atom.primitive_count, 2u);
        }
}

TEST_F(ClothModel, ASimulatedClothWithoutPhysicsBoundsReportsTheCubeAroundIt)
{
    Cloth &made = make(sheet.model);
    made.set_local_position({10, 20, 30});
    made.update_world_transform();
    EXPECT_FLOAT_EQ(made.world_bounds().min.x, 1.0f) << "never simulated: empty";
    simulate();
    const Cloth::Bounds &bounds = made.world_bounds();
    EXPECT_FLOAT_EQ(bounds.min.x, 0.0f);
    EXPECT_FLOAT_EQ(bounds.min.z, 20.0f);
    EXPECT_FLOAT_EQ(bounds.max.y, 30.0f);
    EXPECT_FLOAT_EQ(bounds.max.z, 40.0f);
}

TEST_F(ClothModel, ScriptsReadNameUnitBoundsAndGroups)
{
    Cloth &made = make(sheet.model);
    desc->groups.push_back({idstring("top"), 0xFFFFFFFF, {4, 9}});
    made.set_unit(owner);
    made.push(state());
    lua_setglobal(state(), "c");
    const struct Case {
        const char *code;
        const char *answer;
    } cases[] = {
        {"return c:name()", "c"},
        {"return c:unit() == u", "true"},
        {"return tostring(c:min())", "Vector3(1, 1, 1)"},
        {"return tostring(c:max())", "Vector3(-1, -1, -1)"},
        {"return tostring(c:center())", "Vector3(0, 0, 0)"},
        {"return c:group_num_vertices('top')", "2"},
        {"return c:group_num_vertices('none')", "0"},
        {"return c:group_vertex('top', 1)", "9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
    for (const char *code : {"c:group_vertex('top', 2)", "c:group_vertex('top', -1)", "c:group_vertex('none', 0)"}) {
        SCOPED_TRACE(code);
        EXPECT_NE(vko::testing::error_of(state(), code).find("group_vertex: index"), std::string::npos);
    }
}

} // namespace
