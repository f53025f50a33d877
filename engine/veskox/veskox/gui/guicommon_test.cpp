/*
 * Checks the bytes GUI drawables write against reference buffers found by name, and the colour
 * packing, the vertex declaration and the multi-channel checks directly. Small builders make a
 * drawable in the test's workspace, and a table pairs builders with reference names. One helper
 * writes a drawable into a buffer sized from its own triangle count, with guard bytes behind it.
 * The bytes are then read back field by field, either compared within a rounding tolerance or
 * tested for being finite.
 */
#include "veskox/gui/guicommon.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/gui/workspace.h"
#include "veskox/gui/workspacegradient.h"
#include "veskox/gui/workspacepolyline.h"
#include "veskox/gui/workspacerect.h"
#include "veskox/utility/error.h"

#include "tests/support/guireference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

namespace {

using namespace vko_gui;
using vko::testing::gui_reference;

constexpr float PI = 3.14159265358979f;
// The four channels of TINT differ, so a swapped pair shows: it packs to BFFF7F3F, alpha first.
const std::array<float, 4> WHITE{1, 1, 1, 1}, TINT{1.0f, 0.5f, 0.25f, 0.75f}, RED{1, 0, 0, 1}, BLUE{0, 0, 1, 1},
    GREEN{0, 1, 0, 0.5f};

void set_color(WorkspaceObject &o, const std::array<float, 4> &c) { o.set_color(c[0], c[1], c[2], c[3]); }

void set_clip(WorkspaceObject &o, float x, float y, float w, float h)
{
    WorkspaceObject::Interface &r = o.record().game();
    r.clip_x = x, r.clip_y = y, r.clip_width = w, r.clip_height = h;
    o.queue();
}

// Returns the concrete type, so that a case can still reach the drawable's own record before it is
// handed on as a WorkspaceObject.
template <class T> std::unique_ptr<T> made(Workspace &ws, float x, float y, float w, float h, const std::array<float, 4> &c)
{
    auto o = std::make_unique<T>(&ws);
    o->set_rect(x, y, w, h);
    set_color(*o, c);
    return o;
}

// The rectangle is fixed at 64 by 32, so cases differ in colour, stops and direction. Stops are
// stored with packed colours, hence the conversion.
std::unique_ptr<WorkspaceObject> gradient(Workspace &ws, const std::array<float, 4> &c,
                                          std::vector<std::pair<float, std::array<float, 4>>> stops, int vertical)
{
    auto o = made<WorkspaceGradient>(ws, 0, 0, 64, 32, c);
    for (const auto &[position, color] : stops)
        o->kind_record().game().stops.push_back({position, pack_color(color)});
    o->kind_record().game().vertical = vertical;
    o->queue_kind();
    return o;
}

std::unique_ptr<WorkspaceObject> polyline(Workspace &ws, float x, float y, float w, float h,
                                          std::vector<vko::Vector3> points, bool closed, float width)
{
    auto o = made<WorkspacePolyline>(ws, x, y, w, h, TINT);
    o->kind_record().game().points = std::move(points);
    o->kind_record().game().closed = closed;
    o->kind_record().game().line_width = width;
    o->queue_kind();
    return o;
}

// The name is the key into the reference buffers. The drawable is made late, by a function,
// because it needs the workspace of the running test.
struct GeometryCase {
    const char *name;
    std::function<std::unique_ptr<WorkspaceObject>(Workspace &)> make;
};

// In the quad's corner order: (x, y), then right, then below, then both. The values stay off 0 and
// 1, so a default range would not pass for them.
const CornerUvs BITMAP_UVS = {UvPair{0.1f, 0.2f}, UvPair{0.9f, 0.2f}, UvPair{0.1f, 0.8f}, UvPair{0.9f, 0.8f}};
// The three ranges differ, so a channel written in another's place shows.
const CornerUvs THREE_UVS[3] = {
    {UvPair{0, 0}, UvPair{1, 0}, UvPair{0, 1}, UvPair{1, 1}},
    {UvPair{0.5f, 0.5f}, UvPair{1, 0.5f}, UvPair{0.5f, 1}, UvPair{1, 1}},
    {UvPair{0.25f, 0}, UvPair{0.5f, 0}, UvPair{0.25f, 1}, UvPair{0.5f, 1}},
};
const std::vector<vko::Vector3> SQUARE = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// The same drawables as the reference script's GEOMETRY list, by name.
const GeometryCase GEOMETRY_CASES[] = {
    {"rect_inside", [](Workspace &ws) { return made<WorkspaceRect>(ws, 10, 20, 100, 50, TINT); }},
    {"rect_half_outside",
     [](Workspace &ws) {
         auto o = made<WorkspaceRect>(ws, 10, 20, 100, 50, TINT);
         // The rectangle spans x 10 to 110 and the clip starts at 60, so the right half, 50 wide,
         // is left; y 20 to 70 is untouched.
         set_clip(*o, 60, 0, 200, 200);
         return o;
     }},
    {"rect_wholly_outside",
     [](Workspace &ws) {
         auto o = made<WorkspaceRect>(ws, 10, 20, 100, 50, TINT);
         set_clip(*o, 300, 300, 50, 50);
         return o;
     }},
    {"rect_rotated_leaving_clip",
     [](Workspace &ws) {
         auto o = made<WorkspaceRect>(ws, 10, 20, 100, 50, TINT);
         set_clip(*o, 60, 0, 200, 200);
         // A turned quad may reach past its clip: the 50 by 50 half that is left, turned by 45
         // degrees about its centre (85, 45), would reach x of about 49.6, while the clip starts
         // at 60.
         o->set_rotation(PI / 4);
         return o;
     }},
    {"bitmap_half_outside",
     [](Workspace &ws) {
         auto o = made<WorkspaceBitmap>(ws, 10, 20, 100, 50, WHITE);
         o->set_texture_coordinates(BITMAP_UVS);
         // Cuts above and below: the clip keeps y 30 to 50 of 20 to 70, fractions 0.2 and 0.6 of
         // the height, so v 0.2 to 0.8 becomes 0.32 to 0.56.
         set_clip(*o, 0, 30, 200, 20);
         return o;
     }},
    {"multi_bitmap_three_channels",
     [](Workspace &ws) {
         auto o = made<WorkspaceMultiBitmap>(ws, 10, 20, 100, 50, TINT);
         for (uint32_t k = 0; k < 3; ++k)
             o->set_channel_coordinates(k, THREE_UVS[k]);
         // Keeps x 35 to 85 of 10 to 110, fractions 0.25 and 0.75. The u ranges then become 0.25
         // to 0.75, 0.625 to 0.875 and 0.3125 to 0.4375, so every channel has to be interpolated
         // on its own.
         set_clip(*o, 35, 0, 50, 200);
         return o;
     }},
    {"gradient_no_stops", [](Workspace &ws) { return gradient(ws, TINT, {}, 0); }},
    {"gradient_vertical_stops", [](Workspace &ws) { return gradient(ws, WHITE, {{0.25f, RED}, {0.75f, BLUE}}, 1); }},
    {"gradient_clipped_across_a_band",
     [](Workspace &ws) {
         auto o = gradient(ws, WHITE, {{0.5f, GREEN}}, 0);
         // The stop lies halfway along 64, at 32, so a cut at x 16 falls inside the first band and
         // needs a colour between the band's two ends.
         set_clip(*o, 16, 0, 100, 100);
         return o;
     }},
    {"gradient_rotated",
     [](Workspace &ws) {
         auto o = gradient(ws, WHITE, {{0.5f, RED}}, 0);
         o->set_rotation(0.5f);
         return o;
     }},
    {"polyline_open_two_points",
     [](Workspace &ws) { return polyline(ws, 10, 10, 100, 50, {{0, 0, 0}, {1, 0, 0}}, false, 4); }},
    {"polyline_closed_square", [](Workspace &ws) { return polyline(ws, 10, 10, 100, 50, SQUARE, true, 2); }},
    {"polyline_straight_run",
     [](Workspace &ws) { return polyline(ws, 0, 0, 100, 100, {{0, 0, 0}, {0.5f, 0, 0}, {1, 0, 0}}, false, 2); }},
    {"polyline_repeated_points",
     [](Workspace &ws) {
         // The second and third points are equal, so the segment between them has no length and
         // gives no direction.
         return polyline(ws, 0, 0, 100, 100, {{0, 0, 0}, {0.5f, 0, 0}, {0.5f, 0, 0}, {0.5f, 0.5f, 0}}, false, 2);
     }},
    {"polyline_all_points_equal",
     [](Workspace &ws) { return polyline(ws, 0, 0, 100, 100, std::vector<vko::Vector3>(3, {0.5f, 0.5f, 0}), true, 2); }},
    {"polyline_one_point_open",
     [](Workspace &ws) { return polyline(ws, 0, 0, 100, 100, {{0.5f, 0.5f, 0}}, false, 2); }},
    {"polyline_one_point_closed",
     [](Workspace &ws) { return polyline(ws, 0, 0, 100, 100, {{0.5f, 0.5f, 0}}, true, 2); }},
    {"polyline_rotated",
     [](Workspace &ws) {
         auto o = polyline(ws, 0, 0, 100, 100, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, false, 2);
         o->set_rotation(0.3f);
         return o;
     }},
    {"polygon_uncoloured_after_set_color",
     [](Workspace &ws) {
         auto o = made<WorkspacePolygon>(ws, 10, 20, 100, 50, WHITE);
         // The flag at the end says whether the vertex's colour is its own; the third has it and
         // stays red.
         o->kind_record().game().vertices = {
             {0, 0, 0, 0, false}, {1, 0, 0.5f, 0, false}, {0, 1, 0, pack_color(RED), true}};
         o->queue_kind();
         set_color(*o, GREEN); // recolours the vertices without a colour of their own
         return o;
     }},
};

// 64 bytes have room for two whole textured vertices of 24, so a vertex too many lands in the
// canary.
constexpr size_t CANARY = 64;
// Not zero, so that a degenerate vertex written too far shows as well.
constexpr uint8_t CANARY_BYTE = 0xA5;

// The object's vertices, written into a buffer of exactly the announced
// size followed by a canary that must come through untouched.
std::vector<uint8_t> written(WorkspaceObject &o)
{
    // A rectangle has two triangles without uvs, 3 × 2 × 16 = 96 bytes; a bitmap has 3 × 2 × 24 =
    // 144.
    const size_t size = 3 * size_t(o.triangle_count(0)) * gui_vertex_size(o.uv_channel_count());
    std::vector<uint8_t> buffer(size + CANARY, CANARY_BYTE);
    o.write_vertices(buffer.data(), 0);
    for (size_t i = size; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], CANARY_BYTE) << "written past the announced vertices at byte " << i;
    // Drops the canary, so callers compare and count vertex bytes alone.
    buffer.resize(size);
    return buffer;
}

float float_at(const std::vector<uint8_t> &bytes, size_t offset)
{
    float f;
    // Copied rather than read through a cast pointer, which the aliasing rules forbid.
    std::memcpy(&f, bytes.data() + offset, 4);
    return f;
}

uint32_t word_at(const std::vector<uint8_t> &bytes, size_t offset)
{
    uint32_t w;
    std::memcpy(&w, bytes.data() + offset, 4);
    return w;
}

// Floats within float rounding, colours within one step per byte (a
// fraction on either side of a truncation).
void expect_same_vertices(const std::vector<uint8_t> &actual, const std::vector<uint8_t> &expected, size_t vertex_size)
{
    // A different size leaves this helper at once, before the loop could read past the shorter
    // buffer.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t offset = 0; offset < actual.size(); offset += 4) {
        // Fields are four bytes wide: 0 to 2 the position, 3 the colour, 4 and up the uvs. With
        // 24-byte vertices offset 36 is field 3 of vertex 1.
        const size_t field = (offset % vertex_size) / 4;
        SCOPED_TRACE("vertex " + std::to_string(offset / vertex_size) + " field " + std::to_string(field));
        if (field == 3) {
            const uint32_t a = word_at(actual, offset), e = word_at(expected, offset);
            // Byte by byte, since one step in a high byte would be a huge difference in the whole
            // word.
            for (int shift = 0; shift < 32; shift += 8)
                EXPECT_NEAR(int((a >> shift) & 0xFF), int((e >> shift) & 0xFF), 1) << std::hex << a << " " << e;
        } else {
            const float a = float_at(actual, offset), e = float_at(expected, offset);
            // The relative part lets large coordinates round more: around 100 the tolerance is
            // about 0.0011.
            EXPECT_NEAR(a, e, 1e-4f + 1e-5f * std::abs(e));
        }
    }
}

class GuiGeometry : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the environment and the freezer
    // outlive the workspace.
    vko::RenderingEnvironment environment{false};
    vko::RenderStateFreezer freezer{false};
    Workspace workspace;
};

// Every writer against the reference's bytes, each writing exactly three
// vertices per counted triangle.
TEST_F(GuiGeometry, WritersMatchTheReferenceBuffers)
{
    for (const GeometryCase &c : GEOMETRY_CASES) {
        SCOPED_TRACE(c.name);
        const auto found = gui_reference().vertices.find(c.name);
        // Ends the test here if the reference lacks the name, before the iterator is dereferenced.
        ASSERT_NE(found, gui_reference().vertices.end());
        std::unique_ptr<WorkspaceObject> object = c.make(workspace);
        EXPECT_EQ(3 * size_t(object->triangle_count(0)), found->second.count);
        expect_same_vertices(written(*object), found->second.bytes, gui_vertex_size(object->uv_channel_count()));
    }
}

// The edge cases the table shows, stated plainly.
TEST_F(GuiGeometry, TheReferenceCasesShowTheEdgeRules)
{
    auto o = made<WorkspaceRect>(workspace, 10, 20, 100, 50, TINT);
    set_clip(*o, 300, 300, 50, 50);
    for (size_t v = 0; v < 6; ++v)
        EXPECT_EQ(float_at(written(*o), 16 * v), 0.0f) << "a quad clipped away lies at the origin";

    auto g = gradient(workspace, WHITE, {{0.25f, RED}, {0.75f, BLUE}}, 1);
    // Stops at 0.25 and 0.75 divide the rectangle into three bands of two triangles.
    EXPECT_EQ(g->triangle_count(0), 6);
    // Called for its effect on the object: the stops read next must be the same after writing.
    written(*g);
    // The builder returns the base type, so the gradient's own record needs the cast.
    const std::vector<GradientStop> &after = static_cast<WorkspaceGradient &>(*g).render_kind_record().stops;
    ASSERT_EQ(after.size(), 2u) << "the stop list is left as it was";
    EXPECT_EQ(after[0].position, 0.25f);
    EXPECT_EQ(after[0].color, pack_color(RED));
    EXPECT_EQ(after[1].position, 0.75f);
    EXPECT_EQ(after[1].color, pack_color(BLUE));

    auto m = made<WorkspaceMultiBitmap>(workspace, 0, 0, 10, 10, WHITE);
    m->set_channel_count(3);
    // 16 bytes of position and colour plus 3 × 8 of uvs.
    EXPECT_EQ(gui_vertex_size(m->uv_channel_count()), 40u);
    EXPECT_EQ(written(*m).size(), 6 * 40u);
}

// Not finite: never a NaN or an infinity in a buffer, and the count stays
// what triangle_count said.
TEST_F(GuiGeometry, NonFiniteInputWritesDegenerateTrianglesAtTheOrigin)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        std::function<std::unique_ptr<WorkspaceObject>(Workspace &)> make;
        size_t vertices;
    };
    // The expected counts follow from the shapes, not from the bad values: one stop makes two
    // bands and 12 vertices, a closed line of three points three segments and 18, a single polygon
    // triangle 3.
    const Case cases[] = {
        {"rect with a NaN x", [&](Workspace &ws) { return made<WorkspaceRect>(ws, nan, 0, 10, 10, WHITE); }, 6},
        {"rect of infinite width", [&](Workspace &ws) { return made<WorkspaceRect>(ws, 0, 0, inf, 10, WHITE); }, 6},
        {"rotated rect with a NaN angle",
         [&](Workspace &ws) {
             auto o = made<WorkspaceRect>(ws, 0, 0, 10, 10, WHITE);
             // The rectangle itself is finite; the cosine and sine of a NaN angle are NaN and
             // spread to the corners in the rotation.
             o->set_rotation(nan);
             return o;
         },
         6},
        {"bitmap with a NaN clip",
         [&](Workspace &ws) {
             auto o = made<WorkspaceBitmap>(ws, 0, 0, 10, 10, WHITE);
             // Comparisons with NaN are false, so the quad counts neither as inside the clip nor
             // as outside. In clip_any the left edge becomes NaN, the interpolation carries it
             // into the corners, and the finite test before writing has to catch it.
             set_clip(*o, nan, 0, 5, 5);
             return o;
         },
         6},
        {"gradient with a NaN stop",
         [&](Workspace &ws) { return gradient(ws, WHITE, {{nan, RED}}, 0); }, 12},
        {"polyline with a NaN point",
         [&](Workspace &ws) { return polyline(ws, 0, 0, 10, 10, {{0, 0, 0}, {nan, 1, 0}, {1, 1, 0}}, true, 1); }, 18},
        {"polyline with a huge point",
         [&](Workspace &ws) { return polyline(ws, 0, 0, 10, 10, {{0, 0, 0}, {3e38f, 1, 0}}, false, 1); }, 6},
        {"polygon with an infinite z",
         [&](Workspace &ws) {
             auto o = made<WorkspacePolygon>(ws, 0, 0, 10, 10, WHITE);
             // x and y are finite here, so this one depends on z being tested too.
             o->kind_record().game().vertices = {{0, 0, inf, 0, false}, {1, 0, 0, 0, false}, {0, 1, 0, 0, false}};
             return o;
         },
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<WorkspaceObject> o = c.make(workspace);
        const std::vector<uint8_t> bytes = written(*o);
        const size_t size = gui_vertex_size(o->uv_channel_count());
        EXPECT_EQ(bytes.size(), c.vertices * size);
        bool some_degenerate = false;
        for (size_t v = 0; v < c.vertices; ++v) {
            const float x = float_at(bytes, size * v), y = float_at(bytes, size * v + 4),
                        z = float_at(bytes, size * v + 8);
            EXPECT_TRUE(std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) << "vertex " << v;
            // One vertex at the origin is enough, as a drawable of several pieces may still write
            // its finite ones.
            some_degenerate |= x == 0 && y == 0 && z == 0;
        }
        EXPECT_TRUE(some_degenerate);
    }
}

TEST(GuiCommon, PackColorClampsTruncatesAndReadsNaNAsZero)
{
    struct Case {
        std::array<float, 4> color;
        uint32_t packed;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Inputs are in the order r, g, b, a, while the packed word starts with alpha. In the third
    // case 2 clamps to FF and -1 to 00, and 0.999 × 255 = 254.7 truncates to FE.
    const Case cases[] = {
        {{1, 1, 1, 1}, 0xFFFFFFFFu},
        {{1.0f, 0.5f, 0.25f, 0.75f}, 0xBFFF7F3Fu},
        {{2, -1, 0.999f, 0}, 0x00FF00FEu},
        {{nan, nan, nan, nan}, 0x00000000u},
        {{std::numeric_limits<float>::infinity(), 0, 0, 1}, 0xFFFF0000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.packed);
        EXPECT_EQ(pack_color(c.color), c.packed);
    }
}

// The multi-channel checks raise the engine's consistency error with the
// texts the logs know.
TEST(GuiCommon, MultiChannelChecksNameTheirConditions)
{
    GuiMultiCorner one, two;
    one.t.grow_to(2);
    two.t.grow_to(1);
    try {
        lerp(one, two, 0.5f);
        // Reached when the interpolation did not raise.
        FAIL() << "corners of different channel counts interpolated";
    } catch (const vko::ErrorWithCStack &error) {
        // The message quotes the condition as the source spells it, so renaming the parameters of
        // the interpolation changes this text.
        EXPECT_NE(std::string(error.what()).find("v1.t.size() == v2.t.size()"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("engine/veskox/veskox/gui/guicommon"), std::string::npos);
    }
    // Fresh corners hold no uv pairs, so asking for two channels fails on the first corner.
    GuiMultiQuad quad(0, 0, 1, 1);
    // Six vertices of 16 + 2 × 8 = 32 bytes, room for the whole quad even if the check let it
    // through.
    uint8_t buffer[6 * 32];
    try {
        write_multi_quad(quad, 2, buffer);
        FAIL() << "corners without their channels written";
    } catch (const vko::ErrorWithCStack &error) {
        EXPECT_NE(std::string(error.what()).find("v[i].t.size() == (unsigned int)uv_channels"), std::string::npos)
            << error.what();
    }
}

TEST(GuiCommon, TheDeclarationListsPositionColourAndEachChannel)
{
    std::vector<vko::ChannelDescriptor> channels;
    gui_declaration(channels, 2);
    // Channel semantics count up from 7, one per uv pair.
    EXPECT_EQ(channels, (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT3, 1}, {5, 5}, {vko::CT_FLOAT2, 7}, {vko::CT_FLOAT2, 8}}));
}

} // namespace
