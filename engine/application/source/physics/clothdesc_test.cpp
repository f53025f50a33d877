// Cloth descriptions read from "cloth" elements: the grid, the attributes
// and flag words, meshes cut from a model with vertex groups by colour,
// the refusals, and the attachments seen as the queue items they make.

#include "physics/clothdesc.h"

#include "physics/body.h"
#include "physics/bodyowner.h"
#include "physics/cloth.h"
#include "physics/physicsqueue.h"
#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "veskox/config/node.h"

#include "tests/support/colouredmesh.h"
#include "tests/support/physicsworld.h"
#include "tests/support/poleunit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using vko::ClothDesc;
using vko::idstring;
using vko::Vector3;

// The fixture maps names to raw object pointers, reads one element at a time into a fresh
// description, and keeps either that description or the text of its refusal. The mapped objects
// are members, so their pointers stay good for the whole test. A description is a local of the
// test body, so it is destroyed before the fixture and its physics.
class ClothDescTest : public ::testing::Test {
protected:
    // A one-material model named "sheet" beside a non-model "plain".
    ClothDescTest() : sheet({{0, 0, 0}, {100, 0, 0}, {0, 0, 100}}, {}, {0, 1, 2})
    {
        objects[idstring("sheet")] = &sheet.model;
        // This one is found by name but is no model, so a cloth naming it must fail just like one
        // naming an absent object.
        objects[idstring("plain")] = &plain;
    }

    // The element read; empty when it was refused, with the message kept.
    std::unique_ptr<ClothDesc> read(const std::string &xml)
    {
        // The element lives only for this call, while the description goes back to the test, so
        // nothing the tests look at afterwards may still point into the element.
        vko::Node element;
        vko::Node::parse(element, xml);
        auto desc = std::make_unique<ClothDesc>();
        try {
            desc->read(element, objects);
        } catch (const vko::ErrorWithCStack &error) {
            // Written only on a refusal and left alone on success. A test that reads several
            // elements has to clear it itself, or it may compare an old message.
            refusal = error.what();
            return nullptr;
        }
        return desc;
    }
    std::unique_ptr<ClothDesc> grid(const std::string &attributes)
    {
        // The object attribute asks for a generated grid, where mesh would take the model's own
        // triangles. The model must still exist and have one material.
        return read("<cloth name=\"c\" object=\"sheet\" " + attributes + "/>");
    }

    // Declared first so that it is built before the mesh and the object below and destroyed after
    // them.
    vko::testing::PhysicsWorld world;
    vko::testing::ColouredMesh sheet;
    vko::Object3D plain;
    ClothDesc::ObjectMap objects;
    std::string refusal;
};

TEST_F(ClothDescTest, GridsCountCellsAsOneMoreThanFitAndAlternateTheirDiagonals)
{
    // Width 95 at the default distance 10 fits 9 whole cells, and one more makes 10, so a row has
    // 11 vertices. The height of 100 gives 11 cells and 12 rows, hence 11 * 12 = 132 vertices and
    // 10 * 11 * 2 = 220 triangles. The first two cases agree because they spell out the defaults.
    const struct Case {
        const char *attributes;
        size_t vertices, triangles, per_row;
    } cases[] = {
        {"", 144, 242, 12},
        {"width=\"100\" height=\"100\" distance=\"10\"", 144, 242, 12},
        {"width=\"95\"", 132, 220, 11},
        {"width=\"10\" height=\"10\" distance=\"10\"", 9, 8, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        const auto desc = grid(c.attributes);
        ASSERT_NE(desc, nullptr) << refusal;
        EXPECT_EQ(desc->positions.size(), c.vertices);
        EXPECT_EQ(desc->indices.size(), 3 * c.triangles);
        // Vertices run along x first, so index per_row is straight above vertex 0, one default
        // distance of 10 cm higher.
        EXPECT_FLOAT_EQ(desc->positions[c.per_row].z, desc->positions[0].z + 0.1f) << "the second row starts here";
        EXPECT_NE(desc->physx.cloth_mesh, nullptr);
        const uint16_t n = uint16_t(c.per_row);
        // Twelve indices are the four triangles of two neighbouring cells. Even the smallest case
        // has two cells in its first row, so the range stays inside the list.
        const std::vector<uint16_t> first(desc->indices.begin(), desc->indices.begin() + 12);
        // A-C-D, A-D-B for the first cell, A-C-B, B-C-D for its right neighbour.
        const std::vector<uint16_t> expected{0, n, uint16_t(n + 1), 0, uint16_t(n + 1), 1,
                                             1, uint16_t(n + 1), 2, 2, uint16_t(n + 1), uint16_t(n + 2)};
        // With 12 vertices per row this reads 0 12 13, 0 13 1, then 1 13 2, 2 13 14. The diagonal
        // flips from cell to cell, and a change to the order within a triangle would show here
        // too.
        EXPECT_EQ(first, expected);
    }
}

TEST_F(ClothDescTest, GridPositionsAreMetresInTheUprightPlaneMovedByTheOffset)
{
    // Width 20 gives 3 cells and height 10 gives 2, so a row holds 4 vertices. Vertex 4 therefore
    // starts the second row and vertex 7 ends it, at x = 5 + 30 cm. Height runs along z, and y
    // keeps the offset's value throughout.
    const auto desc = grid("width=\"20\" height=\"10\" distance=\"10\" offset=\"5 -50 100\"");
    ASSERT_NE(desc, nullptr) << refusal;
    const struct Case {
        size_t vertex;
        float x, y, z;
    } cases[] = {{0, 0.05f, -0.5f, 1.0f}, {1, 0.15f, -0.5f, 1.0f}, {4, 0.05f, -0.5f, 1.1f}, {7, 0.35f, -0.5f, 1.1f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vertex);
        EXPECT_FLOAT_EQ(desc->positions[c.vertex].x, c.x);
        EXPECT_FLOAT_EQ(desc->positions[c.vertex].y, c.y);
        EXPECT_FLOAT_EQ(desc->positions[c.vertex].z, c.z);
    }
}

TEST_F(ClothDescTest, AttributesSetTheirValuesAndFlags)
{
    constexpr uint32_t DEFAULT_FLAGS = ClothDesc::GRAVITY; // never hardware here
    // Value attributes raise their flag by being present, not by their size: a bending_stiffness
    // of 0 still gives BENDING. Switches go by the word true, so "x" and an empty string turn
    // gravity off and "yes" leaves self collision off. A null check means that only the flags
    // matter in that case.
    const struct Case {
        const char *attributes;
        uint32_t flags;
        std::function<void(const ClothDesc &)> check;
    } cases[] = {
        {"", DEFAULT_FLAGS,
         [](const ClothDesc &d) {
             EXPECT_FLOAT_EQ(d.physx.thickness, 0.01f);
             EXPECT_FLOAT_EQ(d.physx.damping_coefficient, 0.5f);
             EXPECT_FLOAT_EQ(d.physx.tear_factor, 1.5f);
             EXPECT_FLOAT_EQ(d.physx.collision_response_coefficient, 0.2f);
             EXPECT_EQ(d.physx.solver_iterations, 1u);
             EXPECT_FLOAT_EQ(d.physx.sleep_linear_velocity, -1.0f);
             EXPECT_FLOAT_EQ(d.wind_coefficient, 1.0f);
             EXPECT_FLOAT_EQ(d.bounds_scale, 2.0f);
             // The extra parentheses keep the commas of the braced list from splitting the macro's
             // arguments.
             EXPECT_EQ(d.physx.groups_mask, (vko::px::GroupsMask{129, 0, 1, 0}));
             EXPECT_EQ(d.physx.collision_group, 0);
             EXPECT_FALSE(d.in_master_scene || d.only_explicit_collisions || d.cannot_freeze);
         }},
        {"gravity=\"false\"", 0, nullptr},
        {"gravity=\"x\"", 0, nullptr},
        {"gravity=\"\"", 0, nullptr},
        {"gravity=\"true\"", DEFAULT_FLAGS, nullptr},
        {"bending_stiffness=\"0\"", DEFAULT_FLAGS | ClothDesc::BENDING,
         [](const ClothDesc &d) { EXPECT_FLOAT_EQ(d.physx.bending_stiffness, 0.0f); }},
        {"collision_response=\"0.7\"", DEFAULT_FLAGS | ClothDesc::COLLISION_TWOWAY,
         [](const ClothDesc &d) { EXPECT_FLOAT_EQ(d.physx.collision_response_coefficient, 0.7f); }},
        {"damping=\"0.25\"", DEFAULT_FLAGS | ClothDesc::DAMPING,
         [](const ClothDesc &d) { EXPECT_FLOAT_EQ(d.physx.damping_coefficient, 0.25f); }},
        {"pressure=\"2\"", DEFAULT_FLAGS | ClothDesc::PRESSURE, nullptr},
        {"tear_factor=\"3\"", DEFAULT_FLAGS | ClothDesc::TEARABLE,
         [](const ClothDesc &d) { EXPECT_FLOAT_EQ(d.physx.tear_factor, 3.0f); }},
        {"friction=\"0.9\" density=\"4\" stretching_stiffness=\"0.3\" attachment_response=\"0.6\" attachment_tear=\"2\"",
         DEFAULT_FLAGS,
         [](const ClothDesc &d) {
             // These five are copied without scaling and have no flag of their own, so the flag
             // word stays at its default.
             EXPECT_FLOAT_EQ(d.physx.friction, 0.9f);
             EXPECT_FLOAT_EQ(d.physx.density, 4.0f);
             EXPECT_FLOAT_EQ(d.physx.stretching_stiffness, 0.3f);
             EXPECT_FLOAT_EQ(d.physx.attachment_response_coefficient, 0.6f);
             EXPECT_FLOAT_EQ(d.physx.attachment_tear_factor, 2.0f);
         }},
        {"thickness=\"2\" external_acceleration=\"0 0 -981\" sleep_velocity=\"50\" solver_iterations=\"4\"",
         DEFAULT_FLAGS,
         [](const ClothDesc &d) {
             // Lengths, speeds and accelerations are written in cm and stored in metres, so each
             // is divided by 100: 2 becomes 0.02, -981 becomes -9.81 and 50 becomes 0.5.
             EXPECT_FLOAT_EQ(d.physx.thickness, 0.02f);
             EXPECT_FLOAT_EQ(d.physx.external_acceleration.z, -9.81f);
             EXPECT_FLOAT_EQ(d.physx.sleep_linear_velocity, 0.5f);
             EXPECT_EQ(d.physx.solver_iterations, 4u);
         }},
        {"solver_iterations=\"128\"", DEFAULT_FLAGS,
         [](const ClothDesc &d) { EXPECT_EQ(d.physx.solver_iterations, 128u); }},
        {"solver_iterations=\"-7\"", DEFAULT_FLAGS, // no wrap to four billion: the layer's one iteration
         [](const ClothDesc &d) { EXPECT_EQ(d.physx.solver_iterations, 0u); }},
        {"no_collision=\"true\" self_collision=\"true\" orthogonal_bending=\"true\"",
         DEFAULT_FLAGS | ClothDesc::DISABLE_COLLISION | ClothDesc::SELF_COLLISION | ClothDesc::BENDING_ORTHO, nullptr},
        {"triangle_collision=\"true\" com_damping=\"true\" self_collision=\"yes\"",
         DEFAULT_FLAGS | ClothDesc::TRIANGLE_COLLISION | ClothDesc::COMDAMPING, nullptr},
        {"software=\"true\"", DEFAULT_FLAGS, nullptr},
        {"only_explicit_collisions=\"true\" cannot_freeze=\"true\" in_master_scene=\"true\"", DEFAULT_FLAGS,
         [](const ClothDesc &d) {
             // Compared with the default mask of 129, 0, 1, 0, the attribute takes away the 1 in
             // the first word and the 1 in the third, leaving 128 alone.
             EXPECT_EQ(d.physx.groups_mask, (vko::px::GroupsMask{128, 0, 0, 0}));
             EXPECT_TRUE(d.only_explicit_collisions && d.cannot_freeze && d.in_master_scene);
         }},
        {"wind_coefficient=\"0.5\" scale_bounds=\"3\"", DEFAULT_FLAGS,
         [](const ClothDesc &d) {
             EXPECT_FLOAT_EQ(d.wind_coefficient, 0.5f);
             EXPECT_FLOAT_EQ(d.bounds_scale, 3.0f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        const auto desc = grid(c.attributes);
        ASSERT_NE(desc, nullptr) << refusal;
        // The whole word is compared, so a flag raised by mistake fails the case as surely as a
        // missing one.
        EXPECT_EQ(desc->physx.flags, c.flags);
        // The parsed element is already gone here, so the C string has to rest on storage that
        // lives as long as the description.
        EXPECT_STREQ(desc->physx.name, "c");
        // Calling an empty std::function throws, so the cases without a check must be skipped.
        if (c.check)
            c.check(*desc);
    }
}

TEST_F(ClothDescTest, SoftwareClearsTheHardwareFlagOnly)
{
    // The helper makes its own description, so this one is built by hand to get the flag in
    // between construction and reading. It shows that read edits the flag word it finds: HARDWARE
    // goes and GRAVITY stays.
    auto desc = std::make_unique<ClothDesc>();
    desc->physx.flags |= ClothDesc::HARDWARE; // as on a machine with the hardware
    vko::Node element;
    vko::Node::parse(element, "<cloth object=\"sheet\" software=\"true\"/>");
    desc->read(element, objects);
    EXPECT_EQ(desc->physx.flags, uint32_t(ClothDesc::GRAVITY));
}

TEST_F(ClothDescTest, ModelMeshesFillTheGroupsOfTheirVertexColours)
{
    const uint32_t RED = 0xFFFF0000, BLUE = 0xFF0000FF;
    // The last vertex has the blue of BLUE but an alpha of 0. Groups compare all 32 bits, so it
    // belongs to none of them.
    vko::testing::ColouredMesh coloured({{0, 0, 0}, {100, 0, 0}, {0, 0, 100}, {100, 0, 100}}, {RED, BLUE, RED, 0xFF},
                                        {0, 1, 2, 1, 3, 2});
    // The map outlives this local mesh, but its pointer is used only while reading, inside this
    // test body.
    objects[idstring("coloured")] = &coloured.model;
    const auto desc = read("<cloth name=\"c\" mesh=\"coloured\" offset=\"0 10 0\">"
                           "<vertex_group name=\"red\" color=\"255 0 0\"/>"
                           "<vertex_group name=\"nobody\" color=\"1 2 3\"/>"
                           "<vertex_group name=\"blue\" color=\"0 0 255.9\"/>"
                           "<vertex_group name=\"red\" color=\"255 0 0\"/>"
                           "</cloth>");
    ASSERT_NE(desc, nullptr) << refusal;
    EXPECT_EQ(desc->mesh_object, idstring("coloured"));
    ASSERT_EQ(desc->positions.size(), 4u);
    EXPECT_FLOAT_EQ(desc->positions[3].x, 1.0f);
    EXPECT_FLOAT_EQ(desc->positions[3].y, 0.1f) << "moved by the offset, in metres";
    EXPECT_EQ(desc->indices, (std::vector<uint16_t>{0, 1, 2, 1, 3, 2}));
    // A colour part of 255.9 is cut to 255, so "blue" still matches 0xFF0000FF and gets vertex 1.
    // A group that matched nothing and a name that was never defined both give an empty list, so
    // callers cannot tell them apart by content.
    const struct Case {
        const char *group;
        std::vector<uint32_t> vertices;
    } cases[] = {{"red", {0, 2}}, {"blue", {1}}, {"nobody", {}}, {"unknown", {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(desc->vertex_group(idstring(c.group)), c.vertices);
    }
    // Lookup by name stops at the first "red", so the second is reached by its index to show that
    // it was filled as well.
    EXPECT_EQ(desc->groups[3].vertices, (std::vector<uint32_t>{0, 2})) << "every group of the colour";
    // Addresses are compared, not contents: the reference returned for an unknown name must refer
    // to a lasting list, never to a temporary.
    EXPECT_EQ(&desc->vertex_group(idstring("unknown")), &desc->vertex_group(idstring("other"))) << "one shared list";
}

TEST_F(ClothDescTest, GridsNeverFillGroups)
{
    const auto desc = read("<cloth object=\"sheet\"><vertex_group name=\"top\" color=\"0 0 0\"/></cloth>");
    ASSERT_NE(desc, nullptr) << refusal;
    ASSERT_EQ(desc->groups.size(), 1u);
    // The attribute names only red, green and blue; the alpha is set to 255, so black becomes
    // 0xFF000000 and not 0.
    EXPECT_EQ(desc->groups[0].color, 0xFF000000u);
    EXPECT_TRUE(desc->vertex_group(idstring("top")).empty());
}

TEST_F(ClothDescTest, BadContentIsRefusedWithItsReason)
{
    // Width 300 at distance 1 makes 301 cells and 302 vertices a side, 91204 in all. Width -30 at
    // distance 10 gives -3 + 1 = -2 cells, so there is none to build. NaN and infinity are refused
    // as distances, and the huge width is refused for its count.
    const struct Case {
        const char *xml;
        const char *message;
    } cases[] = {
        {"<cloth name=\"c\" mesh=\"missing\"/>", "Could not find cloth mesh missing"},
        {"<cloth name=\"c\" mesh=\"plain\"/>", "Could not find cloth mesh plain"},
        {"<cloth name=\"c\" object=\"missing\"/>", "Could not find cloth mesh missing"},
        {"<cloth name=\"c\" object=\"sheet\" distance=\"0\"/>", "[ClothDesc] Cloth c needs a grid distance above 0"},
        {"<cloth name=\"c\" object=\"sheet\" distance=\"-5\"/>", "[ClothDesc] Cloth c needs a grid distance above 0"},
        {"<cloth name=\"c\" object=\"sheet\" distance=\"nan\"/>", "[ClothDesc] Cloth c needs a grid distance above 0"},
        {"<cloth name=\"c\" object=\"sheet\" distance=\"inf\"/>", "[ClothDesc] Cloth c needs a grid distance above 0"},
        {"<cloth name=\"c\" object=\"sheet\" width=\"300\" height=\"300\" distance=\"1\"/>",
         "[ClothDesc] Cloth c has a grid of more than 65536 vertices or of no cell"},
        {"<cloth name=\"c\" object=\"sheet\" width=\"1e30\" distance=\"1\"/>",
         "[ClothDesc] Cloth c has a grid of more than 65536 vertices or of no cell"},
        {"<cloth name=\"c\" object=\"sheet\" width=\"-30\" distance=\"10\"/>",
         "[ClothDesc] Cloth c has a grid of more than 65536 vertices or of no cell"},
        {"<cloth name=\"c\" object=\"sheet\" solver_iterations=\"2000000000\"/>",
         "[ClothDesc] Cloth c has 2000000000 solver iterations, above its bound 128"},
        {"<cloth name=\"c\" object=\"sheet\" solver_iterations=\"129\"/>",
         "[ClothDesc] Cloth c has 129 solver iterations, above its bound 128"},
        {"<cloth name=\"c\" mesh=\"two\"/>", "[ClothDesc] Cloth c needs a source model with one material"},
        {"<cloth name=\"c\" object=\"two\"/>", "[ClothDesc] Cloth c needs a source model with one material"},
        {"<cloth name=\"c\" mesh=\"point\"/>", "[ClothDesc] Cloth c has a mesh without a vertex or a triangle"},
        {"<cloth name=\"c\" mesh=\"past\"/>", "[ClothDesc] Cloth c has an index past its 3 vertices"},
        {"<cloth name=\"c\" mesh=\"huge\"/>", "[ClothDesc] Cloth c has a mesh of more than 65536 vertices"},
    };
    vko::testing::ColouredMesh two({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {}, {0, 1, 2}, {}, 2);
    vko::testing::ColouredMesh point({{0, 0, 0}}, {}, {});
    objects[idstring("two")] = &two.model;
    vko::testing::ColouredMesh past({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {}, {0, 1, 3});
    // One vertex over the limit with a valid triangle, so that the count alone can be the reason
    // for the refusal.
    vko::testing::ColouredMesh huge(std::vector<Vector3>(ClothDesc::VERTEX_LIMIT + 1), {}, {0, 1, 2});
    objects[idstring("point")] = &point.model;
    objects[idstring("past")] = &past.model;
    objects[idstring("huge")] = &huge.model;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        // Neighbouring cases expect the same text, so a message left from the case before could
        // hide a refusal that never came.
        refusal.clear();
        EXPECT_EQ(read(c.xml), nullptr);
        EXPECT_EQ(refusal, c.message);
    }
}

TEST_F(ClothDescTest, AGridOfTheMostVerticesIsKept)
{
    // 254 cells fit and one is added, so 255 cells need 256 vertices a side and 256 * 256 is
    // exactly the limit. A width of 255 would already give 257 * 256 = 65792.
    const auto desc = grid("width=\"254\" height=\"254\" distance=\"1\""); // 256 x 256
    ASSERT_NE(desc, nullptr) << refusal;
    EXPECT_EQ(desc->positions.size(), ClothDesc::VERTEX_LIMIT);
    EXPECT_EQ(*std::max_element(desc->indices.begin(), desc->indices.end()), 65535) << "the last vertex is named";
}

// ---------------------------------------------------------------- attachments

// A cloth of the pole's unit, with the queue holding what the attachments make.
class ClothAttachments : public vko::testing::PoleUnit {
protected:
    void TearDown() override
    {
        // The queued attachments run first, while the cloth and its physics cloth still exist. The
        // steps after this take things apart in the reverse order of their making.
        queue().run();
        // Still null when a test stopped before cloth_of reached the physics cloth, and then there
        // is nothing to release.
        if (physics_cloth != nullptr) {
            cloth->set_physics_cloth(nullptr); // released here, not by the cloth
            scene().scene().release_cloth(*physics_cloth);
        }
        cloth.reset();
        desc.reset(); // its mesh goes while the physics is still there
        PoleUnit::TearDown();
    }

    // The description read and a simulated cloth of the unit made from it.
    ps3_name_collision::Cloth &cloth_of(const std::string &children)
    {
        // At the default distance a 10 by 10 cloth has 2 by 2 cells, so 9 vertices in rows of 3.
        // The children must hold at least one vertex_group, because the first group is written to
        // below. Call this once per test: a second call would overwrite the physics cloth's
        // pointer without releasing the first.
        vko::Node element;
        vko::Node::parse(element, "<cloth name=\"c\" object=\"sheet\" width=\"10\" height=\"10\">" + children +
                                      "</cloth>");
        desc = std::make_unique<ClothDesc>();
        desc->read(element, objects);
        desc->groups[0].vertices = {1, 3}; // as a mesh would fill it
        cloth = desc->create_cloth(&scene(), sheet.model);
        cloth->set_unit(owner);
        // Must come before the scene's create_cloth, which is given this description.
        desc->physx.mesh_data = cloth->mesh_data(); // as becoming simulated hands it over
        physics_cloth = scene().scene().create_cloth(desc->physx);
        cloth->set_physics_cloth(physics_cloth);
        return *cloth;
    }
    static std::vector<int32_t> kinds() { return queued_kinds(); }

    ClothDesc::ObjectMap objects{{idstring("sheet"), &sheet.model}};
    std::unique_ptr<ClothDesc> desc;
    std::unique_ptr<ps3_name_collision::Cloth> cloth;
    vko::px::Cloth *physics_cloth = nullptr;
};

TEST_F(ClothAttachments, AWholeClothAttachmentStopsTheList)
{
    // Children are read in document order, so the first attach looks for "later" before it exists
    // and ends up with neither vertex nor group. With a body that means the whole cloth, and the
    // list ends there: the attach of vertex 0 queues nothing.
    auto &c = cloth_of("<vertex_group name=\"first\"/>"
                       "<attach body=\"pole\" group=\"later\" two_way=\"true\"/>"
                       "<attach vertex=\"0\"/>"
                       "<vertex_group name=\"later\"/>");
    EXPECT_EQ(desc->attachments[0].group, -1) << "a group defined later is none";
    desc->apply_attachments(c, vko::Matrix4::identity());
    ASSERT_EQ(kinds(), (std::vector<int32_t>{vko::PhysicsQueue::CLOTH_ATTACH_TO_SHAPE}));
    // For a whole cloth integer_a carries the attachment flags. The items for single vertices keep
    // the vertex number there and the flags in integer_b.
    EXPECT_EQ(queue().items()[0].with.values.integer_a, ps3_name_collision::Cloth::ATTACH_TWOWAY);
}

TEST_F(ClothAttachments, GroupVerticesArePinnedWhereTheSourceMatrixPutsThem)
{
    // The group holds vertices 1 and 3, and having no body it pins each to a point in the world,
    // one item per vertex. The attach to "missing" finds no body and is passed over, which leaves
    // three items in the order of the elements.
    auto &c = cloth_of("<vertex_group name=\"top\"/>"
                       "<attach group=\"top\"/>"
                       "<attach vertex=\"2\" body=\"pole\" tearable=\"true\" transform=\"true\"/>"
                       "<attach vertex=\"1\" body=\"missing\"/>");
    vko::Matrix4 m;
    // The matrix is in cm, so the cloth sits 10 m up while the queued positions are in metres.
    m.set_translation({0, 0, 1000});
    desc->apply_attachments(c, m);
    using Q = vko::PhysicsQueue;
    ASSERT_EQ(kinds(), (std::vector<int32_t>{Q::CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION,
                                             Q::CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION,
                                             Q::CLOTH_ATTACH_VERTEX_TO_SHAPE}));
    const struct Case {
        size_t item;
        int32_t vertex;
        vko::px::Vec3 position;
    } cases[] = {
        {0, 1, {0.1f, 0.0f, 10.0f}},  // (10, 0, 0) cm in the grid, 10 m up
        {1, 3, {0.0f, 0.0f, 10.1f}},  // the second row
        {2, 2, {0.2f, 0.0f, 5.0f}},   // in the pole's frame, 5 m below the cloth's 10 m
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.item);
        const auto &item = queue().items()[k.item];
        EXPECT_EQ(item.with.values.integer_a, k.vertex);
        // Compared with a tolerance because the positions have gone through a matrix and a change
        // of units, and the last one also into the body's frame.
        EXPECT_NEAR(item.with.values.vector_a.x, k.position.x, 1e-5f);
        EXPECT_NEAR(item.with.values.vector_a.y, k.position.y, 1e-5f);
        EXPECT_NEAR(item.with.values.vector_a.z, k.position.z, 1e-5f);
    }
    EXPECT_EQ(queue().items()[2].with.values.integer_b, ps3_name_collision::Cloth::ATTACH_TEARABLE);
    // Only the attach with transform="true" sets the anchor, so it names that element's vertex and
    // body and not those of the pinned group.
    EXPECT_EQ(c.anchor_vertex(), 2);
    EXPECT_EQ(c.anchor_body(), c.model_body(idstring("pole")));
}

} // namespace
