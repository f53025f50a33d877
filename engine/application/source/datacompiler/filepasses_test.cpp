/*
 * Checks the font, script and XML passes at two levels. The FontCompile tests call compile_font
 * directly on a description and read the blob through its record, or word by word where byte order
 * matters. The FilePasses tests write a small source tree, run the whole compiler over it and look
 * at the outputs, the log channels, the report and the versions file. Several of them plant an
 * output holding "old" and age it, so that a rewritten file can be told from one left alone.
 */
#include "datacompiler/filepasses.h"

#include "datacompiler/datacompilesession.h"
#include "datacompiler.h"

#include "veskox/collections/inplaceblob.h"
#include "veskox/fonts/angelcodefont.h"
#include "veskox/utility/error.h"
#include "tests/support/channelcapture.h"
#include "tests/support/datacompiletree.h"
#include "tests/support/memoryarchive.h"

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::AngelCodeFont;
using vko::testing::CompileRun;
using vko::testing::DataCompileTree;

// The skip tests depend on this file being in the tree: their "later" row expects that nothing is
// forced by a version change.
const char *const CURRENT_VERSIONS = "<compile_version font=\"2\" lua=\"1\" animation=\"5\" xmb=\"3\" ogg_info=\"1\" "
                                     "database=\"1\" physx_cooking=\"1\"/>\n";

// Compiles without a tree or a session, so only the bytes themselves are under test. The name
// passed along is just a label for the in-memory source.
std::string compiled_font(const std::string &description, bool swap)
{
    vko::Archive in = vko::testing::file_archive(description, "data\\fonts\\f.fnt");
    return compile_font(in, swap);
}

// Reads in this machine's byte order, so a word of a swapped blob comes back reversed until
// native_order has put it right.
uint32_t word_at(const std::string &bytes, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

// A big-endian font blob put back into this machine's order, field by
// field as its layout gives them, without the compiler's own code.
std::string native_order(std::string bytes)
{
    const auto swap32 = [&](size_t offset) {
        const uint32_t w = __builtin_bswap32(word_at(bytes, offset));
        std::memcpy(bytes.data() + offset, &w, sizeof w);
    };
    const auto swap16 = [&](size_t offset) {
        uint16_t h;
        std::memcpy(&h, bytes.data() + offset, sizeof h);
        h = __builtin_bswap16(h);
        std::memcpy(bytes.data() + offset, &h, sizeof h);
    };
    // Must come before the arrays: count and start below read the record's words and would give
    // reversed numbers otherwise. 16 + 64 bytes make 20 words.
    for (size_t offset = 0; offset < 16 + 64; offset += 4)  // header and record: words throughout
        swap32(offset);
    // An array's descriptor is two words, the count and then the offset from the start of the
    // blob. Array 0 sits at 16 and 20, array 4 at 48 and 52.
    const auto count = [&](int array) { return word_at(bytes, 16 + 8 * array); };
    const auto start = [&](int array) { return word_at(bytes, 16 + 8 * array + 4); };
    // A glyph takes 10 bytes: six single bytes, which have no order to swap, then two 16-bit
    // values at 6 and 8.
    for (uint32_t g = 0; g < count(0); ++g) {
        swap16(start(0) + 10 * g + 6);
        swap16(start(0) + 10 * g + 8);
    }
    // These arrays hold one 32-bit word per element.
    for (int array : {1, 2, 4})
        for (uint32_t k = 0; k < count(array); ++k)
            swap32(start(array) + 4 * k);
    // Array 3 holds pairs, so its count is doubled: two pairs are four words.
    for (uint32_t k = 0; k < 2 * count(3); ++k)
        swap32(start(3) + 4 * k);
    return bytes;
}

// What the run-time reader finds for a character: the glyph whose index
// stands beside the id in the order array.
const vko::Glyph *lookup(const vko::InplaceBlob &blob, int32_t id)
{
    const AngelCodeFont::Record &r = blob.root<AngelCodeFont::Record>();
    const auto ids = r.ids.span(blob);
    // A binary search, which only works because the ids are stored in ascending order.
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id)
        return nullptr;
    // The position among the ids picks the entry in the order array, and that entry picks the
    // glyph. In the sample the ids are 63, 65 and 66, so 66 is at position 2; its order entry is
    // 0, the glyph that came first in the description.
    return &r.glyphs.span(blob)[static_cast<size_t>(r.order.span(blob)[static_cast<size_t>(at - ids.begin())])];
}

TEST(FontCompile, TheBlobAnswersTheDescriptionsLookups)
{
    const std::string bytes = compiled_font(vko::testing::SAMPLE_FNT, false);
    const vko::InplaceBlob blob(bytes.data(), bytes.size());
    ASSERT_TRUE(blob.validate<AngelCodeFont::Record>());
    EXPECT_EQ(word_at(bytes, 0), 0xE5BDD873u);
    EXPECT_EQ(word_at(bytes, 4), 0u);
    EXPECT_EQ(word_at(bytes, 8), 0u);
    // The size word counts the whole blob, header included, so it also shows that no unused buffer
    // space was copied.
    EXPECT_EQ(word_at(bytes, 12), bytes.size());
    const AngelCodeFont::Record &r = blob.root<AngelCodeFont::Record>();
    EXPECT_STREQ(r.face.c_str(blob), "Vesko Sans");
    EXPECT_EQ(r.size, 16);
    EXPECT_EQ(r.line_height, 18);
    EXPECT_EQ(r.base, 14);
    EXPECT_EQ(r.scale_w, 256);
    EXPECT_EQ(r.scale_h, 128);

    // The values expected for each character. 300 does not fit the one byte a width has, and 300 -
    // 256 leaves 44.
    const struct {
        int32_t id;
        int x, y, width, height, xoffset, yoffset, xadvance;
    } glyphs[] = {
        {66, 10, 20, 7, 9, -1, 2, 8},
        {65, 1, 2, 44, 4, 0, 1, 6},  // width 300 keeps its low byte
        {63, 30, 40, 5, 5, 0, 0, 5},
    };
    ASSERT_EQ(r.glyphs.size(), 3);
    for (const auto &g : glyphs) {
        SCOPED_TRACE(g.id);
        const vko::Glyph *found = lookup(blob, g.id);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(std::vector<int>({found->x, found->y, found->width, found->height, found->xoffset,
                                    found->yoffset, found->xadvance}),
                  std::vector<int>({g.x, g.y, g.width, g.height, g.xoffset, g.yoffset, g.xadvance}));
    }
    // 67 is above every id, so the search runs to the end. A gap such as 64 would stop at 65
    // instead and be turned down by the comparison.
    EXPECT_EQ(lookup(blob, 67), nullptr);
    // The glyphs keep the description's order; the pairs are sorted.
    EXPECT_EQ(r.glyphs.span(blob)[0].x, 10);
    // Pairs and amounts are parallel arrays: the amount at index 0 belongs to the pair at index 0,
    // so both must be sorted together.
    ASSERT_EQ(r.kernings.size(), 2);
    EXPECT_EQ(r.kernings.span(blob)[0].first, 65);
    EXPECT_EQ(r.kernings.span(blob)[0].second, 66);
    EXPECT_EQ(r.amounts.span(blob)[0], 1);
    EXPECT_EQ(r.kernings.span(blob)[1].first, 66);
    EXPECT_EQ(r.amounts.span(blob)[1], -2);
}

TEST(FontCompile, EdgesOfTheDescription)
{
    // Descriptions without a common element expect a line height of 1. The children are called a,
    // b, c and k in places, which shows that their position inside chars or kernings counts and
    // not their name. The numbers of the failing case are not looked at.
    const struct {
        const char *title;
        std::string description;
        int32_t glyphs, pairs, line_height;
        const char *error;  // part of what is raised; null: compiles
    } cases[] = {
        {"no kernings", "<font><chars><char id=\"1\"/></chars></font>", 1, 0, 1, nullptr},
        {"several chars elements fill together",
         "<font><chars><a id=\"1\"/></chars><kernings><k first=\"1\" second=\"2\" ammount=\"3\"/></kernings>"
         "<chars><b id=\"2\"/><c id=\"3\"/></chars></font>",
         3, 1, 1, nullptr},
        {"no info", "<font><common lineHeight=\"9\"/></font>", 0, 0, 9, nullptr},
        {"two info elements", "<font><info face=\"a\"/><info face=\"b\"/></font>", 0, 0, 0, "_s == 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        try {
            const std::string bytes = compiled_font(c.description, false);
            // Reached only when nothing was raised, so a case that names an error fails here.
            EXPECT_EQ(c.error, nullptr);
            const vko::InplaceBlob blob(bytes.data(), bytes.size());
            ASSERT_TRUE(blob.validate<AngelCodeFont::Record>());
            const AngelCodeFont::Record &r = blob.root<AngelCodeFont::Record>();
            EXPECT_EQ(r.glyphs.size(), c.glyphs);
            EXPECT_EQ(r.kernings.size(), c.pairs);
            EXPECT_EQ(r.amounts.size(), c.pairs);
            EXPECT_EQ(r.line_height, c.line_height);
        } catch (const vko::ErrorWithCStack &error) {
            // An exception in a case that should compile fails with its own message shown.
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(FontCompile, ASwappedBlobIsTheNativeOneInTheOtherByteOrder)
{
    const std::string native = compiled_font(vko::testing::SAMPLE_FNT, false);
    const std::string swapped = compiled_font(vko::testing::SAMPLE_FNT, true);
    ASSERT_EQ(swapped.size(), native.size());
    // Guards against a swap flag that is ignored.
    EXPECT_NE(swapped, native);
    EXPECT_EQ(word_at(swapped, 0), __builtin_bswap32(0xE5BDD873u));
    // Undoing the swap field by field must give back the native blob byte for byte. A field the
    // compiler forgot, or swapped twice, would show up here.
    EXPECT_EQ(native_order(swapped), native);
}

// Gives each test a fresh tree with one good source for each of the three passes, and a versions
// file that lets the skip rule apply.
class FilePasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.write("compiled/win32/compile_version.xml", CURRENT_VERSIONS);
        tree.write("data/fonts/a.fnt", vko::testing::SAMPLE_FNT);
        tree.write("data/lib/main.lua", "function f() return 1 end\n");
        tree.write("data/units/u.xml", "<unit/>");
    }

    DataCompileTree tree;
};

// Only an output later than its source is current; equal times compile.
TEST_F(FilePasses, TheSkipRuleComparesTimes)
{
    // The sources are set to -100 and the outputs to -100 plus output_time. "later" gives -90,
    // which is skipped; "equal" gives -100 and "earlier" -110, which both compile.
    const struct {
        const char *title;
        int output_time;  // seconds after the source; 1000: no output
        bool force, compiled;
    } rows[] = {
        {"later", 10, false, false}, {"equal", 0, false, true},    {"earlier", -10, false, true},
        {"missing", 1000, false, true}, {"later but forced", 10, true, true},
    };
    const struct {
        const char *source, *output;
    } files[] = {
        {"data\\fonts\\a.fnt", "compiled/win32/data/fonts/a.blb"},
        {"data\\lib\\main.lua", "compiled/win32/data/lib/main.luc"},
        {"data\\units\\u.xml", "compiled/win32/data/units/u.xmb"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.title);
        for (const auto &f : files) {
            std::string source = f.source;
            std::replace(source.begin(), source.end(), '\\', '/');
            tree.set_time(source, -100);
            // Removes what the previous row left, or the "missing" row would find an output after
            // all.
            std::filesystem::remove(tree.dir / f.output);
            if (row.output_time != 1000) {
                tree.write(f.output, "old");
                tree.set_time(f.output, -100 + row.output_time);
            }
        }
        DataCompilerSettings settings;
        settings.force = row.force;
        const CompileRun run = tree.compile(settings);
        ASSERT_EQ(run.error, "");
        for (const auto &f : files) {
            SCOPED_TRACE(f.source);
            // The log line has to appear exactly when the file was compiled, so the test fails on
            // a silent compile as well as on a needless line.
            EXPECT_EQ(run.inf.find(std::string("Compiling ") + f.source + "\n") != std::string::npos, row.compiled);
            // The planted text survives only a skip.
            EXPECT_EQ(tree.read(f.output) != "old", row.compiled);
        }
        // A skipped file has no report entry either.
        EXPECT_EQ(tree.read("compile_report.xml").find("data\\fonts\\a.fnt") != std::string::npos, row.compiled);
    }
}

TEST_F(FilePasses, AScriptThatDoesNotCompileEndsTheRunAndKeepsItsOldChunk)
{
    const struct {
        const char *source;
        const char *message;
    } cases[] = {
        {"local x = = 1\n", "[string \"data\\lib\\bad.lua\"]:1: unexpected symbol near '='"},
        {"function f()\n  return 1\n", "[string \"data\\lib\\bad.lua\"]:3: 'end' expected (to close 'function' at "
                                       "line 1) near '<eof>'"},
        {"x = 'abc\n", "[string \"data\\lib\\bad.lua\"]:1: unfinished string near ''abc'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        // SetUp wrote this file. It has to go first, or the check below could not tell whether the
        // failed run had written it.
        std::filesystem::remove(tree.dir / "compiled/win32/compile_version.xml");
        tree.write("data/lib/bad.lua", c.source);
        tree.write("compiled/win32/data/lib/bad.luc", "old");
        // Older than the script just written, so the script is due for compiling and the old chunk
        // is really at risk.
        tree.set_time("compiled/win32/data/lib/bad.luc", -100);
        const CompileRun run = tree.compile(DataCompilerSettings());
        EXPECT_NE(run.error.find(c.message), std::string::npos) << run.error;
        EXPECT_EQ(tree.read("compiled/win32/data/lib/bad.luc"), "old");
        EXPECT_EQ(run.inf.find("FINISHED COMPILING"), std::string::npos);
        EXPECT_FALSE(tree.exists("compiled/win32/compile_version.xml"));
        // The other passes ran to their end all the same.
        EXPECT_NE(tree.read("compiled/win32/data/fonts/a.blb"), "");
    }
}

// Runs f() of a compiled chunk and answers its error message.
std::string error_of_chunk(const std::string &chunk)
{
    // The deleter closes the state on every way out of the function.
    std::unique_ptr<lua_State, void (*)(lua_State *)> state(luaL_newstate(), &lua_close);
    lua_State *L = state.get();
    luaL_openlibs(L);
    // The prefix keeps a chunk that does not load apart from one whose f() fails.
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "chunk") != 0)
        return std::string("load: ") + lua_tostring(L, -1);
    // Runs the chunk's main body, which is what defines the global f; loading alone would not.
    lua_pcall(L, 0, 0, 0);
    lua_getglobal(L, "f");
    if (lua_pcall(L, 0, 0, 0) == 0)
        return "no error";
    // The std::string is built before the state closes, which matters because the message's memory
    // belongs to Lua.
    return lua_tostring(L, -1);
}

TEST_F(FilePasses, StrippedChunksCarryNoLineNumbers)
{
    tree.write("data/lib/main.lua", "local n = 1\nfunction f()\n  error('boom')\nend\n");
    // Only mode 1 loses the position. The name in the other messages is the script's path and not
    // the "chunk" given to the loader, because a compiled chunk carries its own.
    const struct {
        int32_t strip_mode;
        const char *error;
    } cases[] = {
        {0, "[string \"data\\lib\\main.lua\"]:3: boom"},
        {2, "[string \"data\\lib\\main.lua\"]:3: boom"},
        {1, "boom"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.strip_mode);
        DataCompilerSettings settings;
        settings.script_strip_mode = c.strip_mode;
        // From the second case on a chunk from the case before is already there, and without force
        // it could be taken as current.
        settings.force = true;
        ASSERT_EQ(tree.compile(settings).error, "");
        const std::string chunk = tree.read("compiled/win32/data/lib/main.luc");
        // Lua's chunk header is 12 bytes long, so the signature and the byte-order flag read below
        // are sure to exist.
        ASSERT_GE(chunk.size(), 12u);
        EXPECT_EQ(chunk.substr(0, 4), "\033Lua");
        EXPECT_EQ(chunk[6], 1);  // little-endian
        EXPECT_EQ(error_of_chunk(chunk), c.error);
    }
}

TEST_F(FilePasses, AFontThatDoesNotParseFailsAloneAndEndsTheRunAsFailed)
{
    tree.write("data/fonts/b.fnt", "<font>\n<info face=\"x\"\n</font>\n");
    // A good font listed after the bad one, to show that the work goes on past the failure.
    tree.write("data/fonts/c.fnt", vko::testing::SAMPLE_FNT);
    tree.write("compiled/win32/data/fonts/b.blb", "old");
    tree.set_time("compiled/win32/data/fonts/b.blb", -100);
    const CompileRun run = tree.compile(DataCompilerSettings());
    EXPECT_NE(run.err.find("[Datacompiler] Font description does not parse: data/fonts/b.fnt (3): "),
              std::string::npos)
        << run.err;
    // One line for one bad font: neither a.fnt nor c.fnt may be blamed.
    EXPECT_EQ(vko::testing::count_of(run.err, "does not parse"), 1u);
    EXPECT_NE(run.err.find("[Datacompiler] 1 files failed to compile\n"), std::string::npos) << run.err;
    EXPECT_NE(run.error.find("[Datacompiler] 1 files failed to compile"), std::string::npos) << run.error;
    EXPECT_EQ(tree.read("compiled/win32/data/fonts/b.blb"), "old");
    // The blob written by the full run equals a direct compile, so nothing is added or lost on the
    // way to disk.
    EXPECT_EQ(tree.read("compiled/win32/data/fonts/c.blb"), compiled_font(vko::testing::SAMPLE_FNT, false));
    EXPECT_NE(tree.read("compiled/win32/data/fonts/a.blb"), "");
    EXPECT_EQ(run.inf.find("FINISHED COMPILING"), std::string::npos);
    // A failed run must not touch the versions file, which here still holds what SetUp wrote.
    EXPECT_EQ(tree.read("compiled/win32/compile_version.xml"), CURRENT_VERSIONS);  // as it was
}

TEST_F(FilePasses, AnOverlongFontIsRefusedNamingItsFile)
{
    std::string description = "<font><chars>";
    // Each glyph costs 10 bytes plus a 4-byte id and a 4-byte order entry. 46000 * 18 = 828000,
    // just above the limit of 819200, whereas 45000 would give 810000 and fit.
    for (int i = 0; i < 46000; ++i)
        description += "<c/>";
    tree.write("data/fonts/b.fnt", description + "</chars></font>");
    tree.write("compiled/win32/data/fonts/b.blb", "old");
    tree.set_time("compiled/win32/data/fonts/b.blb", -100);
    std::filesystem::remove(tree.dir / "compiled/win32/compile_version.xml");
    const CompileRun run = tree.compile(DataCompilerSettings());
    // The refusal ends up in the run's error instead of being a counted parse failure, so it is
    // not handled like a broken description.
    EXPECT_NE(run.error.find("[AngelCodeFont] Refused font file data/fonts/b.fnt: its blob would take "),
              std::string::npos)
        << run.error;
    EXPECT_NE(run.error.find(" bytes, more than 819200"), std::string::npos) << run.error;
    EXPECT_EQ(tree.read("compiled/win32/data/fonts/b.blb"), "old");
    EXPECT_NE(tree.read("compiled/win32/data/fonts/a.blb"), "");
    EXPECT_EQ(run.inf.find("FINISHED COMPILING"), std::string::npos);
    EXPECT_FALSE(tree.exists("compiled/win32/compile_version.xml"));
}

TEST_F(FilePasses, XmlThatDoesNotParseIsSkippedWithItsReadersLine)
{
    // body is still open when unit closes. Unlike a bad font or script, this leaves the run
    // successful.
    tree.write("data/units/v.xml", "<unit>\n<body>\n</unit>\n");
    const CompileRun run = tree.compile(DataCompilerSettings());
    EXPECT_EQ(run.error, "");
    EXPECT_NE(run.err.find("[XMLDocument]data/units/v.xml ("), std::string::npos) << run.err;
    EXPECT_FALSE(tree.exists("compiled/win32/data/units/v.xmb"));
    EXPECT_TRUE(tree.exists("compiled/win32/data/units/u.xmb"));
    // Even u.xml, which did compile, has no entry: the XML pass writes none.
    EXPECT_EQ(tree.read("compile_report.xml").find(".xmb"), std::string::npos);
}

TEST_F(FilePasses, ACrossCompileSwapsBlobsAndChunksButNotBinaryXml)
{
    DataCompilerSettings settings;
    // The first run makes the win32 outputs that the x360 ones are compared with below.
    ASSERT_EQ(tree.compile(settings).error, "");
    settings.target_platform = 1;
    const CompileRun run = tree.compile(settings);
    ASSERT_EQ(run.error, "");
    EXPECT_NE(run.inf.find("\n[DataCompiler] CROSS COMPILING FOR x360\n\n"), std::string::npos) << run.inf;
    EXPECT_NE(run.inf.find("Compiling data\\fonts\\a.fnt\n"), std::string::npos);  // no x360 versions yet
    const std::string report = tree.read("compile_report.xml");
    // A search limited to position 0, so the report must begin with this line.
    EXPECT_EQ(report.rfind("<report platform=\"x360\">\r\n", 0), 0u);
    EXPECT_NE(report.find("\t<target path=\"compiled\\x360\\data\\fonts\\a.blb\">"), std::string::npos);
    EXPECT_NE(report.find("\t<target path=\"compiled\\x360\\compile_version.xml\"/>\r\n</report>\r\n"),
              std::string::npos);
    EXPECT_TRUE(tree.exists("compiled/x360/compile_version.xml"));

    const std::string blob = tree.read("compiled/x360/data/fonts/a.blb");
    EXPECT_EQ(native_order(blob), tree.read("compiled/win32/data/fonts/a.blb"));
    const std::string chunk = tree.read("compiled/x360/data/lib/main.luc");
    ASSERT_GE(chunk.size(), 12u);
    // The seventh byte of a Lua chunk is its byte-order flag: 0 here, 1 in the win32 chunk.
    EXPECT_EQ(chunk[6], 0);  // big-endian
    EXPECT_EQ(tree.read("compiled/win32/data/lib/main.luc")[6], 1);
    EXPECT_EQ(tree.read("compiled/x360/data/units/u.xmb"), tree.read("compiled/win32/data/units/u.xmb"));
    // Two empty strings would pass the comparison above, so the content is checked as well.
    EXPECT_NE(tree.read("compiled/x360/data/units/u.xmb"), "");
}

TEST_F(FilePasses, OutputsThatCannotBeOpenedEndTheRun)
{
    // A plain file where the blob's folder would be.
    tree.write("compiled/win32/data/fonts", "not a folder");
    DataCompilerSettings settings;
    // Leaves no room for the skip rule, so the font pass has to reach the write.
    settings.force = true;
    const CompileRun run = tree.compile(settings);
    // The folder step does not end the run; the failure shows when the blob itself is to be
    // opened, and the message names that blob.
    EXPECT_NE(run.error.find(" out Could not open out file compiled\\win32\\data\\fonts\\a.blb"), std::string::npos)
        << run.error;
    EXPECT_EQ(run.inf.find("FINISHED COMPILING"), std::string::npos);
}

} // namespace
