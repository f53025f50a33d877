/*
 * Checks that a file system answering from a tree of names, scanned from the disk when it is
 * built, agrees with that disk. The tests write files into a temporary directory, build the tree
 * over it and compare its look-ups and listings with what they wrote. Changes made through the
 * temporary directory bypass the tree and stay unseen until refresh is called for their path.
 * Opening for writing, make_dir, delete_file and rename through the file system update the tree
 * themselves, so the order of writing, building and refreshing decides what a test sees.
 */
#include "veskox/files/diskfilesystemwithfiletree.h"

#include "platform/process.h"
#include "tests/support/lookupcases.h"
#include "tests/support/tempdir.h"
#include "veskox/utility/error.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/utility/random.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

namespace {

using vko::Archive;
using vko::DiskFileSystemWithFileTree;
using vko::testing::TempDir;

// Every entry below the directory as "d path" or "f path", walked through
// the tree's own listing.
std::set<std::string> walk(vko::FileSystem &fs, const std::string &directory = "")
{
    std::set<std::string> out;
    for (bool dirs : {false, true}) {
        std::vector<std::string> names;
        fs.list(names, directory, dirs);
        for (const std::string &n : names) {
            // Root entries get no leading slash, so the paths have the form find prints with %P.
            const std::string path = directory.empty() ? n : directory + "/" + n;
            out.insert((dirs ? "d " : "f ") + path);
            if (dirs)
                out.merge(walk(fs, path));
        }
    }
    return out;
}

TEST(DiskFileSystemWithFileTree, ListsWhatFindListsExceptRejectedDirectories)
{
    TempDir dir;
    const std::vector<std::string> names = {"alpha", "Beta", "x.y.tmp", "sp ace", "\xc3\xa9t\xc3\xa9", "z"};
    // Three levels of every name, files beside the directories.
    std::function<void(const std::string &, int)> grow = [&](const std::string &at, int depth) {
        for (size_t i = 0; i < names.size(); ++i) {
            dir.write(at + names[i] + ".txt", "x");
            // The parity picks three of the six names as directories: indices 1, 3, 5 (Beta, "sp
            // ace", z) at depth 1 and 0, 2, 4 at depth 2. That makes 3 + 9 directories and 6 + 18
            // + 54 = 78 files.
            if (depth < 3 && (i + depth) % 2 == 0) {
                std::filesystem::create_directories(dir / (at + names[i]));
                grow(at + names[i] + "/", depth + 1);
            }
        }
    };
    grow("", 1);
    dir.write("backup/old.txt", "x");
    // A rejected name below the root must take its whole subtree with it, "deep" included.
    dir.write("alpha/backup/deep/old.txt", "x");
    dir.write("cache.tmp/x", "x");
    dir.write("x.y.tmp/kept.txt", "x");
    dir.write("backup.txt", "a file of a rejected name stays");
    dir.write("keep.tmp", "files are never rejected");
    dir.write(".svn/entries", "x");
    std::filesystem::create_directories(dir / "empty");

    // The empty pieces between the semicolons must reject nothing; .svn is left out although no
    // pattern here names it.
    DiskFileSystemWithFileTree fs(dir.path(), ";*.tmp;;backup;");

    vko::platform::ProcessOptions in_dir;
    in_dir.working_directory = dir.path();
    // %y gives the type letter and %P the path without "./", the same form walk() builds;
    // -mindepth 1 leaves out the root itself. The doubled backslash lets find expand the \n.
    const vko::platform::ProcessResult found =
        vko::platform::run_capture({"find", ".", "-mindepth", "1", "-printf", "%y %P\\n"}, in_dir);
    ASSERT_EQ(found.exit_code, 0) << found.err;
    std::set<std::string> expected;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.substr(2);
        // The added slash keeps "backup.txt" from counting as below "backup"; rfind with position
        // 0 tests the prefix only.
        const auto under = [&](const std::string &d) { return path == d || path.rfind(d + "/", 0) == 0; };
        if (under("backup") || under("alpha/backup") || under("cache.tmp") || under(".svn"))
            continue;
        expected.insert(line);
    }
    // Guards the comparison below against passing on two nearly empty sets.
    EXPECT_GT(expected.size(), 60u);
    EXPECT_TRUE(expected.count("d x.y.tmp"));  // '*' stops at the first '.'
    EXPECT_EQ(walk(fs), expected);

    // walk() returns a set, which sorts by itself, so the order of a listing has to be checked on
    // the raw vector.
    std::vector<std::string> root_files;
    fs.list(root_files, "", false);
    EXPECT_TRUE(std::is_sorted(root_files.begin(), root_files.end()));
}

TEST(DiskFileSystemWithFileTree, RejectionPatterns)
{
    struct Case {
        const char *name, *pattern;
        bool match;
    } cases[] = {
        {"x.tmp", "*.tmp", true},   {"x.y.tmp", "*.tmp", false}, {".tmp", "*.tmp", true},
        {"backup", "backup", true}, {"backups", "backup", false}, {"Backup", "backup", false},
        {"abc", "*", true},         {"a.b", "*", false},          {".git", ".*", true},
        {".git.x", ".*", false},    {"ab", "a?", true},           {"a", "a?", false},
        {"", "", true},             {"a", "", false},
    };
    // A pattern must cover the whole name, with case counting. '*' takes a possibly empty run up
    // to the next '.', so in "x.y.tmp" it takes "x" and then ".tmp" meets ".y"; '?' needs exactly
    // one character.
    for (const Case &c : cases)
        EXPECT_EQ(DiskFileSystemWithFileTree::rejection_match(c.name, c.pattern), c.match)
            << c.name << " against " << c.pattern;
}

class FileTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("data/a.xml", "<a/>");
        dir.write("data/.svn/x", "x");
        dir.write("data/units/tank.xml", "<unit/>");
        // Built last, because files written after the scan would be missing from the tree.
        fs = std::make_unique<DiskFileSystemWithFileTree>(dir.path(), "");
    }

    // Declared before fs, so the file system is destroyed before the directory it works on.
    TempDir dir;
    std::unique_ptr<DiskFileSystemWithFileTree> fs;
};

TEST_F(FileTreeTest, AnswersLookUpsFromTheScan)
{
    // Either slash and extra slashes at the ends are accepted, but case counts, ".." is not
    // resolved and a file has nothing below it. The .svn entry is on disk, yet the tree does not
    // have it.
    vko::testing::expect_lookups(*fs, {
                                          {"data/a.xml", true, false},
                                          {"/data/", true, true},
                                          {"data\\units\\tank.xml", true, false},
                                          {"data", true, true},
                                          {"", true, true},
                                          {"data/.svn/x", false, false},
                                          {"DATA/a.xml", false, false},
                                          {"data/a.xml/x", false, false},
                                          {"data/../data/a.xml", false, false},
                                      });
    std::vector<std::string> files;
    // Listing a file or an unknown name adds nothing and does not throw.
    fs->list(files, "data/a.xml", false);
    fs->list(files, "missing", false);
    EXPECT_TRUE(files.empty());
}

TEST_F(FileTreeTest, RefreshPicksUpChangesMadeOutside)
{
    dir.write("data/new.xml", "n");
    std::filesystem::remove(dir / "data/a.xml");
    dir.write("data/fresh/deeper/f.txt", "f");
    // Both answers still come from the scan: the new file is unknown and the removed one is still
    // there.
    EXPECT_FALSE(fs->exists("data/new.xml"));
    EXPECT_TRUE(fs->exists("data/a.xml"));

    fs->refresh("data/new.xml");
    fs->refresh("data/a.xml");
    // One refresh of the deep path also brings in its parents, data/fresh and data/fresh/deeper.
    fs->refresh("data/fresh/deeper/f.txt");
    fs->refresh("data/never.xml");
    EXPECT_TRUE(fs->exists("data/new.xml"));
    EXPECT_FALSE(fs->is_dir("data/new.xml"));
    EXPECT_FALSE(fs->exists("data/a.xml"));
    EXPECT_TRUE(fs->is_dir("data/fresh/deeper"));
    EXPECT_TRUE(fs->exists("data/fresh/deeper/f.txt"));
    EXPECT_FALSE(fs->exists("data/never.xml"));

    std::filesystem::remove_all(dir / "data/units");
    // Refreshing a directory that is gone drops everything below it, so tank.xml needs no refresh
    // of its own.
    fs->refresh("data/units");
    EXPECT_EQ(walk(*fs, "data"), (std::set<std::string>{"f data/new.xml", "d data/fresh", "d data/fresh/deeper",
                                                        "f data/fresh/deeper/f.txt"}));
}

TEST_F(FileTreeTest, AStaleFileRaisesUntilRefreshed)
{
    vko::PriorityFileSystem root;
    root.mount("/", fs.get(), 10, vko::PriorityFileSystem::SEARCH_LIST, false);
    std::filesystem::remove(dir / "data/a.xml");
    // The tree still has the name, so the open reaches the disk and fails there with an exception.
    // Once refreshed, the same call returns an invalid archive instead.
    EXPECT_THROW(root.open("data/a.xml", "r", "", 0), vko::DiskError);
    fs->refresh("data/a.xml");
    EXPECT_FALSE(Archive::valid(root.open("data/a.xml", "r", "", 0)));
}

TEST_F(FileTreeTest, OpenMakeDirAndDeleteKeepTheTree)
{
    std::filesystem::create_directories(dir / "data/maps/north");  // made outside: the tree has no maps
    {
        // The inner scope closes the archive before the tree is examined. Opening for writing must
        // add the file and also the two directories the tree had not seen.
        Archive out = fs->open("data/maps/north/m.txt", "w", "", 0);
        ASSERT_TRUE(Archive::valid(out));
    }
    EXPECT_TRUE(fs->is_dir("data/maps/north"));
    std::vector<std::string> files;
    fs->list(files, "data/maps/north", false);
    EXPECT_EQ(files, std::vector<std::string>{"m.txt"});

    EXPECT_TRUE(fs->make_dir("data/empty"));
    EXPECT_TRUE(fs->is_dir("data/empty"));
    std::filesystem::remove(dir / "data/empty");
    EXPECT_FALSE(fs->make_dir("data/empty"));  // the tree has it: the disk is not asked
    EXPECT_FALSE(std::filesystem::exists(dir / "data/empty"));

    EXPECT_TRUE(fs->delete_file("data/a.xml"));
    // The vector still holds m.txt from the listing above, and the check below wants it empty.
    files.clear();
    fs->list(files, "data", false);
    EXPECT_TRUE(files.empty());
    dir.write("data/unknown.txt", "u");
    EXPECT_TRUE(fs->delete_file("data/unknown.txt"));  // never in the tree: nothing changes there
    EXPECT_EQ(walk(*fs, "data/units"), std::set<std::string>{"f data/units/tank.xml"});

    // A rename moves the name in the tree too, as compiled files are put in place.
    ASSERT_TRUE(fs->rename("data/units/tank.xml", "data/units/tank.xmb"));
    EXPECT_FALSE(fs->exists("data/units/tank.xml"));
    EXPECT_TRUE(fs->exists("data/units/tank.xmb"));
}

TEST_F(FileTreeTest, UpdatesFromTwoThreadsLoseNothing)
{
    std::filesystem::create_directories(dir / "data/many");
    // The prefix keeps the two threads' names apart, so 2 * 150 opens must leave 300 entries; a
    // lost update would show as a smaller count.
    auto add = [&](const char *prefix) {
        for (int i = 0; i < 150; ++i)
            fs->open(std::string("data/many/") + prefix + std::to_string(i), "w", "", 0);
    };
    std::thread main_side(add, "m");
    std::thread streamer_side(add, "s");
    // Look-ups meanwhile meet complete nodes only.
    for (int i = 0; i < 2000; ++i)
        fs->exists("data/many/m7");
    // Both writers must be done before the listing, or the count would depend on timing.
    main_side.join();
    streamer_side.join();
    std::vector<std::string> files;
    fs->list(files, "data/many", false);
    EXPECT_EQ(files.size(), 300u);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST_F(FileTreeTest, SortingStepsTheSharedRandomState)
{
    // Set after SetUp, whose own scan already uses the shared state. From a known 0, a changed
    // value shows that building a tree stepped it.
    vko::set_random_state(0);
    DiskFileSystemWithFileTree again(dir.path(), "");
    EXPECT_NE(vko::random_state(), 0u);
}

} // namespace
