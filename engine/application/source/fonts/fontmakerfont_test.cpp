#include "fontmakerfont.h"

#include "tests/support/channelcapture.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using vko::FontMakerFont;

// A fixture of tests/data/fonts (written by its make_abc.py).
std::string fixture(const std::string &name)
{
    std::ifstream in(std::string(VKO_TEST_DATA_DIR) + "/fonts/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FontMakerFont::Contents read(const std::string &name, std::string *errors = nullptr)
{
    vko::testing::ChannelCapture err(vko::ERR);
    vko::Archive in = vko::testing::file_archive(fixture(name), name);
    FontMakerFont::Contents contents = FontMakerFont::read(in, name);
    if (errors)
        *errors = err.text();
    return contents;
}

// Loads a fixture through the program's file system, as the factory does.
class FontMakerFontTest : public ::testing::Test {
protected:
    void TearDown() override { vko::Font::set_default_letter('?'); }

    std::unique_ptr<FontMakerFont> load(const std::string &name)
    {
        files.dir.write("fonts/" + name, fixture(name));
        return std::make_unique<FontMakerFont>("fonts/" + name, vko::idstring("test"));
    }

    vko::testing::DiskVFS files;
};

// Each glyph of mapped.abc spans a quarter of the texture and stores 512
// pixels: the texture is 2048 wide; 16/4096 high at size 16: 4096 high.
TEST_F(FontMakerFontTest, Version5InfersItsTextureSizeFromTheGlyphs)
{
    const auto font = load("mapped.abc");
    EXPECT_EQ(font->texture_width(0), 2048);
    EXPECT_EQ(font->texture_height(0), 4096);
    EXPECT_EQ(font->size(), 16);
    EXPECT_EQ(font->line_height(), 20);
    EXPECT_EQ(font->num_textures(), 1);
    const vko::Glyph g = font->glyph('A');
    // Glyph 3: from 0.75 of the width, 512 pixels wide (cut to 8 bits), 16 high.
    EXPECT_EQ(g.xadvance, 13);
    EXPECT_EQ(g.x, 1536);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(g.width, 0);
    EXPECT_EQ(g.height, 16);
    EXPECT_EQ(g.page, 0);
    EXPECT_EQ(g.xoffset, 0);
    EXPECT_EQ(g.yoffset, 0);
    for (uint32_t first : {0u, 65u, 0x10000u})
        EXPECT_EQ(font->kerning(first, 66), 0);
}

// Glyphs are told apart by their advances: glyph k advances 10 + k.
TEST_F(FontMakerFontTest, MissingCharactersDrawTheDefaultLetterElseTheFirstGlyph)
{
    struct Case {
        const char *file;
        uint32_t default_letter;
        uint32_t character;
        int advance;
        bool own;
    };
    const Case cases[] = {
        {"mapped.abc", '?', 'A', 13, true},
        {"mapped.abc", '?', 'B', 11, false},         // '?' is glyph 1
        {"mapped.abc", '*', 'B', 12, false},         // after set_default_letter(42)
        {"mapped.abc", 'Z', 'B', 10, false},         // no glyph for the letter either: the first
        {"no_question_mark.abc", '?', 0x20AC, 10, false},
        {"index_past_glyphs.abc", '?', 'B', 10, false},  // 'B' names glyph 9 of 4: no glyph
        {"index_past_glyphs.abc", '?', 'A', 13, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.character));
        vko::Font::set_default_letter(c.default_letter);
        const auto font = load(c.file);
        EXPECT_EQ(font->glyph(c.character).xadvance, c.advance);
        EXPECT_EQ(font->has_glyph(c.character), c.own);
    }
}

TEST(FontMakerFont, Version4MapsItsCharacterRunToTheGlyphsInOrder)
{
    const FontMakerFont::Contents font = read("ascii.abc");
    ASSERT_EQ(font.glyphs.size(), 95u);
    ASSERT_EQ(font.characters.size(), 95u);
    EXPECT_EQ(font.characters.front(), (std::pair<uint32_t, uint32_t>(32, 0)));
    EXPECT_EQ(font.characters.back(), (std::pair<uint32_t, uint32_t>(126, 94)));
    EXPECT_EQ(font.size, 18);
    EXPECT_EQ(font.line_height, 18);
    EXPECT_EQ(font.texture_width, 256);
    EXPECT_EQ(font.texture_height, 128);
    // Truncated, not rounded: 25.6 pixels wide, x 128, y 32; advance 300 keeps its low byte.
    const vko::Glyph &g = font.glyphs[40];
    EXPECT_EQ(g.width, 25);
    EXPECT_EQ(g.height, 16);
    EXPECT_EQ(g.x, 128);
    EXPECT_EQ(g.y, 32);
    EXPECT_EQ(g.xadvance, 44);
}

TEST_F(FontMakerFontTest, Version4HasGlyphsFrom32To126Only)
{
    const auto font = load("ascii.abc");
    for (uint32_t c : {31u, 32u, 65u, 126u, 127u, 32u + 65536u})
        EXPECT_EQ(font->has_glyph(c), c >= 32 && c <= 126) << c;
}

// Files the font cannot use keep the initial values and no glyphs, with a
// line that names the file.
TEST(FontMakerFont, FilesItCannotUseAreWrittenOnErrAndGiveNoGlyphs)
{
    struct Case {
        const char *file;
        const char *line;
    };
    const Case cases[] = {
        {"version7.abc", "font file version7.abc has unknown version number\n"},
        {"no_glyphs.abc", "[FontMakerFont] Refused font file no_glyphs.abc: no glyphs\n"},
        {"zero_widths.abc", "[FontMakerFont] Refused font file zero_widths.abc: glyph widths of 0\n"},
        {"size0.abc", "[FontMakerFont] Refused font file size0.abc: size 0\n"},
        {"truncated.abc", "[FontMakerFont] Refused font file truncated.abc: glyphs\n"},
        {"glyph_count_too_large.abc", "[FontMakerFont] Refused font file glyph_count_too_large.abc: glyphs\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string errors;
        const FontMakerFont::Contents font = read(c.file, &errors);
        EXPECT_EQ(errors, c.line);
        EXPECT_TRUE(font.glyphs.empty());
        EXPECT_TRUE(font.characters.empty());
        EXPECT_EQ(font.size, 12);
        EXPECT_EQ(font.line_height, 1);
        EXPECT_EQ(font.texture_width, 256);
        EXPECT_EQ(font.texture_height, 256);
    }
}

// A version 4 file of size 16 on a 64 x 64 texture whose glyphs from 'A'
// on have the given rectangles.
std::string version_4(const std::vector<std::array<float, 4>> &rectangles)
{
    std::string bytes;
    const auto put = [&](auto value) { bytes.append(reinterpret_cast<const char *>(&value), sizeof value); };
    for (uint32_t word : {4u, 16u, 64u, 64u, 0u})
        put(word);
    put(uint16_t('A'));
    put(uint16_t(0));
    put(uint32_t(rectangles.size()));
    for (const auto &r : rectangles) {
        for (float f : r)
            put(f);
        for (uint16_t half : {0, 0, 9})
            put(half);
    }
    return bytes;
}

// Values that are not finite read as the conversions make them; the file
// gets one warning naming it and the first such values.
TEST(FontMakerFont, ValuesThatAreNotFiniteGiveOneWarning)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        std::vector<std::array<float, 4>> rectangles;
        const char *warning;
    };
    const Case cases[] = {
        {"finite", {{0, 0, 0.25f, 0.25f}}, ""},
        {"one glyph", {{0, 0, 0.25f, 0.25f}, {nan, 0, 0.5f, inf}},
         "[FontMakerFont] Font file bad.abc holds a value that is not finite (nan, 0, 0.5, inf)\n"},
        {"two glyphs", {{-inf, 0, 0, 0}, {nan, nan, nan, nan}},
         "[FontMakerFont] Font file bad.abc holds a value that is not finite (-inf, 0, 0, 0)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::testing::ChannelCapture wrn(vko::WRN);
        vko::Archive in = vko::testing::file_archive(version_4(c.rectangles), "bad.abc");
        const FontMakerFont::Contents font = FontMakerFont::read(in, "bad.abc");
        EXPECT_EQ(wrn.text(), c.warning);
        EXPECT_EQ(font.glyphs.size(), c.rectangles.size());
    }
}

TEST_F(FontMakerFontTest, AFontWithoutGlyphsAnswersAnEmptyGlyph)
{
    vko::testing::ChannelCapture err(vko::ERR);
    const auto font = load("version7.abc");
    EXPECT_FALSE(font->has_glyphs());
    const vko::Glyph g = font->glyph('A');
    EXPECT_EQ(g.width + g.height + g.xadvance + g.x + g.y, 0);
    EXPECT_FALSE(font->has_glyph('A'));
}

TEST_F(FontMakerFontTest, AMissingFileRaises)
{
    EXPECT_EQ(vko::testing::message_of([] { FontMakerFont("fonts/none.abc", vko::idstring("none")); }),
              "[FontMakerFont]Cant find abc file (fonts/none.abc)");
}

} // namespace
