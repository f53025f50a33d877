#include "veskox/files/compiledpath.h"

#include "platform/process.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/tempdir.h"
#include "veskox/files/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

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

namespace {

using vko::compiled_area_folder;

bool sixteen_hex_digits(const std::string &text)
{
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The tree's own folder name, then '-' and the digest.
bool named_after(const std::string &folder, const std::string &name)
{
    return folder.compare(0, name.size() + 1, name + "-") == 0 && sixteen_hex_digits(folder.substr(name.size() + 1));
}

// Two spellings of roots, and whether they are one tree to the compiled
// area: the directory they reach decides, as disk look-ups reach it.
TEST(CompiledAreaFolder, SpellingsOfOneTreeShareAFolderAndOtherTreesNever)
{
    vko::testing::TempDir dir;
    dir.write("Tree/data/a.xml", "<a/>");
    dir.write("tree/data/a.xml", "<a/>");
    dir.write("Only/data/a.xml", "<a/>");
    dir.write("one/game/data/a.xml", "<a/>");
    dir.write("two/game/data/a.xml", "<a/>");
    ASSERT_EQ(symlink((dir / "Tree").c_str(), (dir / "link").c_str()), 0);
    struct Case {
        const char *first, *second;
        bool shared;
    } cases[] = {
        {"Tree", "Tree", true},
        {"Tree", "Tree/", true},
        {"Tree/", "Tree//", true},
        {"Tree", "Tree/data/..", true},
        {"Tree", "./Tree", true},
        {"Tree", "link", true},
        {"Tree", "tree", false},   // two directories: case tells them apart
        {"Only", "ONLY/", true},   // one directory, found in any case
        {"one/game", "two/game", false},
        {"Tree", "Tree/data", false},
        {"Tree", "gone/Tree", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        const std::string first = compiled_area_folder(dir / c.first);
        const std::string second = compiled_area_folder(dir / c.second);
        EXPECT_EQ(first == second, c.shared) << first << " " << second;
    }
    // A relative root is the directory it names from the current one.
    const std::string relative = std::filesystem::relative(dir / "Tree", std::filesystem::current_path()).string();
    EXPECT_EQ(compiled_area_folder(relative), compiled_area_folder(dir / "Tree"));
}

TEST(CompiledAreaFolder, TheTreesOwnNameComesFirst)
{
    vko::testing::TempDir dir;
    struct Case {
        std::string root, name;
    } cases[] = {
        {"sample", "sample"},
        {"game-data_1.2", "game-data_1.2"},
        {"my tree (copy)", "my_tree__copy_"},
        {"d\xc3\xa9j\xc3\xa0", "d__j__"},
        {std::string(40, 'x'), std::string(32, 'x')},   // cut: the digest has to fit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        dir.write(c.root + "/data/a.xml", "<a/>");
        EXPECT_TRUE(named_after(compiled_area_folder(dir / c.root), c.name)) << compiled_area_folder(dir / c.root);
    }
    // The top of the disk has no name of its own: the digest alone.
    EXPECT_TRUE(sixteen_hex_digits(compiled_area_folder("/"))) << compiled_area_folder("/");
}

// The name is kept on disk between runs and versions: the same root always
// gives the same folder. A root that is not on disk is named as given.
TEST(CompiledAreaFolder, TheDigestIsThatOfTheCanonicalPath)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/no/such/tree", "tree-3d7aa2855d7489e1"},
        {"/no/such/tree/", "tree-3d7aa2855d7489e1"},
        {"/no/such/Tree", "Tree-93b1aa298e53251f"},
    };
    for (const auto &[root, folder] : cases)
        EXPECT_EQ(compiled_area_folder(root), folder) << root;
}

} // namespace
