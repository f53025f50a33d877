/*
 * Checks the shared behaviour of GUI drawables through their concrete kinds: what each setter
 * queues and invalidates, when render copies change, how templates and materials are chosen, and
 * how many triangles a kind reports. The fixture's deferred freezer holds every notification until
 * a test flushes it. Tests therefore flush once to settle construction, make a change, and then
 * look at the queue or flush again to see the render copies. The geometry version serves as the
 * sign of an invalidation.
 */
#include "veskox/gui/workspaceobject.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/device/texture.h"
#include "veskox/gui/workspace.h"
#include "veskox/gui/workspacegradient.h"
#include "veskox/gui/workspacepolyline.h"
#include "veskox/gui/workspacerect.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

namespace {

using namespace vko_gui;

// Records queue with a deferred freezer, so that every notification shows
// as an entry and the render copies change only at the flush.
class WorkspaceObjectTest : public ::testing::Test {
protected:
    size_t queued_after(const std::function<void()> &change)
    {
        // Empties the queue first, so that records queued by construction are not counted as part
        // of the change.
        freezer.flush(false);
        change();
        return freezer.dynamic_count();
    }

    // Members are destroyed in reverse order, so the workspace goes while the freezer still
    // exists, and objects made in a test body go before both.
    vko::RenderingEnvironment environment{true};
    vko::RenderStateFreezer freezer{true};
    Workspace workspace;
};

// Which setters queue a record and which invalidate the drawing, without a
// merger: blend, wrap and template changes only split atoms, so they
// invalidate only where a merger keeps atoms.
TEST_F(WorkspaceObjectTest, SettersQueueTheirRecordAndInvalidateAsTheTableSays)
{
    vko::SimpleTexture texture;
    struct Case {
        const char *name;
        std::function<void(WorkspaceMultiBitmap &)> change;
        // Entries in the freezer after the change; the next field tells whether the geometry
        // version moved.
        size_t queued;
        bool invalidates;
    };
    // The object starts white, which makes the second colour row a repeat that must do nothing.
    // Material null is likewise what a new object already has. The other rows expect exactly one
    // entry, even where a channel setter has to grow the list as well.
    const Case cases[] = {
        {"set_rect", [](WorkspaceMultiBitmap &o) { o.set_rect(1, 2, 3, 4); }, 1, true},
        {"set_color", [](WorkspaceMultiBitmap &o) { o.set_color(1, 0, 0, 1); }, 1, true},
        {"set_color, the same colour", [](WorkspaceMultiBitmap &o) { o.set_color(1, 1, 1, 1); }, 0, false},
        {"set_layer", [](WorkspaceMultiBitmap &o) { o.set_layer(2); }, 1, true},
        {"set_blend_mode", [](WorkspaceMultiBitmap &o) { o.set_blend_mode(4, 1); }, 1, false},
        {"set_wrap_mode", [](WorkspaceMultiBitmap &o) { o.set_wrap_mode(3); }, 1, false},
        {"set_render_template", [](WorkspaceMultiBitmap &o) { o.set_render_template(vko::idstring("x")); }, 1, false},
        {"set_rotation", [](WorkspaceMultiBitmap &o) { o.set_rotation(0.5f); }, 1, true},
        {"set_channel_count", [](WorkspaceMultiBitmap &o) { o.set_channel_count(2); }, 1, true},
        {"set_channel_rect", [](WorkspaceMultiBitmap &o) { o.set_channel_rect(1, 0, 0, 1, 1); }, 1, true},
        {"set_channel_coordinates", [](WorkspaceMultiBitmap &o) { o.set_channel_coordinates(0, {}); }, 1, true},
        {"set_material, none again", [](WorkspaceMultiBitmap &o) { o.set_material(nullptr); }, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row keeps the defaults that the repeat rows depend on.
        WorkspaceMultiBitmap object(&workspace);
        const uint32_t version = object.geometry_version();
        EXPECT_EQ(queued_after([&] { c.change(object); }), c.queued);
        EXPECT_EQ(object.geometry_version() != version, c.invalidates);
    }
}

TEST_F(WorkspaceObjectTest, BlendAndWrapInvalidateWhenTheWorkspaceIsMerged)
{
    // Stands for the GUI manager's merger, which these objects only test for.
    alignas(16) unsigned char merger_stand_in[64];
    // Any non-null pointer makes the workspace count as merged.
    workspace.atom_merger = reinterpret_cast<AtomMerger *>(merger_stand_in);
    for (const std::function<void(WorkspaceRect &)> &change :
         {std::function<void(WorkspaceRect &)>([](WorkspaceRect &o) { o.set_blend_mode(8, 0); }),
          std::function<void(WorkspaceRect &)>([](WorkspaceRect &o) { o.set_wrap_mode(3); }),
          std::function<void(WorkspaceRect &)>([](WorkspaceRect &o) { o.set_render_template(vko::idstring("y")); })}) {
        WorkspaceRect rect(&workspace);
        // Read after construction, because setting the initial template on a merged workspace can
        // itself raise the version.
        const uint32_t version = rect.geometry_version();
        change(rect);
        EXPECT_EQ(rect.geometry_version(), version + 1);
    }
    workspace.atom_merger = nullptr;
}

TEST_F(WorkspaceObjectTest, TheRenderCopyChangesOnlyAtTheFlush)
{
    WorkspaceBitmap bitmap(&workspace);
    // Settles the records queued by construction, so the values below differ from the render
    // copies only through the setters.
    freezer.flush(false);
    bitmap.set_rect(1, 2, 3, 4);
    bitmap.set_color(0.5f, 0.5f, 0.5f, 1);
    bitmap.set_blend_mode(4, 1);
    bitmap.set_texture_rect(0.5f, 0.25f, 0.5f, 0.5f);
    bitmap.set_rotation(1);
    // The render copies still hold the defaults: no width, white, destination blend 5, full
    // texture corners and no rotation.
    EXPECT_EQ(bitmap.render_record().width, 0);
    EXPECT_EQ(bitmap.render_record().color[0], 1);
    EXPECT_EQ(bitmap.render_record().destination_blend, 5);
    EXPECT_EQ(bitmap.render_kind_record().uv[3].u, 1);
    EXPECT_EQ(bitmap.render_kind_record().rotation, 0);
    freezer.flush(false);
    EXPECT_EQ(bitmap.render_record().width, 3);
    EXPECT_EQ(bitmap.render_record().color[0], 0.5f);
    EXPECT_EQ(bitmap.render_record().destination_blend, 1);
    // Corner 3 is the far one: u is 0.5 + 0.5 = 1 and v is 0.25 + 0.5 = 0.75. Its u was 1 before
    // as well, so the v is what shows the change. Corner 1 has the far u and the near v, 0.25.
    EXPECT_EQ(bitmap.render_kind_record().uv[3].u, 1);
    EXPECT_EQ(bitmap.render_kind_record().uv[3].v, 0.75f);
    EXPECT_EQ(bitmap.render_kind_record().uv[1].u, 1);
    EXPECT_EQ(bitmap.render_kind_record().uv[1].v, 0.25f);
    EXPECT_EQ(bitmap.render_kind_record().rotation, 1);
}

TEST_F(WorkspaceObjectTest, ANaNColourIsNeverTheSame)
{
    WorkspaceRect rect(&workspace);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    rect.set_color(nan, 1, 1, 1);
    const uint32_t version = rect.geometry_version();
    // The early return needs all four components to compare equal, and the first fails, so an
    // identical call still queues once and raises the version once.
    EXPECT_EQ(queued_after([&] { rect.set_color(nan, 1, 1, 1); }), 1u);
    EXPECT_EQ(rect.geometry_version(), version + 1);
}

// The two default templates follow the texture; a custom one stays.
TEST_F(WorkspaceObjectTest, TheDefaultTemplateFollowsTheTexture)
{
    vko::SimpleTexture texture;
    const vko::idstring plain("VertexColor"), textured("VertexColorTextured"), custom("Glow");
    WorkspaceBitmap bitmap(&workspace);
    EXPECT_EQ(bitmap.record().game().render_template_name, plain);
    bitmap.set_texture(&texture);
    EXPECT_EQ(bitmap.record().game().render_template_name, textured);
    // Taken once the texture is set. The workspace has no merger, so the template switch that
    // follows a texture change does not raise the version either.
    const uint32_t version = bitmap.geometry_version();
    EXPECT_EQ(queued_after([&] { bitmap.set_texture(&texture); }), 0u) << "the same texture: nothing";
    bitmap.set_texture(nullptr);
    EXPECT_EQ(bitmap.record().game().render_template_name, plain);
    EXPECT_EQ(bitmap.geometry_version(), version) << "a texture change leaves invalidating to the caller";

    // This name is neither of the two defaults, so the update returns early whether a texture is
    // set or removed.
    bitmap.set_render_template(custom);
    bitmap.set_texture(&texture);
    EXPECT_EQ(bitmap.record().game().render_template_name, custom);
    bitmap.set_texture(nullptr);
    EXPECT_EQ(bitmap.record().game().render_template_name, custom);

    WorkspaceMultiBitmap multi(&workspace);
    // This kind starts with the textured template even before it has a material, unlike the plain
    // rectangle below.
    EXPECT_EQ(multi.record().game().render_template_name, textured);
    WorkspaceRect rect(&workspace);
    EXPECT_EQ(rect.record().game().render_template_name, plain);
}

// The name is looked up in the engine root's database, with its version;
// no root, no template.
TEST_F(WorkspaceObjectTest, TemplatesAreLookedUpInTheRootsDatabase)
{
    // Must come before the root is made: with no root the look-up is skipped, leaving a null
    // template and version 0.
    WorkspaceRect without_root(&workspace);
    EXPECT_EQ(without_root.record().game().render_template, nullptr);
    EXPECT_EQ(without_root.record().game().template_generation, 0);
    vko::Vesko root;
    WorkspaceRect rect(&workspace);
    // A failed look-up still records the name and the database version; only the template pointer
    // stays null.
    rect.set_render_template(vko::idstring("NoSuchTemplate"));
    EXPECT_EQ(rect.record().game().render_template_name, vko::idstring("NoSuchTemplate"));
    EXPECT_EQ(rect.record().game().render_template, nullptr);
    EXPECT_EQ(rect.record().game().template_generation, int32_t(root.render_template_database().version()));
}

// A multi-bitmap takes its textures and template from its material; with
// none it has no texture and the kind's own template.
TEST_F(WorkspaceObjectTest, AMultiBitmapReadsItsMaterial)
{
    vko::Vesko root;
    vko::SimpleTexture diffuse, opacity;
    vko::Material material;
    // The index in the material is the channel asked for below: 0 and 3 are filled, so channel 4
    // must give null.
    material.textures[0] = &diffuse;
    material.textures[3] = &opacity;
    WorkspaceMultiBitmap multi(&workspace);
    EXPECT_EQ(multi.texture(0, 0), nullptr);
    EXPECT_EQ(multi.material(), nullptr);
    multi.set_material(&material);
    // The material is set on the game side, so it has to be flushed before the render side is
    // asked for it.
    freezer.flush(false);
    EXPECT_EQ(multi.material(), &material);
    EXPECT_EQ(multi.texture(0, 0), &diffuse);
    EXPECT_EQ(multi.texture(3, 0), &opacity);
    EXPECT_EQ(multi.texture(4, 0), nullptr);
    EXPECT_EQ(multi.shader_parameters(0)->material(), &material);
    // The cast turns the expected pointer into the same base type, so that the two addresses can
    // be compared. Without a material the method would return this very object.
    EXPECT_NE(multi.shader_parameters(0)->rasterizer_sp(), static_cast<vko::RasterizerSP *>(multi.shader_parameters(0)))
        << "a material answers the rasterizer part";
    multi.set_material(nullptr);
    freezer.flush(false);
    EXPECT_EQ(multi.texture(0, 0), nullptr);
    EXPECT_EQ(multi.shader_parameters(0)->material(), nullptr);
    EXPECT_EQ(multi.record().game().render_template_name, vko::idstring("VertexColorTextured"));
}

// Channels grow with the corners (0, 0), (1, 0), (0, 1), (1, 1); an index
// at or past the count grows the list first; eight at most.
TEST_F(WorkspaceObjectTest, MultiBitmapChannelsGrowAndShrink)
{
    WorkspaceMultiBitmap multi(&workspace);
    // A reference to the list itself, not to an element, so it stays usable while the list grows
    // and shrinks.
    const std::vector<CornerUvs> &channels = multi.kind_record().game().channels;
    // Index 2 needs three channels, so those before it are filled with the default corners,
    // checked through the 1s in channel 0. Channel 2 then ends at u 0.5 + 0.25 = 0.75 and v 0.5 +
    // 0.5 = 1.
    multi.set_channel_rect(2, 0.5f, 0.5f, 0.25f, 0.5f);
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[0][1].u, 1);
    EXPECT_EQ(channels[0][2].v, 1);
    EXPECT_EQ(channels[2][3].u, 0.75f);
    EXPECT_EQ(channels[2][3].v, 1);
    // Pairs are stored in corner order, so corner 2 takes the third pair, with u 5.
    multi.set_channel_coordinates(3, {UvPair{1, 2}, UvPair{3, 4}, UvPair{5, 6}, UvPair{7, 8}});
    ASSERT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels[3][2].u, 5);
    multi.set_channel_count(1);
    EXPECT_EQ(channels.size(), 1u);
    multi.set_channel_count(8);
    EXPECT_EQ(channels.size(), 8u);
    // Nine channels are refused, and so is index 8, which would need a ninth. Both throw without
    // changing the list, as the last size check shows.
    EXPECT_THROW(multi.set_channel_count(9), vko::ErrorWithCStack);
    EXPECT_THROW(multi.set_channel_rect(8, 0, 0, 1, 1), vko::ErrorWithCStack);
    EXPECT_EQ(channels.size(), 8u);
}

TEST_F(WorkspaceObjectTest, TypeIdsAndCounts)
{
    WorkspaceRect rect(&workspace);
    EXPECT_EQ(rect.type_id(), 0xAA81ED57u);
    EXPECT_TRUE(rect.is_kind_of(0xAA81ED57u));
    // A kind matches its own id alone; the root type's id is not accepted as a base.
    EXPECT_FALSE(rect.is_kind_of(vko::RTTI::ROOT_TYPE_ID));
    EmptyWorkspaceObject empty(&workspace);
    EXPECT_EQ(empty.triangle_count(0), 0);
    const uint32_t version = empty.geometry_version();
    // The base setter still calls invalidate, but this kind overrides it to do nothing, so the
    // version stays.
    empty.set_rect(1, 1, 1, 1);
    EXPECT_EQ(empty.geometry_version(), version);

    WorkspacePolyline line(&workspace);
    WorkspacePolygon polygon(&workspace);
    WorkspaceGradient gradient(&workspace);
    struct Case {
        size_t points;
        bool closed;
        int32_t triangles;
    };
    // Each segment takes two triangles. An open line of n points has n - 1 segments and a closed
    // one has n, so 2 open points give 2 triangles and 5 closed points give 10. No points give
    // none either way, and a single point draws only when closed.
    for (const Case &c : {Case{0, false, 0}, Case{0, true, 0}, Case{1, false, 0}, Case{1, true, 2},
                          Case{2, false, 2}, Case{5, true, 10}}) {
        line.kind_record().game().points.assign(c.points, {});
        line.kind_record().game().closed = c.closed;
        // Points are written straight into the game copy, with no setter to queue them, so the
        // record must be queued and flushed before the count can see them.
        line.queue_kind();
        freezer.flush(false);
        EXPECT_EQ(line.triangle_count(0), c.triangles) << c.points << (c.closed ? " closed" : " open");
    }
    // Seven vertices hold two whole triangles; the one left over adds nothing.
    polygon.kind_record().game().vertices.resize(7);
    polygon.queue_kind();
    // Three stops make four bands, hence 2 * 3 + 2 = 8 triangles; their positions and colours do
    // not affect the count.
    gradient.kind_record().game().stops.resize(3);
    gradient.queue_kind();
    freezer.flush(false);
    EXPECT_EQ(polygon.triangle_count(0), 2);
    EXPECT_EQ(gradient.triangle_count(0), 8);
}

} // namespace
