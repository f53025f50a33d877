/*
 * Checks the path list helpers on plain strings and the searches on real files, which each fixture
 * test writes into a temporary directory of its own. A result is compared as one string, its paths
 * joined by spaces, so a wrong order fails as surely as a wrong path. Trees are written with '/',
 * while patterns and results use '\'. The lists that the compile passes take from filepasses.h are
 * checked on the same kind of tree.
 */
#include "datacompiler/pathlists.h"

#include "datacompiler/filepasses.h"

#include "veskox/files/diskfilesystem.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Puts a space before a path once the text is no longer empty, so an empty list gives "" and an
// empty path at the front leaves no trace.
std::string joined(const FileList &list)
{
    std::string text;
    for (const std::string &path : list)
        text += (text.empty() ? "" : " ") + path;
    return text;
}

class PathLists : public ::testing::Test {
protected:
    void write(const std::string &path) { dir.write(path, "x"); }

    // Declared before `files`, which is built from its path: members are made in this order and
    // destroyed in reverse, so the directory outlasts the file system.
    vko::testing::TempDir dir;
    vko::DiskFileSystem files{dir.path()};
};

TEST(PathListHelpers, ListsAndPathsAsTheTableSays)
{
    EXPECT_EQ(joined(make_pattern_list({"a", "b\\*", nullptr, "c"})), "a b\\*");
    EXPECT_EQ(joined(concat_file_lists({"a", "b"}, {"c"})), "a b c");
    FileList list{"x"};
    append_file_list(list, {"y", "z"});
    EXPECT_EQ(joined(list), "x y z");
    EXPECT_EQ(join_backslash("", "b"), "b");
    EXPECT_EQ(join_backslash("a\\b", "c"), "a\\b\\c");

    // Separators at the start, at the end or doubled give no empty component, and '*' is split
    // like any other name.
    const struct {
        const char *path;
        const char *components;
    } splits[] = {
        {"data\\fonts\\x.fnt", "data fonts x.fnt"},
        {"/data//fonts/", "data fonts"},
        {"local\\*\\fonts\\*.fnt", "local * fonts *.fnt"},
        {"", ""},
        {"\\\\", ""},
    };
    for (const auto &c : splits) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(joined(split_path_components(c.path)), c.components);
    }
}

TEST(PathListHelpers, FiltersKeepTheOrderAndTakeEveryListWithoutPatterns)
{
    // Not in sorted order, so a filter that sorted would fail. In the rows '*' also runs across
    // '\': "*.xml" keeps core\coredb\a.xml, which a glob of one component would not reach.
    const FileList list{"data\\b.xml", "core\\coredb\\a.xml", "data\\a.lua", "core\\x.xml"};
    const struct {
        FileList patterns;
        const char *kept, *dropped;
    } cases[] = {
        {{}, "data\\b.xml core\\coredb\\a.xml data\\a.lua core\\x.xml",
         "data\\b.xml core\\coredb\\a.xml data\\a.lua core\\x.xml"},
        {{"*.xml"}, "data\\b.xml core\\coredb\\a.xml core\\x.xml", "data\\a.lua"},
        {{"core\\coredb\\*", "data\\a.lua"}, "core\\coredb\\a.xml data\\a.lua", "data\\b.xml core\\x.xml"},
        {{"DATA\\*"}, "", "data\\b.xml core\\coredb\\a.xml data\\a.lua core\\x.xml"},  // case counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.patterns));
        EXPECT_EQ(joined(keep_matching_files(list, c.patterns)), c.kept);
        EXPECT_EQ(joined(drop_matching_files(list, c.patterns)), c.dropped);
    }
}

TEST_F(PathLists, GlobsMatchComponentByComponentFilesBeforeDirectories)
{
    // Written out of order, to show that the listing sorts. local/plain.fnt is a file where a
    // pattern wants a directory, local/fr has no fonts folder, and x.fnt.d is a directory whose
    // name only contains ".fnt".
    for (const char *path : {"data/fonts/b.fnt", "data/fonts/a.fnt", "data/fonts/a.txt", "local/en/fonts/e.fnt",
                             "local/de/fonts/d.fnt", "local/plain.fnt", "local/fr/other/f.fnt", "data/x.fnt.d/q"})
        write(path);
    const struct {
        const char *pattern;
        const char *found;
    } cases[] = {
        {"data\\fonts\\*.fnt", "data\\fonts\\a.fnt data\\fonts\\b.fnt"},
        {"local\\*\\fonts\\*.fnt", "local\\de\\fonts\\d.fnt local\\en\\fonts\\e.fnt"},
        {"data\\*", "data\\fonts data\\x.fnt.d"},  // a match may be a directory
        {"data\\fonts\\a.fnt", "data\\fonts\\a.fnt"},
        {"data\\fonts\\c.fnt", ""},
        {"core\\fonts\\*.fnt", ""},
        {"data\\..\\data\\fonts\\a.fnt", ""},  // names never step out of where they were found
        {"..\\*", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(joined(glob_files(files, c.pattern)), c.found);
    }
}

TEST_F(PathLists, WithoutALocalFolderNoLocalFontIsListed)
{
    write("data/fonts/a.fnt");
    write("core/fonts/c.fnt");
    EXPECT_EQ(joined(glob_files(files, "local\\*\\fonts\\*.fnt")), "");
    write("local");  // a plain file: not searched as a directory
    EXPECT_EQ(joined(glob_files(files, "local\\*\\fonts\\*.fnt")), "");
    // The data fonts come ahead of the core ones, so the list as a whole is not sorted; only the
    // files found by one pattern are.
    EXPECT_EQ(joined(font_sources(files)), "data\\fonts\\a.fnt core\\fonts\\c.fnt");
}

TEST_F(PathLists, RecursiveSearchesGoDepthFirstFilesOfADirectoryFirst)
{
    // Expected walk of data\lib: its own m.lua and z.lua, then a with b.lua and below it c\d.lua,
    // and only then b. n.txt does not match.
    for (const char *path : {"data/lib/z.lua", "data/lib/a/b.lua", "data/lib/a/c/d.lua", "data/lib/b/e.lua",
                             "data/lib/m.lua", "data/lib/n.txt", "data/levels/l.lua", "core/menu/m.lua",
                             "data/main.lua"})
        write(path);
    EXPECT_EQ(joined(find_files_recursive(files, "data\\lib", "*.lua")),
              "data\\lib\\m.lua data\\lib\\z.lua data\\lib\\a\\b.lua data\\lib\\a\\c\\d.lua data\\lib\\b\\e.lua");
    EXPECT_EQ(joined(find_files_recursive(files, "data\\nothing", "*.lua")), "");
    // data\*.lua itself is no script folder.
    EXPECT_EQ(joined(script_sources(files)),
              "data\\lib\\m.lua data\\lib\\z.lua data\\lib\\a\\b.lua data\\lib\\a\\c\\d.lua data\\lib\\b\\e.lua "
              "data\\levels\\l.lua core\\menu\\m.lua");
}

TEST_F(PathLists, LinkedDirectoriesAreNotEntered)
{
    write("data/lib/a.lua");
    write("outside/secret.lua");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "data/lib/link");
    // This link leads back to a directory above itself; a search that entered it would meet a.lua
    // again at each further depth.
    std::filesystem::create_directory_symlink(dir / "data", dir / "data/lib/loop");
    EXPECT_EQ(joined(find_files_recursive(files, "data\\lib", "*.lua")), "data\\lib\\a.lua");
}

TEST_F(PathLists, TheXmlListTakesContextXmlAndLeavesDatabasesAndFontsOut)
{
    // The databases, the fonts of both trees, the ".txt" file and the folder "other" must stay
    // out. context.xml ends the list although this tree has none, so a caller has to cope with a
    // listed file that is missing.
    for (const char *path : {"core/a.xml", "core/coredb/index.xml", "core/fonts/f.xml", "core/x/y.xml",
                             "data/fonts/g.xml", "data/b.xml", "data/units/u.xml", "data/units/u.txt", "other/o.xml"})
        write(path);
    EXPECT_EQ(joined(xml_sources(files)), "core\\a.xml core\\x\\y.xml data\\b.xml data\\units\\u.xml context.xml");
}

TEST_F(PathLists, ParentDirectoriesAreMadeOnTheWayToAFile)
{
    make_parent_directories(files, "compiled\\win32\\data\\fonts\\x.blb");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "compiled/win32/data/fonts"));
    // The last component is the file's own name and must not be made as a directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "compiled/win32/data/fonts/x.blb"));
    make_parent_directories(files, "top.xml");  // nothing to make
    make_parent_directories(files, "..\\escaped\\x.xml");
    // Looks beside the temporary directory, where the ".." would have led.
    EXPECT_FALSE(std::filesystem::exists(dir / "../escaped"));
}

} // namespace
