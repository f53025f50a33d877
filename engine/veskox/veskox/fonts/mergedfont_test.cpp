/*
 * Runs a merged font of two fake fonts through the process's font cache and checks what it joins:
 * the pages, the measures, the glyph lookup and the page colours. The cache's factory makes the
 * fakes by name, and its use counts show that the parts are taken on construction and given back
 * on destruction or when construction fails. A separate table checks how colour texts are read.
 */
#include "veskox/fonts/mergedfont.h"

#include "tests/support/errortext.h"
#include "tests/support/fakefont.h"
#include "veskox/config/node.h"
#include "veskox/fonts/fontcache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using vko::idstring;
using vko::testing::FakeFont;

// The program's font cache over fonts "a" (size 10, line 12, owns 'x', its
// page coloured) and "b" (size 16, line 11, owns 'x' and 'y').
class MergedFontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Names other than "a" and "b" give null, which is how "c" becomes a font the cache cannot
        // supply.
        vko::FontCache::instance()->set_factory([](idstring name) -> std::unique_ptr<vko::Font> {
            if (name == idstring("a")) {
                auto a = std::make_unique<FakeFont>(10, 5);
                a->line = 12;
                a->only = {'x'};
                a->page_colors[0] = 0x11223344;
                // Advance 7 differs from a's own fallback (5) and from b's advance (9), so a width
                // tells which font a glyph came from.
                a->glyphs['x'] = vko::Glyph{0, 1, 1, 7, 0, 0, 0, 0};
                return a;
            }
            if (name == idstring("b")) {
                auto b = std::make_unique<FakeFont>(16, 9);
                b->line = 11;
                b->only = {'x', 'y'};
                return b;
            }
            return nullptr;
        });
    }
    void TearDown() override { delete vko::FontCache::existing_instance(); }

    static vko::Node definition(const char *xml)
    {
        vko::Node node;
        vko::Node::parse(node, xml);
        return node;
    }
    // A font the cache keeps without users counts 0 and one it no longer holds counts -1.
    static int32_t users(const char *name) { return vko::FontCache::instance()->use_count(idstring(name)); }
};

TEST_F(MergedFontTest, JoinsThePagesAndTakesEachCharacterFromTheFirstFontWithIt)
{
    {
        // The block around this font ends its life before the use counts are read again below.
        const vko::MergedFont font(definition(R"(<merged><font name="a"/><font name="b" color="ff8000"/></merged>)"));
        EXPECT_EQ(users("a"), 1);
        EXPECT_EQ(users("b"), 1);
        EXPECT_EQ(font.num_textures(), 2);
        // The maxima come from different parts: size max(10, 16) is b's, line height max(12, 11)
        // is a's.
        EXPECT_EQ(font.size(), 16);
        EXPECT_EQ(font.line_height(), 12);
        // The first font has one page, so merged page 1 is b's page 0.
        EXPECT_EQ(font.texture_width(1), 256);
        EXPECT_EQ(font.texture(1), reinterpret_cast<vko::Texture *>(0x1000));
        EXPECT_EQ(font.glyph('x').xadvance, 7);  // a's
        EXPECT_EQ(font.glyph('x').page, 0);
        EXPECT_EQ(font.glyph('y').xadvance, 9);  // only b has it
        // b's glyph names page 0 of its own font; b's first page, 1, is added.
        EXPECT_EQ(font.glyph('y').page, 1);
        EXPECT_EQ(font.glyph('z').page, 0);  // nobody: a's own fallback
        EXPECT_EQ(font.glyph('z').xadvance, 5);
        EXPECT_TRUE(font.has_glyph('y'));
        EXPECT_FALSE(font.has_glyph('z'));
        EXPECT_EQ(font.kerning(3, 4), 3);
        EXPECT_EQ(vko::text_width(font, "xyz"), 7 + 9 + 5);
        uint32_t color = 0;
        EXPECT_TRUE(font.page_value(0, color));  // a's own answer
        EXPECT_EQ(color, 0x11223344u);
        EXPECT_TRUE(font.page_value(1, color));  // the definition's, opaque
        EXPECT_EQ(color, 0xFFFF8000u);
    }
    EXPECT_EQ(users("a") + users("b"), -1);  // both given back: one stays unused, the other went
}

TEST_F(MergedFontTest, DefinitionsWithoutFontsOrWithAnUnknownOneRaise)
{
    EXPECT_EQ(vko::testing::message_of([] { vko::MergedFont font(definition("<merged/>")); }),
              "text:65 _fonts.size() > 0 Must have at least one font.");
    EXPECT_EQ(vko::testing::message_of(
                  [] { vko::MergedFont font(definition(R"(<merged><font name="a"/><font name="c"/></merged>)")); }),
              "[MergedFont] No font c to merge");
    EXPECT_EQ(users("a"), 0);  // the part it had taken is given back
}

TEST(MergedFont, ReadsColourTextsAsDataFilesWriteThem)
{
    struct Case {
        const char *text;
        uint32_t color;
    };
    // A single digit is doubled, so 8f00 gives 88 FF 00 00, and of twelve digits the last eight
    // count. Fractions are clamped, scaled by 255 and truncated: 0.5 gives 127, or 7F. In "1 2"
    // blue has no number and reads as FF.
    const Case cases[] = {
        {"ff0000", 0xFFFF0000},          {"80ff0000", 0x80FF0000},        {"f00", 0xFFFF0000},
        {"8f00", 0x88FF0000},
        {"0x00ff00", 0x0000FF00},  // eight characters or more: alpha first
        {"1234567890ff", 0x567890FF},
        {"255 128 0", 0xFFFF8000},       {"128 255 0 0", 0x80FF0000},     {"1.0 0.5 0.0", 0xFFFF7F00},
        {"0.5 1.0 0.0 0.0", 0x7FFF0000}, {"2.0 -1 0.5", 0xFFFF007F},      {"", 0xFF000000},
        {"red", 0xFF000000},             {"1 2", 0xFF0102FF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vko::packed_color_text(c.text), c.color);
    }
}

} // namespace
