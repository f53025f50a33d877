/*
 * Makes fonts by name from small data trees and tells by the type of the result which source was
 * used. The fixture holds a Context and a main database, both made by start() and not by SetUp,
 * because a test has to write its files first. A test that changes the tree later calls start()
 * again to have it read afresh. Messages are captured from the ERR channel and from stderr.
 */
#include "fontfactory.h"

#include "fonts/fontmakerfont.h"
#include "settings/appenv.h"
#include "settings/context.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmlswitches.h"
#include "veskox/config/database.h"
#include "veskox/files/inplace.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/fonts/angelcodefont.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/fonts/mergedfont.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

using vko::idstring;

// Read as binary, so that no byte changes on the way. A missing file gives an empty string and no
// error here; the test that uses it fails later.
std::string fixture(const std::string &name)
{
    std::ifstream in(std::string(VKO_TEST_DATA_DIR) + "/fonts/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One glyph, 'A' (65), with an advance of 9, in a font of size 20 and line height 24; the tests
// below look for these numbers.
const char *const FNT = R"(<font><info size="20"/><common lineHeight="24" scaleW="64" scaleH="64"/>
<chars><char id="65" xadvance="9"/></chars></font>)";

// A data tree with its Context, and a main database with the merged font
// "both" of the fonts "a" and "b". The tree's files are written before
// `start`: the disk file systems keep the listings they read.
class FontFactory : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("context.xml", R"(<context><windows disable_user_folder="true"/></context>)");
        dir.write("db/merged_font/b/both.merged_font", R"(<merged><font name="a"/><font name="b"/></merged>)");
        AppEnv::instance()->set_start_directory(dir.path());
        vko::inplace::set_compile_on_demand(true);
    }
    void start()
    {
        // Both old objects go before new ones are made, the database first, as it was given the
        // virtual file system. Assigning alone would make the new Context while the old one still
        // lived.
        main.reset();
        context.reset();
        context = std::make_unique<Context>("context.xml");
        main = std::make_unique<vko::MainDatabase>(false, vko::VirtualFileSystem::instance(), "db");
        vko::testing::read_info_text(*main, vko::testing::platform_language_info());
        main->add_entry(vko::testing::letter_entry("merged_font", "both", {}, "merged_font"), false, true);
    }
    void TearDown() override
    {
        // The cache goes before the database and the Context. Deleting null does nothing, so a
        // test that made no cache is fine.
        delete vko::FontCache::existing_instance();
        main.reset();
        context.reset();
        // AppEnv is shared by the whole process, so the flag must not reach the next test.
        AppEnv::instance()->quit_requested = false;
    }

    vko::testing::SavedXMLSwitches xml_switches; // the Context sets them for the process
    vko::testing::TempDir dir;
    std::unique_ptr<Context> context;
    std::unique_ptr<vko::MainDatabase> main;
};

TEST_F(FontFactory, MakesFontsOfAbcFilesThenFntFilesThenMergedFontEntries)
{
    // "a" has both kinds of file and must come out as the ".abc" one.
    dir.write("data/fonts/a.abc", fixture("mapped.abc"));
    dir.write("data/fonts/a.fnt", FNT);
    dir.write("data/fonts/b.fnt", FNT);
    dir.write("data/fonts/bad.abc", fixture("version7.abc"));
    start();
    vko::testing::ChannelCapture err(vko::ERR);
    testing::internal::CaptureStderr();
    EXPECT_NE(dynamic_cast<vko::FontMakerFont *>(vko::make_font(idstring("a")).get()), nullptr);
    EXPECT_NE(dynamic_cast<vko::AngelCodeFont *>(vko::make_font(idstring("b")).get()), nullptr);
    EXPECT_EQ(vko::make_font(idstring("bad")), nullptr);  // no glyphs
    EXPECT_EQ(vko::make_font(idstring("none")), nullptr);
    // A merged font gets its parts by name through the cache, so the factory has to be in place
    // before "both" is made.
    vko::FontCache::instance()->set_factory(&vko::make_font);
    const std::unique_ptr<vko::Font> both = vko::make_font(idstring("both"));
    ASSERT_NE(dynamic_cast<vko::MergedFont *>(both.get()), nullptr);
    EXPECT_EQ(both->num_textures(), 2);
    // b.fnt has an 'A' too; page 0 shows that the font named first wins.
    EXPECT_EQ(both->glyph('A').page, 0);  // a has 'A'
    EXPECT_EQ(both->line_height(), 24);
    const std::string lines = err.text() + testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("bad.abc has unknown version number"), std::string::npos) << lines;
}

// A ".fnt" font of which only the compiled blob was shipped.
TEST_F(FontFactory, MakesAnAngelCodeFontOfItsBlobAlone)
{
    dir.write("data/fonts/c.fnt", FNT);
    start();
    testing::internal::CaptureStderr();
    // Called at once: it makes the font only to leave the blob on disk, and ends the capture begun
    // above.
    const std::string compiled = [] {
        vko::make_font(idstring("c"));
        return testing::internal::GetCapturedStderr();
    }();
    EXPECT_NE(compiled.find("Compiling "), std::string::npos) << compiled;
    std::filesystem::remove(dir / "data/fonts/c.fnt");
    // The file systems keep their listings, so without a new start the removed c.fnt would still
    // seem to be there.
    start();
    const std::unique_ptr<vko::Font> font = vko::make_font(idstring("c"));
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->size(), 20);
    EXPECT_EQ(font->glyph('A').xadvance, 9);
}

// A bundled build takes blobs as they are; a description shipped without
// its blob is compiled all the same, for this run only.
TEST_F(FontFactory, ABundledBuildReadsAFntFileWithoutItsBlob)
{
    dir.write("data/fonts/vesko.fnt", FNT);
    vko::inplace::set_compile_on_demand(false);
    start();
    testing::internal::CaptureStderr();
    const std::unique_ptr<vko::Font> font = vko::make_engine_font();
    testing::internal::GetCapturedStderr();
    // Put back before the ASSERT, which leaves the test when it fails; the switch holds for the
    // whole process.
    vko::inplace::set_compile_on_demand(true);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->glyph('A').xadvance, 9);
    // The blob was made in memory only; nothing was written to the tree.
    EXPECT_FALSE(std::filesystem::exists(dir / "compiled"));
}

// As an ".abc" file that cannot be used, the font is none and the file is
// named on ERR.
TEST_F(FontFactory, AFntFileThatCannotBeUsedIsNamedAndGivesNoFont)
{
    // The face name alone takes 900000 of the 900137 bytes in the message, well past the limit of
    // 819200.
    dir.write("data/fonts/long.fnt", "<font><info face='" + std::string(900000, 'a') + "'/></font>");
    start();
    vko::testing::ChannelCapture err(vko::ERR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vko::make_font(idstring("long")), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(),
              "[AngelCodeFont] Refused font file data/fonts/long.fnt: its blob would take 900137 bytes, more than "
              "819200\n");
}

TEST_F(FontFactory, TheEngineFontIsVeskoOfTheAbcFileElseTheFntFile)
{
    testing::internal::CaptureStderr();
    start();
    EXPECT_EQ(vko::make_engine_font(), nullptr);
    dir.write("data/fonts/vesko.fnt", FNT);
    start();
    EXPECT_NE(dynamic_cast<vko::AngelCodeFont *>(vko::make_engine_font().get()), nullptr);
    // vesko.fnt is still there, so this shows the ".abc" file going ahead of it.
    dir.write("data/fonts/vesko.abc", fixture("ascii.abc"));
    start();
    EXPECT_NE(dynamic_cast<vko::FontMakerFont *>(vko::make_engine_font().get()), nullptr);
    testing::internal::GetCapturedStderr();
}

} // namespace
