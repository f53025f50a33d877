/*
 * Checks how a bitmap font's description becomes a blob and how that blob answers as a font. The
 * format tests pass a description through compiled(), which builds and validates a blob in memory,
 * and compare the string describe() makes of it, or patch words at fixed byte offsets, relying on
 * a 16-byte header followed by the 64-byte record. The loading tests construct AngelCodeFont over
 * files on disk, with compiling on demand switched on before the font is made. The default letter
 * is shared by the whole program, so the test that changes it sets it back.
 */
#include "veskox/fonts/angelcodefont.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "veskox/files/inplace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vko::AngelCodeFont;
using vko::InplaceBlob;

// The ids stand in descending order and the pairs are unsorted, so the sorted tables must differ
// from the description's order. Width 300 and x 70000 exceed their fields, one pair begins with a
// negative id, and the third entry is a "glyph" element with most attributes left out, which shows
// the defaults. The expected strings and byte offsets below depend on this text.
const char *const FONT = R"(<font>
  <info face="Verdana" size="32"/>
  <common lineHeight="36" base="29" scaleW="256" scaleH="128"/>
  <chars count="3">
    <char id="66" x="10" y="20" width="300" height="12" xoffset="-1" yoffset="2" xadvance="14"/>
    <char id="65" x="30" y="40" width="9" height="11" xoffset="0" yoffset="3" xadvance="10"/>
    <glyph id="32" x="70000"/>
  </chars>
  <kernings>
    <kerning first="65" second="86" ammount="-2"/>
    <kerning first="65" second="66" ammount="-1"/>
    <kerning first="-3" second="9" ammount="4"/>
  </kernings>
</font>
)";

// Everything a font blob holds, in its own order.
std::string describe(const InplaceBlob &blob)
{
    const AngelCodeFont::Record &r = blob.root<AngelCodeFont::Record>();
    // Null without an "info" element, hence the "(none)" below; building a std::string from a null
    // pointer would be undefined.
    const char *face = r.face.c_str(blob);
    std::string out = std::string("face ") + (face ? face : "(none)") + " size " + std::to_string(r.size) +
                      " line " + std::to_string(r.line_height) + " base " + std::to_string(r.base) + " scale " +
                      std::to_string(r.scale_w) + "x" + std::to_string(r.scale_h) + "\nglyphs";
    for (const AngelCodeFont::Glyph &g : r.glyphs.span(blob))
        out += " (" + std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
               std::to_string(g.height) + " " + std::to_string(g.xoffset) + "," + std::to_string(g.yoffset) + " +" +
               std::to_string(g.xadvance) + ")";
    out += "\nids";
    // The size of ids also bounds the index into order, which holds only because the record's
    // check demands equal lengths. The same goes for kernings and amounts below.
    for (size_t k = 0; k < r.ids.span(blob).size(); ++k)
        out += " " + std::to_string(r.ids.span(blob)[k]) + ">" + std::to_string(r.order.span(blob)[k]);
    out += "\nkernings";
    for (size_t k = 0; k < r.kernings.span(blob).size(); ++k)
        out += " " + std::to_string(r.kernings.span(blob)[k].first) + "," +
               std::to_string(r.kernings.span(blob)[k].second) + "=" + std::to_string(r.amounts.span(blob)[k]);
    return out + "\n";
}

InplaceBlob compiled(const std::string &description)
{
    // The archive's name matters: the refusal messages expected below quote x.fnt.
    vko::Archive in = vko::testing::file_archive(description, "x.fnt");
    const vko::InplaceBuffer buffer = AngelCodeFont::compile(in);
    InplaceBlob blob(buffer.begin(), buffer.used());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns a blob.
    EXPECT_TRUE(blob.validate<AngelCodeFont::Record>());
    return blob;
}

TEST(AngelCodeFont, CompilesADescriptionIntoSortedTables)
{
    const InplaceBlob blob = compiled(FONT);
    // Width 300 is cut to 8 bits, 300 - 256 = 44, and x 70000 to 16 bits, 70000 - 65536 = 4464.
    // Glyphs keep the description's order, so id 32, the third entry, maps to index 2 and id 66,
    // the first, to index 0. Pairs compare as signed numbers, which puts -3 ahead of 65.
    EXPECT_EQ(describe(blob), "face Verdana size 32 line 36 base 29 scale 256x128\n"
                              "glyphs (10,20 44x12 -1,2 +14) (30,40 9x11 0,3 +10) (4464,0 1x1 0,0 +1)\n"
                              "ids 32>2 65>1 66>0\n"
                              "kernings -3,9=4 65,66=-1 65,86=-2\n");
    const vko::InplaceHeader &h = blob.header();
    EXPECT_EQ(h.tag, AngelCodeFont::TYPE_TAG);
    EXPECT_EQ(h.version, 0u);
    EXPECT_EQ(h.base, 0u);
    EXPECT_EQ(h.size, blob.size());
    // The record, then the arrays in the order they were made.
    const AngelCodeFont::Record &r = blob.root<AngelCodeFont::Record>();
    // The header's 16 bytes and the record's 64 put the glyphs at 80. Three glyphs of 10 bytes end
    // at 110, which is rounded up to 112 for the 32-bit ids; three ids of 4 bytes then end at 124.
    EXPECT_EQ(r.glyphs.address(), 80u);
    EXPECT_EQ(r.ids.address(), 112u);
    EXPECT_EQ(r.order.address(), 124u);
}

TEST(AngelCodeFont, DescriptionsWithoutPartsKeepTheInitialValues)
{
    struct Case {
        const char *name;
        const char *description;
        // Null where the whole text is not fixed: with one id given twice, either glyph may come
        // first in the order table, so just the glyphs and the first id are compared.
        const char *font;
    };
    const Case cases[] = {
        {"empty font", "<font/>", "face (none) size 0 line 1 base 0 scale 0x0\nglyphs\nids\nkernings\n"},
        {"no kernings", "<font><chars><char id='7'/></chars></font>",
         "face (none) size 0 line 1 base 0 scale 0x0\nglyphs (0,0 1x1 0,0 +1)\nids 7>0\nkernings\n"},
        {"two char lists, one id twice",
         "<font><chars><char id='5' x='1'/></chars><info size='3'/><chars><char id='5' x='2'/></chars></font>",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string font = describe(compiled(c.description));
        if (c.font)
            EXPECT_EQ(font, c.font);
        else
            EXPECT_NE(font.find("glyphs (1,0 1x1 0,0 +1) (2,0 1x1 0,0 +1)\nids 5>"), std::string::npos) << font;
    }
    // The face is stored once; the check names the file and the second face.
    EXPECT_EQ(vko::testing::message_of([] { compiled("<font><info face='a'/><info face='b'/></font>"); }),
              "collections/inplace:190 _s == 0 [AngelCodeFont] Font file x.fnt has a second info element, of face "
              "\"b\"");
    // A second info element is refused for its face, not for being there: without one it is
    // accepted, and its size is taken while the first face stays.
    EXPECT_NE(describe(compiled("<font><info face='a'/><info size='4'/></font>")).find("face a size 4"),
              std::string::npos);
}

// The tables are counted before the blob is built: a description whose blob
// would outgrow the build buffer is refused with its name, and one just
// under the bound still compiles.
TEST(AngelCodeFont, ADescriptionTooLongForItsBlobIsRefusedNamingTheFile)
{
    // Child elements count as glyphs whatever their name, so the short "c" without attributes is
    // enough to reach the bound.
    const auto glyphs = [](size_t n) {
        std::string text = "<font><chars>";
        for (size_t k = 0; k < n; ++k)
            text += "<c/>";
        return text + "</chars></font>";
    };
    struct Case {
        const char *name;
        std::string description;
        const char *message;  // null: it compiles
    };
    // A glyph takes 18 bytes: 10 for itself and 4 each for its id and its order entry. 50,000 of
    // them make 900,000, and the 80 bytes of header and record plus 56 more give the 900136 of the
    // message. The face takes one byte per letter and one for its terminator, hence 900137. 40,000
    // glyphs need 720,136 and stay below 819,200.
    const Case cases[] = {
        {"50,000 glyphs", glyphs(50000),
         "[AngelCodeFont] Refused font file x.fnt: its blob would take 900136 bytes, more than 819200"},
        {"a face of 900,000 letters", "<font><info face='" + std::string(900000, 'a') + "'/></font>",
         "[AngelCodeFont] Refused font file x.fnt: its blob would take 900137 bytes, more than 819200"},
        {"40,000 glyphs", glyphs(40000), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message)
            EXPECT_EQ(vko::testing::message_of([&] { compiled(c.description); }), c.message);
        else
            EXPECT_EQ(compiled(c.description).root<AngelCodeFont::Record>().glyphs.size(), 40000);
    }
}

TEST(AngelCodeFont, RecordsThatLookupsCannotTrustAreRejected)
{
    const InplaceBlob good = compiled(FONT);
    const std::string bytes(good.begin(), good.size());
    // Each call patches a fresh copy, so a case carries one wrong word and a rejection can only
    // come from that word.
    const auto with_word = [&](size_t at, uint32_t v) {
        std::string b = bytes;
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    // Read from the blob rather than written as a number, since the table's place depends on how
    // many glyphs and ids come before it.
    const uint32_t order = good.root<AngelCodeFont::Record>().order.address();
    struct Case {
        const char *name;
        std::string bytes;
    };
    // An array is a count followed by an offset, so from byte 16 on the counts of glyphs, ids,
    // order, kernings and amounts lie at 16, 24, 32, 40 and 48, and the face's offset at 56. FONT
    // has three glyphs, so 3 is the first index out of range, and three pairs, so 4 amounts are
    // one too many.
    const Case cases[] = {
        {"fewer ids than glyphs", with_word(24, 2)},
        {"glyph index past the glyphs", with_word(order, 3)},
        {"negative glyph index", with_word(order + 4, uint32_t(-1))},
        {"more amounts than pairs", with_word(48, 4)},
        {"face outside", with_word(56, 0x10000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(InplaceBlob(c.bytes.data(), c.bytes.size()).validate<AngelCodeFont::Record>());
    }
}

TEST(AngelCodeFont, TheFontOfADataTreeIsCompiledOnceAndAgainWhenTouched)
{
    vko::testing::DiskVFS files;
    vko::inplace::set_compile_on_demand(true);
    files.dir.write("data/fonts/vesko.fnt", FONT);
    // Returns what loading printed, which tells whether the font was compiled. The description has
    // to be taken inside, while the font and its blob still exist.
    const auto load = [&](std::string *font = nullptr) {
        testing::internal::CaptureStderr();
        AngelCodeFont f("data/fonts/vesko.fnt", vko::idstring("vesko"));
        if (font)
            *font = describe(f.blob());
        return testing::internal::GetCapturedStderr();
    };
    std::string first, second;
    EXPECT_EQ(load(&first), "Compiling data/fonts/vesko.fnt -> compiled/win32/data/fonts/vesko.blb\n");
    // The file must hold the same bytes as a compile in memory, so for this target nothing is
    // reordered on writing.
    EXPECT_EQ(files.dir.read("compiled/win32/data/fonts/vesko.blb"), std::string(compiled(FONT).begin(), compiled(FONT).size()));
    EXPECT_EQ(load(&second), "");
    EXPECT_EQ(second, first);

    files.dir.write("data/fonts/vesko.fnt", "<font><info size='9'/></font>");
    // Files written moments apart may carry nearly the same time, so the blob's is set apart
    // explicitly; it must count as older than the description for the next load to compile again.
    files.set_age("compiled/win32/data/fonts/vesko.blb", -100);
    EXPECT_EQ(load(&second), "Compiling data/fonts/vesko.fnt -> compiled/win32/data/fonts/vesko.blb\n");
    EXPECT_EQ(second, "face (none) size 9 line 1 base 0 scale 0x0\nglyphs\nids\nkernings\n");
}

// Glyphs by character: ids 32, 65 and 66 of FONT; pairs (65, 66) and (65, 86).
TEST(AngelCodeFont, AnswersGlyphsAndKerningsAsAFont)
{
    vko::testing::DiskVFS files;
    vko::inplace::set_compile_on_demand(true);
    files.dir.write("fonts/f.fnt", FONT);
    testing::internal::CaptureStderr();
    const AngelCodeFont font("fonts/f.fnt", vko::idstring("f"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(font.size(), 32);
    EXPECT_EQ(font.line_height(), 36);
    EXPECT_EQ(font.num_textures(), 1);
    EXPECT_EQ(font.texture_width(0), 256);
    EXPECT_EQ(font.texture_height(0), 128);
    EXPECT_EQ(font.texture(0), nullptr);  // no texture cache here
    struct Case {
        uint32_t letter, character;
        int x;
        bool own;
    };
    // Z is missing from the font, so the default letter decides: with 'A' the answer is A's glyph
    // at x 30. '?' is missing too, which leaves the first glyph described, that of id 66 at x 10.
    // has_glyph must say false in both cases although a glyph is returned.
    const Case cases[] = {
        {'?', 'A', 30, true},  {'?', 'B', 10, true},  {'?', ' ', 4464, true},
        {'A', 'Z', 30, false}, {'?', 'Z', 10, false},  // neither: the first glyph of the description
        {'A', 0x80000041u, 30, false},                 // beyond the ids' range
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.character);
        vko::Font::set_default_letter(c.letter);
        EXPECT_EQ(font.glyph(c.character).x, c.x);
        EXPECT_EQ(font.has_glyph(c.character), c.own);
    }
    // The setting outlives this test, and other tests in the process would otherwise draw with the
    // last case's letter.
    vko::Font::set_default_letter('?');
    // A pair needs both letters: a neighbour in the sorted pairs that shares
    // one of them is no kerning.
    const struct {
        char first, second;
        int amount;
    } pairs[] = {
        {'A', 'B', -1}, {'A', 'V', -2}, {'V', 'A', 0},
        {'A', 'C', 0},   // A's next pair is A V
        {'A', 'A', 0},   // A's first pair is A B
        {' ', 'B', 0},   // the next pair ends in B
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(::testing::Message() << p.first << p.second);
        // The casts keep a char from widening as a negative number where char is signed.
        EXPECT_EQ(font.kerning(uint8_t(p.first), uint8_t(p.second)), p.amount);
    }
    // The space has no xadvance in FONT and so advances by the default 1. The pair A B has a
    // kerning of -1, yet the sum is the full 35, since kerning is left out.
    EXPECT_EQ(vko::text_width(font, "AB A"), 10 + 14 + 1 + 10);
}

// For a target of the other byte order the glyphs' x and y and every
// 32-bit element are reversed, then each array's count and offset.
TEST(AngelCodeFont, ABlobForTheOtherByteOrderHasItsArraysReversed)
{
    vko::Archive in = vko::testing::file_archive(FONT, "x.fnt");
    vko::InplaceBuffer buffer = AngelCodeFont::compile(in);
    const std::string before(buffer.begin(), buffer.used());
    // Without a swap the call must leave every byte alone.
    AngelCodeFont::to_file_order(buffer, false);
    EXPECT_EQ(std::string(buffer.begin(), buffer.used()), before);

    AngelCodeFont::to_file_order(buffer, true);
    const std::string after(buffer.begin(), buffer.used());
    const auto word = [](const std::string &bytes, size_t at) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + at, 4);
        return w;
    };
    const auto half = [](const std::string &bytes, size_t at) {
        uint16_t h;
        std::memcpy(&h, bytes.data() + at, 2);
        return h;
    };
    // Offsets are taken from the copy made before the swap, because in the swapped blob they are
    // reversed themselves.
    const uint32_t glyphs = word(before, 20), ids = word(before, 28), pairs = word(before, 44);
    // The arrays' words: glyphs, ids, order, kernings, amounts.
    for (size_t at = 16; at < 56; at += 4)
        EXPECT_EQ(word(after, at), __builtin_bswap32(word(before, at))) << at;
    // First glyph: the 8-bit fields stay, x (10) and y (20) are reversed.
    EXPECT_EQ(after.substr(glyphs, 6), before.substr(glyphs, 6));
    // x and y follow six one-byte fields, hence offsets 6 and 8. As 16-bit values 10 is 0x000A and
    // 20 is 0x0014, which reverse to 0x0A00 and 0x1400.
    EXPECT_EQ(half(after, glyphs + 6), 0x0A00);
    EXPECT_EQ(half(after, glyphs + 8), 0x1400);
    EXPECT_EQ(word(after, ids), __builtin_bswap32(32u));
    // The first sorted pair is -3,9, so the word 4 bytes in is its second letter, 9.
    EXPECT_EQ(word(after, pairs + 4), __builtin_bswap32(9u));
    // The measures and the face stay as they were.
    EXPECT_EQ(after.substr(56, 24), before.substr(56, 24));
}

// A blob written with the addresses its arrays and face had when it was
// built, and that address as its base, is read as the same font.
TEST(AngelCodeFont, ABlobKeepingAddressesIsSettledToItsOffsets)
{
    const InplaceBlob good = compiled(FONT);
    std::string bytes(good.begin(), good.size());
    const uint32_t base = 0x10000000;
    // The offsets of the five arrays and of the face; the counts between them are no addresses and
    // must not be moved.
    for (size_t at : {20u, 28u, 36u, 44u, 52u, 56u}) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + at, 4);
        if (w != 0)
            w += base;
        std::memcpy(bytes.data() + at, &w, 4);
    }
    // The base is the header's third word, after tag and version. It has to equal what was added
    // above, or subtracting it would not lead back to the offsets.
    std::memcpy(bytes.data() + 8, &base, 4);
    InplaceBlob moved(bytes.data(), bytes.size());
    // Stops the test on failure, since describe() would follow offsets that were never settled.
    ASSERT_TRUE(moved.settle<AngelCodeFont::Record>());
    EXPECT_EQ(describe(moved), describe(good));
}

} // namespace
