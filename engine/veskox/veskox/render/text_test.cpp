/*
 * Checks a text against a fake font with round numbers, so that line widths, quad corners and
 * matrices can be worked out by hand. The tests set a string and rebuild through laid_out, then
 * read the result as a short string of lines, as vertices, as indices or as the atom handed to a
 * recording device. Each test gets a fresh fixture, but inside one test the text keeps its
 * settings from step to step.
 */
#include "veskox/render/text.h"

#include "tests/support/errortext.h"
#include "tests/support/fakefont.h"
#include "veskox/device/renderdevice.h"
#include "veskox/render/screen.h"
#include "veskox/script/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using vko::Text;
using vko::testing::FakeFont;

// Size 10, every character advancing 10 pixels: one size unit each, so a
// text of size 0.1 grows 0.1 screen units a character.
struct TextTest : public ::testing::Test {
    // The setters only store their values; rebuild makes the lines. Wrap and its width are set on
    // every call, so one case does not hand them on to the next.
    Text &laid_out(const std::string &s, bool wrap = false, float wrap_width = 1.0f)
    {
        text.set_text(s);
        text.set_word_wrap(wrap);
        text.set_wrap_width(wrap_width);
        text.rebuild();
        return text;
    }

    // Adds 0.5 before the cast, which cuts: a width summed to 1.9999999 still prints as 20.
    std::string lines() const
    {
        std::string out;
        for (const Text::Line &l : text.lines())
            out += "(" + std::to_string(static_cast<int>(l.width * 10 + 0.5f)) + " " + std::to_string(l.first) +
                   " " + std::to_string(l.count) + ")";
        return out;
    }

    std::vector<Text::Vertex> vertices()
    {
        std::vector<vko::ChannelDescriptor> channels;
        uint32_t count = 0;
        text.geometry().declaration(channels, count);
        std::vector<Text::Vertex> out(count);
        text.geometry().fill(out.data(), 0, count);
        return out;
    }

    // Font and screen stand before the text, which is given their addresses: members are destroyed
    // in reverse order, so both outlive it.
    FakeFont font;
    vko::Screen2D screen;
    Text text{&screen, &font};
};

// Lines as (width in tenths of a size unit, first, count).
TEST_F(TextTest, LaysOutLinesAtLineFeedsAndWrapsAtSpaces)
{
    font.glyphs['W'] = vko::Glyph{0, 100, 10, 100, 0, 0, 0, 0};
    struct Case {
        const char *name;
        std::string text;
        bool wrap;
        float width;
        const char *lines;
    };
    // At size 0.1 a width of 0.65 holds six characters. The seventh of "hello world" passes it, so
    // the line is cut at the space in position 5, which belongs to neither line. Without a space a
    // word breaks at the character that does not fit. A leading space is no place to cut, as that
    // would leave an empty line, and a character wider than the line still gets one to itself.
    const Case cases[] = {
        {"empty", "", false, 1.0f, ""},
        {"line feed", "ab\ncd", false, 1.0f, "(20 0 2)(20 3 2)"},
        {"two line feeds", "a\n\nb", false, 1.0f, "(10 0 1)(0 2 0)(10 3 1)"},
        {"two words", "hello world", true, 0.65f, "(50 0 5)(50 6 5)"},
        {"no wrap", "hello world", false, 0.65f, "(110 0 11)"},
        {"long word", "abcdefgh", true, 0.45f, "(40 0 4)(40 4 4)"},
        {"wider than a line", "W", true, 0.45f, "(100 0 1)"},
        {"space at the break", "abc de", true, 0.35f, "(30 0 3)(20 4 2)"},
        {"leading space", " abcd", true, 0.35f, "(30 0 3)(20 3 2)"},
        {"cut at the last space", "ab cd efgh", true, 0.75f, "(50 0 5)(40 6 4)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        laid_out(c.text, c.wrap, c.width);
        EXPECT_EQ(lines(), c.lines);
        uint32_t sum = 0;
        for (const Text::Line &l : text.lines())
            sum += l.count;
        // Characters swallowed at a break are not counted: "hello world" gives 11 without wrap and
        // 10 with it.
        EXPECT_EQ(text.character_count(), sum);
    }
    laid_out("ab\ncd");
    EXPECT_EQ(text.character_count(), 4u);
    EXPECT_EQ(text.widest_line(), 2.0f);
    EXPECT_EQ(text.wide_text(), u"ab\ncd");
}

// 10833 characters of six 16-bit indices each are the most a text holds;
// lines past it are dropped whole.
TEST_F(TextTest, KeepsNoLinePastTheCharacterLimit)
{
    laid_out(std::string(10833, 'a'));
    EXPECT_EQ(text.lines().size(), 1u);
    EXPECT_EQ(text.character_count(), 10833u);
    laid_out(std::string(10834, 'a'));
    EXPECT_TRUE(text.lines().empty());
    EXPECT_EQ(text.character_count(), 0u);
    // 2 + 10832 characters are one more than the limit, so the second line goes and the first
    // stays.
    laid_out("ab\n" + std::string(10832, 'a'));
    EXPECT_EQ(lines(), "(20 0 2)");
}

TEST_F(TextTest, DecodesUtf8AndRefusesMalformedText)
{
    laid_out("\xE2\x82\xAC\xF0\x9F\x98\x80");  // U+20AC, U+1F600 cut to 16 bits
    // Each code point takes one 16-bit unit, not a surrogate pair, so 0x1F600 keeps its low bits,
    // 0xF600.
    EXPECT_EQ(text.wide_text(), std::u16string({u'\u20AC', static_cast<char16_t>(0xF600)}));
    EXPECT_THROW(laid_out("a\xC3"), std::exception);
}

TEST_F(TextTest, IndicesMakeTwoTrianglesAQuad)
{
    laid_out("ab");
    uint32_t kind = 0, count = 0;
    text.indices().declaration(kind, count);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(count, 12u);
    std::vector<uint16_t> all(12);
    text.indices().fill(all.data(), 0, 12);
    // Quad n uses vertices 4n to 4n + 3, and its two triangles share the corners 4n and 4n + 2.
    EXPECT_EQ(all, (std::vector<uint16_t>{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}));
    std::vector<uint16_t> second(6);
    text.indices().fill(second.data(), 6, 6);
    EXPECT_EQ(second, (std::vector<uint16_t>{4, 5, 6, 6, 7, 4}));
    // A count that ends inside a quad writes only that many.
    std::vector<uint16_t> part(10, 99);
    text.indices().fill(part.data(), 0, 8);
    EXPECT_EQ(part, (std::vector<uint16_t>{0, 1, 2, 2, 3, 0, 4, 5, 99, 99}));
}

TEST_F(TextTest, QuadsSpanTheBoxAcrossTheWidestLine)
{
    text.set_color(1.0f, 0.5f, 0.0f, 2.0f);
    laid_out("ab\nabcd");
    struct Case {
        int32_t alignment;
        float first_left, second_left;  // the left edges of each line's first quad
    };
    // The box is 2 wide for four characters, so "ab" takes 1.0 of it: flush left it starts at -1,
    // flush right at 0, centred at -0.5.
    const Case cases[] = {{1, -1.0f, -1.0f}, {2, 0.0f, -1.0f}, {0, -0.5f, -1.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alignment);
        text.set_horizontal_alignment(c.alignment);
        const std::vector<Text::Vertex> v = vertices();
        ASSERT_EQ(v.size(), 24u);
        // Vertex 1 of a quad lies on its left edge. The line feed makes no quad, so the second
        // line starts at quad 2, hence vertex 9.
        EXPECT_FLOAT_EQ(v[1].x, c.first_left);
        EXPECT_FLOAT_EQ(v[9].x, c.second_left);
    }
    const std::vector<Text::Vertex> v = vertices();
    // The first line fills the upper half; texture coordinates of a 10 x 10
    // glyph at (0, 0) of a 256 x 128 page.
    EXPECT_FLOAT_EQ(v[0].y, 1.0f);
    EXPECT_FLOAT_EQ(v[2].y, 0.0f);
    EXPECT_FLOAT_EQ(v[10].y, -1.0f);
    EXPECT_FLOAT_EQ(v[0].u, 10.0f / 256.0f);
    EXPECT_FLOAT_EQ(v[2].v, 10.0f / 128.0f);
    EXPECT_EQ(v[0].z, 0.0f);
    // Packed as alpha, red, green, blue: alpha 2 is held at 255, and 0.5 * 255 = 127.5 is cut to
    // 0x7F.
    EXPECT_EQ(v[0].color, 0xFFFF7F00u);
    text.set_color(std::nanf(""), 1.0f, -1.0f, 1.0f);  // what scripts may set
    EXPECT_EQ(vertices()[0].color, 0xFF00FF00u);
    // A request for fewer vertices writes no more.
    std::vector<Text::Vertex> three(4);
    three[3].color = 7;
    text.geometry().fill(three.data(), 0, 3);
    EXPECT_EQ(three[3].color, 7u);
}

// A line height below the size still gives each line its own cell.
TEST_F(TextTest, LinesOfAFontWithSmallLineHeightsDoNotOverlap)
{
    font.line = 5;
    laid_out("a\nb");
    const std::vector<Text::Vertex> v = vertices();
    EXPECT_FLOAT_EQ(v[2].y, 0.0f);
    EXPECT_FLOAT_EQ(v[6].y, -1.0f);
}

TEST_F(TextTest, FontsOfSeveralPagesAreLaidOutButNotDrawn)
{
    FakeFont merged(10, 10, 2);
    text.set_font(&merged);
    laid_out("ab");
    EXPECT_EQ(text.character_count(), 2u);
    EXPECT_EQ(vko::testing::message_of([&] { vertices(); }),
              "text:326 owner->_font->num_textures() == 1 Multitextured fonts not supported");
    EXPECT_EQ(vko::testing::message_of([&] { text.shader_parameters().texture(0); }),
              "text:438 owner->_font->num_textures()==1 Multitextured fonts nut supported");
    // The text outlives merged, a local, so it is pointed back at the fixture's font before the
    // test ends.
    text.set_font(&font);
    EXPECT_EQ(text.shader_parameters().texture(0), font.texture(0));
}

struct AtomRecorder : vko::EmptyRenderDevice {
    void render_atom(const vko::RenderAtomRecord &atom) override { atoms.push_back(atom); }
    vko::DeviceState *reset_state() override { return nullptr; }
    vko::GeometryAccessor *create_geometry_accessor(vko::GeometryProducer *, vko::IndexProducer *) override
    {
        return nullptr;
    }
    vko::DeviceSettings &settings() override { return device_settings; }
    uint32_t run(vko::DeviceRoutine, void *, void *) override { return 0; }

    vko::DeviceSettings device_settings;
    std::vector<vko::RenderAtomRecord> atoms;
};

TEST_F(TextTest, RenderPlacesTheBoxAndHandsTheAtomToTheDevice)
{
    AtomRecorder device;
    text.render(&device);
    EXPECT_TRUE(device.atoms.empty());  // nothing for an empty text

    text.set_position(0.2f, 0.3f);
    text.set_horizontal_alignment(1);
    text.set_vertical_alignment(3);
    text.set_layer(2);
    laid_out("ab\ncd");
    text.render(&device);
    ASSERT_EQ(device.atoms.size(), 1u);
    const vko::RenderAtomRecord &atom = device.atoms[0];
    EXPECT_EQ(atom.vertex_count, 16u);
    EXPECT_EQ(atom.primitive_count, 8u);
    EXPECT_EQ(atom.primitive_kind, 3u);
    EXPECT_EQ(atom.tag, 4u);
    EXPECT_EQ(atom.name, vko::idstring("Text"));
    EXPECT_FLOAT_EQ(atom.view_depth, 1.0f + 0.00001f * 2);
    EXPECT_EQ(atom.shader_parameters, &text.shader_parameters());
    ASSERT_EQ(atom.geometry_producers.size(), 1u);
    EXPECT_EQ(atom.geometry_producers[0], &text.geometry());
    EXPECT_EQ(atom.index_producer, &text.indices());
    // Half the size across the widest line (2) and the lines (2); moved
    // right and down by that half.
    const vko::Matrix4 &world = text.shader_parameters().object_matrix();
    // 0.5 * 0.1 * 2 = 0.1 each way. The position then becomes 0.2 + 0.1 = 0.3 and -(0.3 + 0.1) =
    // -0.4, as y counts down the screen but up in the matrix.
    EXPECT_FLOAT_EQ(world.m[0][0], 0.1f);
    EXPECT_FLOAT_EQ(world.m[1][1], 0.1f);
    EXPECT_FLOAT_EQ(world.m[3][0], 0.3f);
    EXPECT_FLOAT_EQ(world.m[3][1], -0.4f);
    EXPECT_EQ(text.shader_parameters().projection_matrix().m[0][0], 0.75f);
    EXPECT_EQ(text.shader_parameters().rasterizer_sp(), static_cast<vko::RasterizerSP *>(&screen));

    text.set_fixed_box(true);
    text.set_rotation(1.5707964f);
    // No rebuild is needed, as render works the box and the rotation into the matrix. A fixed box
    // ignores the line count, so half the size is 0.05, and the quarter turn moves it off the
    // diagonal.
    text.render(&device);
    // world and turned refer to the same matrix, which the second render has overwritten.
    const vko::Matrix4 &turned = text.shader_parameters().object_matrix();
    EXPECT_NEAR(turned.m[0][0], 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(turned.m[0][1], 0.05f);
    EXPECT_FLOAT_EQ(turned.m[1][0], -0.05f);
}

} // namespace
