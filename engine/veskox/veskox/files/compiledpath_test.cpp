#include "veskox/files/compiledpath.h"

#include "platform/process.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "veskox/files/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

    std::vector<std::string> out = {"kept.xml"};
    vko::list_config_files(out, "data/cfg", "*.xml");
    EXPECT_EQ(out, (std::vector<std::string>{"kept.xml", "a.xml", "b.xml", "c.xml"}));
}

} // namespace

// A writer killed while it wrote leaves its temporary; the next successful
// write of the same file removes it, and only it.
TEST(CompiledPath, ASuccessfulWriteRemovesTemporariesOfWritersThatAreGone)
{
    vko::testing::DiskVFS files;
    // The id of a writer that has ended: a child process, waited for.
    const int64_t child = vko::platform::spawn({"true"});
    ASSERT_GT(child, 0);
    ASSERT_EQ(vko::platform::wait_exit(child), 0);
    const std::string gone = std::to_string(child);
    const std::string running = "1";   // the first process runs as long as the system
    const std::vector<std::string> left = {
        "a.xmb." + gone + ".tmp",         // removed
        "a.xmb.4294967295.tmp",           // removed: no thread has that id
        "a.xmb." + running + ".tmp",      // a writer at work
        "b.xmb." + gone + ".tmp",         // another file's
        "a.xmb.12x.tmp", "a.xmb.tmp", "a.xmb.12345678901.tmp", "xa.xmb." + gone + ".tmp",
    };
    for (const std::string &name : left)
        files.dir.write("compiled/win32/data/" + name, "torn");

    ASSERT_TRUE(vko::write_compiled_file(files.vfs, "compiled\\win32\\data\\a.xmb", "[Test]",
                                         [](vko::Archive &out) { out.write_cstring("whole"); }));
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(files.dir / "compiled/win32/data"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected(left.begin() + 2, left.end());
    expected.push_back("a.xmb");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}
