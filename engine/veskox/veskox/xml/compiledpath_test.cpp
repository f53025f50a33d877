/*
 * Checks how data file names map to compiled paths for each platform number, and how a config
 * listing merges text files with compiled ones. The path cases are pure string work, while the
 * listing case writes real files through a DiskVFS.
 */
#include "veskox/xml/compiledpath.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CompiledPath, NamesSitUnderThePlatformDirectory)
{
    EXPECT_EQ(vko::compiled_directory(0), "compiled\\win32\\");
    EXPECT_EQ(vko::compiled_directory(1), "compiled\\x360\\");
    EXPECT_EQ(vko::compiled_directory(2), "compiled\\ps3\\");
    EXPECT_EQ(vko::compiled_file_path("data\\lib\\x.lua", 0), "compiled\\win32\\data\\lib\\x.luc");
    EXPECT_EQ(vko::compiled_file_path("/data/lib/x.lua", 1), "compiled\\x360\\data\\lib\\x.luc");
    EXPECT_EQ(vko::cooked_file_path("data/mesh/a.nxs", 0), "compiled\\win32\\data\\mesh\\a.cok");
    // The doubled slash collapses and the trailing one goes, so the result is a directory name
    // without a closing separator.
    EXPECT_EQ(vko::compiled_directory_path("data//units/", 2), "compiled\\ps3\\data\\units");
    EXPECT_NE(vko::testing::message_of([] { vko::compiled_directory(3); }).find("unknown platform 3"),
              std::string::npos);
}

TEST(CompiledPath, ConfigFilesCountOnceWhetherTextOrCompiled)
{
    vko::testing::DiskVFS files;
    files.dir.write("data/cfg/a.xml", "<a/>");
    files.dir.write("data/cfg/b.xml", "<b/>");
    files.dir.write("data/cfg/notes.txt", "");
    files.dir.write("data/cfg/sub/d.xml", "<d/>");
    files.dir.write("compiled/win32/data/cfg/b.xmb", "");
    files.dir.write("compiled/win32/data/cfg/c.xmb", "");
    files.dir.write("compiled/win32/data/cfg/c.tmp", "");

    // The list starts non-empty to show that results are appended. b exists in both forms but
    // appears once, and c, present only as c.xmb, is listed as c.xml.
    std::vector<std::string> out = {"kept.xml"};
    vko::list_config_files(out, "data/cfg", "*.xml");
    EXPECT_EQ(out, (std::vector<std::string>{"kept.xml", "a.xml", "b.xml", "c.xml"}));
}

} // namespace
