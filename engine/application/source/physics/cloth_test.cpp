// The cloth's model side: receive buffers and their render copy, the three
// producers (shape in the cloth's frame with the render anchor's offset,
// texture-like channels through parent indices, indices), the atom counts
// of a render, and the script class.

#include "physics/cloth.h"

#include "physics/body.h"
#include "physics/clothdesc.h"
#include "physics/clothmanagerquellan.h"
#include "physics/physicsqueue.h"
#include "physics/wind.h"
#include "platform/physx/cloth.h"
#include "platform/physx/scene.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/math/quaternion.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/config/node.h"

#include "tests/support/poleunit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ps3_name_collision::Cloth;
using vko::ClothDesc;
using vko::idstring;
using vko::Vector3;

// A description of the given mesh size, cooked by nobody: what the buffers are sized by.
std::unique_ptr<ClothDesc> sized(size_t vertices, size_t indices, bool tearable)
{
    // The vectors are only sized and their elements keep default values, since the tests that use
    // this read sizes and buffer layout, not a shape. cook is not called here, so no cooked mesh
    // hangs on the description.
    auto desc = std::make_unique<ClothDesc>();
    desc->name = idstring("c");
    desc->positions.resize(vertices);
    desc->indices.resize(indices);
    // Tearable has to be set before the Cloth is built from the description, because the vertex
    // buffers get their room for torn vertices then.
    if (tearable)
        desc->physx.flags |= ClothDesc::TEARABLE;
    return desc;
}

// Holds one description and one cloth at a time, built directly and without reading a node. A test
// calls make first and simulate only where it needs a physics cloth; TearDown undoes both.
class ClothModel : public vko::testing::PoleUnit {
protected:
    void TearDown() override
    {
        // The rendering mode is global, so it is put back even when a test stops early in a
        // threaded case.
        vko::set_deferred_rendering(false);
        // Queued work is run off while the physics cloth still exists; after the release below
        // nothing may wait that names it.
        queue().run();
        if (physics_cloth != nullptr) {
            cloth->set_physics_cloth(nullptr); // released here, not by the cloth
            scene().scene().release_cloth(*physics_cloth);
        }
        // The cloth was built over *desc, so it goes before the description does.
        cloth.reset();
        desc.reset();
        // The base goes last because queue() and scene() above still need what it set up.
        PoleUnit::TearDown();
    }
    // Each call replaces the description and the cloth, so a reference from an earlier call must
    // not be used afterwards. The defaults, 4 vertices and 6 indices, are the size of a quad of
    // two triangles.
    Cloth &make(vko::Model &source, size_t vertices = 4, size_t indices = 6, bool tearable = false)
    {
        desc = sized(vertices, indices, tearable);
        // The last argument is the radius that ClothDesc::create_cloth would work out from the
        // source's bounds; here it is a fixed number, so the sheet's size plays no part.
        cloth = std::make_unique<Cloth>(&scene(), *desc, source, 100.0f);
        return *cloth;
    }
    // Needs make first. It goes past the cloth's own way of becoming simulated: the physics cloth
    // is created in the scene and handed over, and the fixture keeps the pointer because it has to
    // release it itself.
    void simulate()
    {
        physics_cloth = scene().scene().create_cloth(desc->physx);
        cloth->set_physics_cloth(physics_cloth);
        cloth->set_unit(owner);
    }
    // Writes a vertex as the physics would, in metres and in world space: three floats of
    // position, then three of normal, which is the 24-byte element the mesh data describes.
    static void put(Cloth::MeshBuffers &buffers, size_t i, const Vector3 &position, const Vector3 &normal)
    {
        buffers.vertices[i] = {{position.x, position.y, position.z}, {normal.x, normal.y, normal.z}};
    }

    // Declared before the cloth, so that plain member destruction, which runs in reverse, also
    // drops the cloth first.
    std::unique_ptr<ClothDesc> desc;
    std::unique_ptr<Cloth> cloth;
    // Stays null unless simulate ran, which is how TearDown knows whether there is something to
    // release.
    vko::px::Cloth *physics_cloth = nullptr;
};

// A tearable cloth of 100 vertices gets room for 200, in the vertices and in the parent indices
// alike. The index buffer stays at 30, since a tear gives triangles other vertices but adds no
// triangle.
TEST_F(ClothModel, BuffersHoldRoomForTornVerticesAndACopyOnlyWhenRenderingIsThreaded)
{
    const struct Case {
        bool tearable, threaded;
        size_t vertices;
    } cases[] = {{false, false, 100}, {true, false, 200}, {true, true, 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tearable " << c.tearable << ", threaded " << c.threaded);
        // Set before make, so that the cloth is built under the mode of the case.
        vko::set_deferred_rendering(c.threaded);
        Cloth &made = make(sheet.model, 100, 30, c.tearable);
        EXPECT_EQ(made.buffers().vertices.size(), c.vertices);
        EXPECT_EQ(made.buffers().parent_indices.size(), c.vertices);
        EXPECT_EQ(made.buffers().indices.size(), 30u);
        EXPECT_EQ(made.has_render_copy(), c.threaded);
        // Compares addresses: without a copy both accessors give the very same set, with one they
        // give two.
        EXPECT_EQ(&made.render_buffers() == &made.buffers(), !c.threaded);
        EXPECT_EQ(made.render_buffers().vertices.size(), c.vertices);
        const vko::px::MeshData &data = made.mesh_data(); // always over set A
        // The strides are in bytes, so the expected addresses are worked out from a byte pointer.
        // Normals start 12 bytes in, after three position floats, and both channels step by 24.
        auto *first = reinterpret_cast<uint8_t *>(made.buffers().vertices.data());
        EXPECT_EQ(data.positions, first);
        EXPECT_EQ(data.normals, first + 12);
        EXPECT_EQ(data.position_stride, 24u);
        EXPECT_EQ(data.normal_stride, 24u);
        EXPECT_EQ(data.max_vertices, c.vertices);
        EXPECT_EQ(data.max_parent_indices, c.vertices);
        // Parent indices are 4 bytes wide while triangle indices are 2, so the two buffers cannot
        // share an element type.
        EXPECT_EQ(data.parent_index_stride, 4u);
        EXPECT_EQ(data.max_indices, 30u);
        EXPECT_EQ(data.index_stride, 2u);
        // The counts are handed over by address: the physics writes them straight into set A, and
        // no call is needed to fetch them.
        EXPECT_EQ(data.vertex_count, &made.buffers().vertex_count);
        EXPECT_EQ(data.index_count, &made.buffers().index_count);
        EXPECT_EQ(data.parent_index_count, &made.buffers().parent_index_count);
        EXPECT_EQ(data.dirty_buffers, nullptr);
        EXPECT_EQ(data.flags, 1u);
        // 7 is a marker written to set A alone, so the two syncs below show when it reaches the
        // render side.
        made.buffers().vertex_count = 7;
        // Taking 1 from a single-bit flag sets all the bits below it, so this passes the lower
        // flags together without the one for the shape.
        made.sync(Cloth::SHAPE_CHANGED - 1); // every other flag leaves the copy
        // With a copy the old 0 must still be there. Without one the render buffers are set A
        // itself and show the 7 at once.
        EXPECT_EQ(made.render_buffers().vertex_count, c.threaded ? 0u : 7u);
        made.sync(Cloth::SHAPE_CHANGED);
        EXPECT_EQ(made.render_buffers().vertex_count, 7u);
    }
}

TEST_F(ClothModel, TakesTheSourcesNameVolumePlaceAndFlags)
{
    // The source is prepared before make, because the cloth takes these values over when it is
    // built.
    sheet.model.flags = vko::Model::CASTS_SHADOWS | vko::Model::HAS_OPACITY;
    sheet.model.bounding_volume.max = {3, 4, 5};
    sheet.model.set_local_position({10, 20, 30});
    // Brings the world transform up to date with the new local position, so the place the cloth
    // takes over is the one just set.
    sheet.model.update_world_transform();
    Cloth &made = make(sheet.model);
    EXPECT_EQ(made.name(), idstring("c"));
    EXPECT_EQ(made.flags, sheet.model.flags);
    EXPECT_FLOAT_EQ(made.local_bounding_volume().max.z, 5.0f);
    EXPECT_FLOAT_EQ(made.position().y, 20.0f);
    ASSERT_EQ(made.atoms().size(), 1u);
    // The order matters as well as the content: the shape producer comes first and the extra
    // channels second.
    EXPECT_EQ(made.atoms()[0].geometry_producers,
              (std::vector<vko::GeometryProducer *>{&made.vertex_producer(), &made.extra_producer()}));
    EXPECT_EQ(made.atoms()[0].index_producer, &made.cloth_index_producer());
    EXPECT_EQ(made.materials(), sheet.model.materials());
}

TEST_F(ClothModel, VerticesComeInTheClothsFrameShiftedByTheAnchorBodysShownOffset)
{
    Cloth &made = make(sheet.model);
    // Runs before the cloth is moved and before its buffers are filled by hand, so the values
    // written below are what the producer reads.
    simulate();
    // The cloth turned a quarter about z (its x along the world's y), 1 m up.
    made.set_local_rotation(vko::GQuat(0, 0, 0.70710678f, 0.70710678f));
    made.set_local_position({0, 0, 100});
    made.update_world_transform();
    // From here on the test plays the physics: it writes two of the four vertices in metres and
    // sets the count to match.
    Cloth::MeshBuffers &a = made.buffers();
    a.vertex_count = 2;
    // At 5 m this is 500 cm in the world. Less the cloth's own 100 cm it comes out as 400 on z,
    // which the quarter turn about z leaves alone.
    put(a, 0, {0.0f, 0.0f, 5.0f}, {0, 0, 1});
    // This is (0, 100, 100) cm in the world and (0, 100, 0) from the cloth's position. The turn
    // laid the cloth's x along the world's y, so it comes out as (100, 0, 0), and the normal turns
    // from y to x likewise.
    put(a, 1, {0.0f, 1.0f, 1.0f}, {0, 1, 0});
    const struct Case {
        const char *what;
        bool anchored;
        Vector3 offset;
    } cases[] = {{"no anchor", false, {0, 0, 0}}, {"the pole shown 5 cm off", true, {5, 0, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.anchored) {
            // The last argument is the transform flag of an attachment. It makes vertex 0 the
            // anchor, whose body then shifts what is drawn.
            made.attach_vertex_to_body(0, *pole, {0, 0, 500}, false, false, true);
            pole_object.set_local_position({5, 0, 500}); // the actor stays where it was
            pole_object.update_world_transform();
        }
        std::array<float, 12> out{};
        std::vector<vko::ChannelDescriptor> channels;
        uint32_t count = 0;
        made.vertex_producer().declaration(channels, count);
        // The count is the 2 vertices in use, not the 4 the buffers have room for.
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(channels, (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT3, vko::SEM_POSITION},
                                                                 {vko::CT_FLOAT3, vko::SEM_NORMAL}}));
        made.vertex_producer().fill(out.data(), 0, 2);
        // The 5 cm are added to the first component of both positions, without the turn that the
        // vertices went through, and the normals stay as they were.
        const std::array<float, 12> expected{0 + c.offset.x, 0, 400, 0, 0, 1,
                                             100 + c.offset.x, 0, 0, 1, 0, 0};
        // Compared with a tolerance, because the quarter turn is given by rounded quaternion
        // components.
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], expected[i], 1e-3f) << "float " << i;
    }
}

TEST_F(ClothModel, ExtraChannelsFollowParentIndices)
{
    // Three vertices with distinct texture coordinates, so a value in the output tells which
    // source vertex it was read from. The second channel is expected to hold the first one's
    // values negated.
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
        // Vertices 0, 1 and 2 read source vertices 0, 2 and 2, so the pair 0.5, 0.6 must appear
        // twice and 0.3, 0.4 of source vertex 1 not at all.
        a.parent_indices[0] = 0;
        a.parent_indices[1] = 2;
        a.parent_indices[2] = 2; // vertex 2 torn from itself; 1 shows it too
        std::vector<vko::ChannelDescriptor> channels;
        uint32_t count = 0;
        made.extra_producer().declaration(channels, count);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(count, 3u);
        // Twelve floats are three vertices of two channels with two floats each. The 9 is a filler
        // that no source value equals, so a float that was left alone can be told apart.
        std::vector<float> out(12, 9.0f);
        made.extra_producer().fill(out.data(), 0, 3);
        // For the source without the channels this list is empty and becomes twelve fillers: the
        // producer must write nothing.
        std::vector<float> expected = c.written;
        expected.resize(12, 9.0f); // nothing past what is declared
        EXPECT_EQ(out, expected);
        // Drops the cloth before the next make replaces the description it was built over.
        cloth.reset();
    }
}

TEST_F(ClothModel, IndicesAreATriangleListOfTheCurrentCount)
{
    Cloth &made = make(sheet.model, 4, 6);
    // Only half of the six indices are in use, so the 7s written behind them are leftovers that
    // must not come out.
    made.buffers().index_count = 3;
    const uint16_t written[] = {2, 1, 0, 7, 7, 7};
    std::copy(std::begin(written), std::end(written), made.buffers().indices.begin()); // the layer writes in place
    uint32_t kind = 0, count = 0;
    made.cloth_index_producer().declaration(kind, count);
    // 3 is the triangle list kind, the same number that clothdesc.cpp compares a source mesh
    // against.
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(count, 3u);
    std::array<uint16_t, 4> out{5, 5, 5, 5};
    // Asks for one index more than there are. The fourth element keeps its 5, so fill stops at the
    // current count and does not read on into the 7s.
    made.cloth_index_producer().fill(out.data(), 0, 4);
    EXPECT_EQ(out, (std::array<uint16_t, 4>{2, 1, 0, 5}));
}

TEST_F(ClothModel, ARenderSetsTheAtomCountsFromSetA)
{
    Cloth &made = make(sheet.model, 4, 6);
    made.buffers().vertex_count = 4;
    made.buffers().index_count = 6;
    // The technique atoms have to exist before the render, as the checks below expect the render
    // to put its counts into them too.
    made.build_technique_atoms(); // what a draw hands over
    made.render(&sheet.device);
    EXPECT_EQ(made.atoms()[0].vertex_count, 4u);
    // Six indices in a triangle list make two primitives.
    EXPECT_EQ(made.atoms()[0].primitive_count, 2u);
    // Without this the loops below would pass over an empty list and check nothing.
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
    // A minimum of 1 belongs to the inverted box from 1 to -1, which is how empty bounds are
    // written here.
    EXPECT_FLOAT_EQ(made.world_bounds().min.x, 1.0f) << "never simulated: empty";
    simulate();
    // The cube reaches 10 cm from the position (10, 20, 30) on every side: x starts at 10 - 10 =
    // 0, z runs from 20 to 40 and y ends at 30.
    const Cloth::Bounds &bounds = made.world_bounds();
    EXPECT_FLOAT_EQ(bounds.min.x, 0.0f);
    EXPECT_FLOAT_EQ(bounds.min.z, 20.0f);
    EXPECT_FLOAT_EQ(bounds.max.y, 30.0f);
    EXPECT_FLOAT_EQ(bounds.max.z, 40.0f);
}

TEST_F(ClothModel, ScriptsReadNameUnitBoundsAndGroups)
{
    Cloth &made = make(sheet.model);
    // Added after the cloth was built and still found by the script calls, so the cloth reads
    // groups from its description when asked and holds no copy of them.
    desc->groups.push_back({idstring("top"), 0xFFFFFFFF, {4, 9}});
    made.set_unit(owner);
    // push leaves the cloth on the Lua stack, and the next line takes it off again into the global
    // the snippets use.
    made.push(state());
    lua_setglobal(state(), "c");
    // Never simulated, the cloth has the inverted box from 1 to -1, whose middle is 0. Group
    // vertices count from 0, so index 1 of {4, 9} is 9, and an unknown group has a size of 0 and
    // is no error.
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
    // Reading a vertex is stricter than asking for the size: one past the end, a negative index
    // and any index into an unknown group raise a Lua error that names the function.
    for (const char *code : {"c:group_vertex('top', 2)", "c:group_vertex('top', -1)", "c:group_vertex('none', 0)"}) {
        SCOPED_TRACE(code);
        EXPECT_NE(vko::testing::error_of(state(), code).find("group_vertex: index"), std::string::npos);
    }
}

} // namespace

namespace {

using ps3_name_collision::Cloth;
using vko::ClothDesc;
using vko::idstring;
using vko::Vector3;

// Cloths of the pole unit, 1 m grids of 6 by 6 vertices, made and
// simulated as the unit spawn makes and simulates them.
class ClothLife : public vko::testing::PoleUnit {
public: // the cases of a table reach the fixture
    using PoleUnit::owner;
    using PoleUnit::queue;

protected:
    void TearDown() override
    {
        // Works off what the test left queued while the cloths it may name are still there.
        queue().run();
        // The wind is one instance shared by all tests, so it is switched off here even if the
        // wind case stopped halfway.
        vko::Wind::instance()->set_enabled(false);
        units.clear(); // the cloths go with the unit's model, before their descriptions
        // Each description releases its cooked mesh through Physics, so this comes before the base
        // takes its set-up down.
        descs.clear();
        PoleUnit::TearDown();
    }
    Cloth &spawn(const std::string &attributes = "", const std::string &children = "", bool simulated = true)
    {
        vko::Node element;
        // By the grid rule of make_grid_cloth, 100 cm at a distance of 20 give 1 + 5 = 6 cells
        // each way, so 7 by 7 = 49 vertices, numbered 0 to 48 row by row, and 120 cm of cloth.
        vko::Node::parse(element, "<cloth name=\"c\" object=\"sheet\" width=\"100\" height=\"100\" distance=\"20\" " +
                                      attributes + ">" + children + "</cloth>");
        // The sheet is 1 cm across: valid bounds around it would hold the
        // whole grid still, so only cases that name a bounds scale have them.
        descs.push_back(std::make_unique<ClothDesc>());
        // Must come before create_cloth: reading fills and cooks the mesh that the cloth is sized
        // by.
        descs.back()->read(element, objects);
        // The scene model takes the cloth over, so the test gets a reference to the last one in
        // its list and does not own it.
        owner->scene_model()->add_cloth(descs.back()->create_cloth(&scene(), sheet.model));
        Cloth &made = *owner->scene_model()->cloths().back();
        made.set_unit(owner);
        if (simulated)
            made.set_simulated(true);
        // Empties the queue of what spawning put there, so a test that counts items afterwards
        // sees its own.
        queue().run();
        return made;
    }
public:
    // Frames of the World with the cloths' own update before each.
    void run_frames(int count)
    {
        for (int i = 0; i < count; ++i) {
            // The update comes before the frame, so what it queues, such as bounds or
            // acceleration, is there for that frame's step.
            for (const auto &cloth : owner->scene_model()->cloths())
                cloth->update_animation();
            frames(1);
        }
    }
    // How many items of the kind wait in the queue.
    static long queued(int32_t kind)
    {
        // Only counts the waiting items and runs none of them, so a test can ask for several kinds
        // in a row.
        const std::vector<int32_t> kinds = queued_kinds();
        return std::count(kinds.begin(), kinds.end(), kind);
    }

    // The name the element's object attribute refers to. Without this entry read would throw, as
    // it finds no model to draw the cloth with.
    ClothDesc::ObjectMap objects{{idstring("sheet"), &sheet.model}};
    // Held by pointer, so descriptions keep their address when a second spawn makes the vector
    // grow; the cloths were built over them.
    std::vector<std::unique_ptr<ClothDesc>> descs;
};

Vector3 centre(Cloth &cloth) { return (cloth.world_bounds().min + cloth.world_bounds().max) * 0.5f; }

// Rows of seven vertices run upwards along z, so the last row starts at 6 * 7 = 42 and ends at 48:
// the two top corners. With neither a group nor a transform flag, each is pinned to the pole as a
// single vertex.
constexpr const char *TOP_ROW = "<attach body=\"pole\" vertex=\"42\"/><attach body=\"pole\" vertex=\"48\"/>";

TEST_F(ClothLife, AClothsLifeFromSpawnToRelease)
{
    using Q = vko::PhysicsQueue;
    // Leaves exactly one update's items waiting in the queue, so that the check can count them by
    // kind.
    const auto update_once = [](ClothLife &t, Cloth &c) {
        t.queue().run();
        t.queue().set_direct(false); // the fetch left it direct
        c.update_animation();
    };
    // A case runs act, then check, on a freshly spawned cloth; start is the middle of its bounds
    // before act.
    const struct Case {
        const char *what;
        const char *attributes;
        std::function<void(ClothLife &, Cloth &)> act;
        std::function<void(ClothLife &, Cloth &, const Vector3 &start)> check;
    } cases[] = {
        {"spawned: static, its bounds the same over frames", "",
         [](ClothLife &t, Cloth &) { t.run_frames(30); },
         [](ClothLife &, Cloth &c, const Vector3 &start) {
             EXPECT_TRUE(c.is_static());
             // Compared exactly, as a static cloth must not move at all, not even by rounding.
             EXPECT_EQ(centre(c).x, start.x);
             EXPECT_EQ(centre(c).z, start.z);
         }},
        {"woken: hangs below the pinned corners", "",
         [](ClothLife &t, Cloth &) {
             // A spawned cloth is static, so without the wake these frames would change nothing.
             t.owner->wake_cloths(true);
             t.run_frames(90);
         },
         [](ClothLife &, Cloth &c, const Vector3 &start) {
             EXPECT_FALSE(c.is_static());
             EXPECT_LT(centre(c).z, start.z - 2.0f) << "it sags";
             // The top row lies 6 * 20 = 120 cm above the bottom one.
             EXPECT_NEAR(c.world_bounds().max.z, 120.0f, 0.5f) << "the top row stays up";
         }},
        {"external acceleration along +x", "",
         [](ClothLife &t, Cloth &c) {
             t.owner->wake_cloths(true);
             c.set_external_acceleration({2000.0f, 0.0f, 0.0f});
             t.run_frames(120);
         },
         [](ClothLife &, Cloth &c, const Vector3 &start) { EXPECT_GT(centre(c).x, start.x + 10.0f); }},
        {"wind along +x", "",
         [](ClothLife &t, Cloth &) {
             vko::Wind &wind = *vko::Wind::instance();
             wind.set_enabled(true);
             wind.set_direction(0.0f, 0.0f, 1.0f);
             wind.set_speed_m_s(20.0f, 0.0f, 0.1f);
             t.owner->wake_cloths(true);
             for (int i = 0; i < 120; ++i) {
                 // The wind advances by one sixtieth of a second ahead of every frame, in step
                 // with the cloth that reads it.
                 wind.update(1.0f / 60.0f, Vector3());
                 t.run_frames(1);
             }
             // Makes sure of the cause first: if the cloth fails to move, this tells a wind that
             // did not blow from a cloth that ignored it.
             EXPECT_GT(wind.wind_at(Vector3()).x, 1000.0f) << "the wind blows along +x";
             // Switched off inside the case, so the cases after it run in still air.
             wind.set_enabled(false);
         },
         [](ClothLife &, Cloth &c, const Vector3 &start) { EXPECT_GT(centre(c).x, start.x + 10.0f); }},
        {"cannot freeze: the unit stays awake", "cannot_freeze=\"true\" scale_bounds=\"100\"",
         [](ClothLife &t, Cloth &) { t.run_frames(30); },
         [](ClothLife &t, Cloth &, const Vector3 &) {
             // The unit is asked to work out its state again after 30 quiet frames, and it still
             // has to come out awake.
             EXPECT_TRUE(t.owner->keeps_cloths_awake());
             t.owner->refresh_awake();
             EXPECT_TRUE(t.owner->awake());
         }},
        {"valid bounds move with the cloth", "scale_bounds=\"2\"", update_once,
         [](ClothLife &t, Cloth &, const Vector3 &) {
             // Exactly one item of each kind: a single update may not queue its bounds or its
             // acceleration twice.
             EXPECT_EQ(t.queued(Q::CLOTH_SET_VALID_BOUNDS), 1);
             EXPECT_EQ(t.queued(Q::CLOTH_SET_EXTERNAL_ACCELERATION), 1);
         }},
        {"a bounds scale of 100: none", "scale_bounds=\"100\"", update_once,
         [](ClothLife &t, Cloth &, const Vector3 &) {
             // From a scale of 100 on, create_cloth clears the flag for valid bounds, so an update
             // has none to move; the acceleration is sent regardless.
             EXPECT_EQ(t.queued(Q::CLOTH_SET_VALID_BOUNDS), 0);
             EXPECT_EQ(t.queued(Q::CLOTH_SET_EXTERNAL_ACCELERATION), 1);
         }},
        {"no longer simulated: empty buffers, out of the manager", "",
         [](ClothLife &, Cloth &c) { c.set_simulated(false); },
         [](ClothLife &, Cloth &c, const Vector3 &) {
             EXPECT_FALSE(c.has_mesh());
             // The counts must be zero too, since the producers draw by them and would go on
             // showing the last shape.
             EXPECT_EQ(c.buffers().vertex_count, 0u);
             EXPECT_EQ(c.buffers().index_count, 0u);
             const auto &listed = vko::ClothManagerQuellan::instance()->cloths();
             EXPECT_EQ(std::count(listed.begin(), listed.end(), &c), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases without attributes of their own get a scale of 100, so valid bounds do not hold
        // their cloth still.
        Cloth &cloth = spawn(*c.attributes ? c.attributes : "scale_bounds=\"100\"", TOP_ROW);
        ASSERT_TRUE(cloth.has_mesh());
        // 7 by 7 vertices, and no tear has added one yet.
        EXPECT_EQ(cloth.buffers().vertex_count, 49u);
        const Vector3 start = centre(cloth);
        c.act(*this, cloth);
        c.check(*this, cloth, start);
        cloth.set_simulated(false); // out of the way of the next case
        queue().run();
    }
}

// A scene that goes takes its own cloths out of the physics and the
// manager; a cloth that left it is never simulated again.
TEST_F(ClothLife, AClothLeavesOnlyItsOwnSceneAndIsNeverSimulatedAgain)
{
    Cloth &cloth = spawn("scale_bounds=\"100\"", TOP_ROW);
    ASSERT_TRUE(cloth.has_mesh());
    // Taken with the cloth in the scene, so the checks can ask for exactly one fewer, whatever
    // else the scene holds.
    const uint32_t in_scene = scene().scene().cloth_count();
    const auto listed = [&cloth] {
        const auto &cloths = vko::ClothManagerQuellan::instance()->cloths();
        return std::count(cloths.begin(), cloths.end(), &cloth);
    };
    {
        // A second scene the cloth was never part of. Leaving it must change nothing, or the
        // teardown of one scene would strip cloths from another.
        vko::PhysicsScene other({1000.0f, 1000.0f, 1000.0f}, {-1000.0f, -1000.0f, -1000.0f});
        cloth.leave_scene(other);
    }
    EXPECT_TRUE(cloth.has_mesh());
    EXPECT_EQ(listed(), 1);

    cloth.leave_scene(scene());
    EXPECT_FALSE(cloth.has_mesh());
    EXPECT_EQ(cloth.buffers().vertex_count, 0u);
    EXPECT_EQ(listed(), 0);
    EXPECT_EQ(scene().scene().cloth_count(), in_scene - 1);
    // Leaving the scene is final: unlike after set_simulated(false), a later request must neither
    // build a mesh nor add a cloth to the scene.
    cloth.set_simulated(true);
    EXPECT_FALSE(cloth.has_mesh());
    EXPECT_EQ(scene().scene().cloth_count(), in_scene - 1);
}

// The World's level torn down under a unit that outlives it: the cloth
// leaves the scene before it goes, and the next level does not take it up.
TEST_F(ClothLife, ALevelsTeardownTakesItsClothsOutFirst)
{
    Cloth &cloth = spawn("scale_bounds=\"100\"", TOP_ROW);
    ASSERT_TRUE(cloth.has_mesh());
    pole->leave_scene(); // the pole's unit is none of the World's, which lets go of its own units' bodies
    // The unit and its cloth stay alive here, so the checks that follow read a cloth whose scene
    // is gone.
    world->unload_level();
    EXPECT_FALSE(cloth.has_mesh());
    const auto &listed = vko::ClothManagerQuellan::instance()->cloths();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), &cloth), 0);
    // A new scene now exists, and the cloth could be mistaken for one of its own; the count of 0
    // shows that it is not taken in.
    world->set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
    cloth.set_simulated(true);
    EXPECT_FALSE(cloth.has_mesh());
    EXPECT_EQ(scene().scene().cloth_count(), 0u);
}

TEST_F(ClothLife, ANeverSimulatedClothIsEmptyAndNeverFound)
{
    // The last argument leaves out set_simulated, so the cloth has a unit and a description but no
    // mesh.
    Cloth &cloth = spawn("", "", false);
    cloth.push(state());
    lua_setglobal(state(), "c");
    vko::ClothManagerQuellan::instance()->push(state());
    lua_setglobal(state(), "m");
    // The box spans 20 km and holds every place the cloth could be, so finding none is not a
    // matter of position. The ray runs through the middle of where the grid would hang.
    const struct Case {
        const char *code, *answer;
    } cases[] = {
        {"return tostring(c:min())", "Vector3(1, 1, 1)"},
        {"return tostring(c:max())", "Vector3(-1, -1, -1)"},
        {"return tostring(c:center())", "Vector3(0, 0, 0)"},
        {"return #m:find_cloths(Vector3(-1e6, -1e6, -1e6), Vector3(1e6, 1e6, 1e6))", "0"},
        {"return c:raycast(Vector3(0, -100, 50), Vector3(0, 100, 50))", "nil"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
}

TEST_F(ClothLife, ScriptMethodsActOnTheSimulatedClothOnly)
{
    // Differs from the second cloth only in not being simulated, so what the calls do differently
    // comes from that alone.
    Cloth &idle = spawn("tear_factor=\"2\" scale_bounds=\"100\"", "", false);
    Cloth &cloth = spawn("tear_factor=\"2\" scale_bounds=\"100\"");
    idle.push(state());
    lua_setglobal(state(), "idle");
    cloth.push(state());
    lua_setglobal(state(), "c");
    pole->push(state());
    lua_setglobal(state(), "pole");
    queue().run();
    // The queue is run empty first, so that any growth from here on comes from the calls under
    // test.
    const size_t before = queue().size();
    // Two reasons to do nothing: the first five calls go to the idle cloth, the last three name a
    // vertex outside 0 to 48. Neither may raise an error or queue an item.
    for (const char *code : {"idle:attach_vertex(0)", "idle:attach_to_body(pole, true, false)",
                             "idle:detach_vertex(0)", "idle:tear_vertex(0, Vector3(1, 0, 0))",
                             "idle:add_velocity_change_at_vertex(0, Vector3(0, 0, 100))", "c:attach_vertex(49)",
                             "c:tear_vertex(-1, Vector3(1, 0, 0))", "c:add_velocity_change_at_vertex(99, Vector3())"}) {
        SCOPED_TRACE(code);
        run(code);
        EXPECT_EQ(queue().size(), before) << "nothing queued";
    }
    // 48 is the last valid index, the direct neighbour of the 49 refused above.
    run("c:attach_vertex(48)");
    ASSERT_EQ(queued_kinds().back(), vko::PhysicsQueue::CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION);

    // The final true is the transform flag, which makes vertex 7 the anchor; attaching vertex 48
    // to a position just before did not.
    run("c:attach_vertex_to_body(7, pole, Vector3(0, 0, 500), false, false, true)");
    EXPECT_EQ(cloth.anchor_vertex(), 7);
    run("c:detach_vertex(7)");
    EXPECT_EQ(cloth.anchor_vertex(), -1) << "the anchor goes even while other attachments stay";

    // Needs the tear_factor attribute of the spawn: it raises the tearable flag, which cooks the
    // mesh for tearing and gives the buffers room beyond 49.
    run("c:tear_vertex(14, Vector3(1, 0, 0))");
    run("c:add_velocity_change_at_vertex(0, Vector3(0, 300, 0))");
    queue().run();
    owner->wake_cloths(true);
    run_frames(3); // the thaw runs at the first fetch
    // The torn vertex is appended as number 49, so the count goes to 50, and its parent index
    // leads back to 14. The assertion also keeps the next line from reading a parent that was not
    // written.
    ASSERT_EQ(cloth.buffers().vertex_count, 50u);
    EXPECT_EQ(cloth.buffers().parent_indices[49], 14u);
    // Buffer positions are in metres, so 0.01 is 1 cm; the kick of 300 went to vertex 0 alone.
    EXPECT_GT(cloth.buffers().vertices[0].position[1], 0.01f) << "vertex 0 moved along +y";
    EXPECT_LT(std::fabs(cloth.buffers().vertices[1].position[1]), 0.01f) << "its neighbour barely";

    // A ray without length has no direction and hits nothing. The second ray's end, at y = -500,
    // is short of the cloth near y = 0 and it still reports 1000: a cloth's own raycast takes its
    // direction from the two points and does not stop at the second.
    const struct Case {
        const char *code, *answer;
    } cases[] = {
        {"return c:raycast(Vector3(50, 0, 50), Vector3(50, 0, 50))", "nil"},
        {"local h = c:raycast(Vector3(50, -1000, 50), Vector3(50, -500, 50)) "
         "return string.format('%.0f %s %s', h.distance, tostring(h.cloth == c), type(h.vertex))",
         "1000 true number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
}

TEST(ClothValues, IterationsAndDebugColours)
{
    // The product is brought to a whole number between 1 and 128: 3 x 0.5 = 1.5 gives 2, 3 x 0.1
    // gives 1 and not 0, and products far too large end at 128. NaN compares false with everything
    // and needs its own answer, 1.
    const struct Iterations {
        uint32_t iterations;
        float multiplier;
        uint32_t answer;
    } iterations[] = {{3, 0.5f, 2},    {3, 0.1f, 1},       {5, 1.0f, 5},          {1, 0.0f, 1},
                      {128, 1e9f, 128}, {4, 3e38f, 128},     {128, std::nanf(""), 1}, {0, 1.0f, 1}};
    for (const Iterations &c : iterations) {
        SCOPED_TRACE(testing::Message() << c.iterations << " x " << c.multiplier);
        EXPECT_EQ(Cloth::solver_iterations(c.iterations, c.multiplier), c.answer);
    }
    // The top byte is full alpha, then red, green and blue. Half of 255 is 127.5 and is cut to
    // 127, the 7F in the middle.
    EXPECT_EQ(Cloth::debug_color(1.0f, 0.5f, 0.0f), 0xFFFF7F00u);
    EXPECT_EQ(Cloth::debug_color(2.0f, -1.0f, 1.0f), 0xFFFF00FFu) << "components outside 0 to 1 are clamped";
}

TEST_F(ClothLife, TheManagerFindsAndHitsInListOrder)
{
    Cloth &first = spawn("scale_bounds=\"100\"");
    Cloth &second = spawn("scale_bounds=\"100\" offset=\"0 50 0\""); // 50 cm along +y: nearer to rays from there
    vko::ClothManagerQuellan &manager = *vko::ClothManagerQuellan::instance();
    // Copied rather than referenced, so the boxes and rays below are built from fixed numbers.
    const Cloth::Bounds b = first.world_bounds();
    const struct Case {
        const char *what;
        Vector3 min, max;
        std::vector<Cloth *> found;
    } boxes[] = {
        {"around both", b.min - Vector3(1, 1, 1), b.max + Vector3(1, 51, 1), {&first, &second}},
        {"min above max", b.max + Vector3(0, 50, 0), b.min, {}},
        {"touching the first's far corner", b.max, b.max + Vector3(10, 10, 10), {&first}},
        {"beside both", b.max + Vector3(1, 1, 1), b.max + Vector3(10, 10, 10), {}},
    };
    for (const Case &c : boxes) {
        SCOPED_TRACE(c.what);
        // done must be called at the end of every walk, also when the box found nothing, so a
        // collector can rely on it to finish up.
        struct Seen : vko::Collector<Cloth *> {
            std::vector<Cloth *> cloths;
            bool finished = false;
            void collect(Cloth *const &cloth) override { cloths.push_back(cloth); }
            void done() override { finished = true; }
        } seen;
        manager.for_each_in_box(c.min, c.max, seen);
        EXPECT_EQ(seen.cloths, c.found);
        EXPECT_TRUE(seen.finished);
    }
    const Vector3 middle = (b.min + b.max) * 0.5f;
    // The ray comes from y = +100 and passes the second cloth after about 50 cm and the first
    // after about 100, yet the hits come in list order. A caller that wants the nearest has to
    // compare the distances.
    const std::vector<Cloth::Hit> hits = manager.raycast(middle + Vector3(0, 100, 0), middle - Vector3(0, 100, 0));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].cloth, &first) << "list order, though it is the farther";
    EXPECT_EQ(hits[1].cloth, &second);
    EXPECT_GT(hits[0].distance, hits[1].distance);
    // This one ends at y = 60, 10 cm before the second cloth.
    const std::vector<Cloth::Hit> short_ray = manager.raycast(middle + Vector3(0, 100, 0), middle + Vector3(0, 60, 0));
    EXPECT_TRUE(short_ray.empty())
        << "the segment's box misses the bounds, though the endless ray would hit";
}

} // namespace
