#include "veskox/fonts/angelcodefont.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "veskox/collections/inplace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vko::AngelCodeFont;
using vko::InplaceBlob;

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
    const char *face = r.face.c_str(blob);
    std::string out = std::string("face ") + (face ? face : "(none)") + " size " + std::to_string(r.size) +
                      " line " + std::to_string(r.line_height) + " base " + std::to_string(r.base) + " scale " +
                      std::to_string(r.scale_w) + "x" + std::to_string(r.scale_h) + "\nglyphs";
    for (const AngelCodeFont::Glyph &g : r.glyphs.span(blob))
        out += " (" + std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
               std::to_string(g.height) + " " + std::to_string(g.xoffset) + "," + std::to_string(g.yoffset) + " +" +
               std::to_string(g.xadvance) + ")";
    out += "\nids";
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
    vko::Archive in = vko::testing::file_archive(description, "x.fnt");
    const vko::InplaceBuffer buffer = AngelCodeFont::compile(in);
    InplaceBlob blob(buffer.begin(), buffer.used());
    EXPECT_TRUE(blob.validate<AngelCodeFont::Record>());
    return blob;
}

TEST(AngelCodeFont, CompilesADescriptionIntoSortedTables)
{
    const InplaceBlob blob = compiled(FONT);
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
    EXPECT_EQ(r.glyphs.address(), 80u);
    EXPECT_EQ(r.ids.address(), 112u);
    EXPECT_EQ(r.order.address(), 124u);
}

TEST(AngelCodeFont, DescriptionsWithoutPartsKeepTheInitialValues)
{
    struct Case {
        const char *name;
        const char *description;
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
    EXPECT_EQ(vko::testing::message_of([] { compiled("<font><info face='a'/><info face='b'/></font>"); }),
              "collections/inplace:190 _s == 0 ");
}

TEST(AngelCodeFont, RecordsThatLookupsCannotTrustAreRejected)
{
    const InplaceBlob good = compiled(FONT);
    const std::string bytes(good.begin(), good.size());
    const auto with_word = [&](size_t at, uint32_t v) {
        std::string b = bytes;
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    const uint32_t order = good.root<AngelCodeFont::Record>().order.address();
    struct Case {
        const char *name;
        std::string bytes;
    };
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
    const auto load = [&](std::string *font = nullptr) {
        testing::internal::CaptureStderr();
        AngelCodeFont f("data/fonts/vesko.fnt", vko::idstring("vesko"));
        if (font)
            *font = describe(f.blob());
        return testing::internal::GetCapturedStderr();
    };
    std::string first, second;
    EXPECT_EQ(load(&first), "Compiling data/fonts/vesko.fnt -> compiled\\win32\\data\\fonts\\vesko.blb\n");
    EXPECT_EQ(files.dir.read("compiled/win32/data/fonts/vesko.blb"), std::string(compiled(FONT).begin(), compiled(FONT).size()));
    EXPECT_EQ(load(&second), "");
    EXPECT_EQ(second, first);

    files.dir.write("data/fonts/vesko.fnt", "<font><info size='9'/></font>");
    files.set_age("compiled/win32/data/fonts/vesko.blb", -100);
    EXPECT_EQ(load(&second), "Compiling data/fonts/vesko.fnt -> compiled\\win32\\data\\fonts\\vesko.blb\n");
    EXPECT_EQ(second, "face (none) size 9 line 1 base 0 scale 0x0\nglyphs\nids\nkernings\n");
}

} // namespace
