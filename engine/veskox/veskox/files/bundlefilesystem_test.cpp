/*
 * Checks the bundle file system end to end: each test builds bundle bytes with a writer, stores
 * them in a temporary directory and opens them through a virtual file system whose root is that
 * directory. The first tests cover look-ups, removal marks, mounting over a disk and system paths.
 * Later ones cover reopening, logging, archive lifetime, damaged indexes and concurrent look-ups.
 * Offsets in the examples are chosen by hand and must lie behind the index, which grows with the
 * entries.
 */
#include "veskox/files/bundlefilesystem.h"

#include "tests/support/bundlewriter.h"
#include "tests/support/lookupcases.h"
#include "tests/support/tempdir.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using vko::Archive;
using vko::BundleFileSystem;
using vko::testing::BundleWriter;
using vko::testing::TempDir;

// The example bundle: a.txt (offset 100, size 5) and d/b.txt (offset 105,
// size 3), with the flags given.
BundleWriter example(uint32_t version, bool a_present = true, bool d_present = true)
{
    // The first end closes d and the second closes the root. In version 2 the header takes 16
    // bytes and the entries 46, so the index stops at byte 62, well before the contents at 100.
    BundleWriter w(version);
    w.file("a.txt", 100, 5, a_present).dir("d", d_present).file("b.txt", 105, 3).end().end();
    w.place(100, "hello").place(105, "bye");
    return w;
}

// Members are destroyed in reverse order, so the virtual file system goes before the root it
// points to, the root before the disk it mounts, and the disk before its directory. Keep that
// order when adding members.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As the start-up has it: reads through a priority list, which asks
        // before it opens.
        root.mount("/", &disk, 50, vko::PriorityFileSystem::SEARCH_LIST, false);
        // Must come before any open_bundle, which finds the bundle by its virtual path through
        // this root.
        vfs.set_root(&root, false);
    }

    // Writes the bundle under bundles/ and opens it.
    std::unique_ptr<BundleFileSystem> open(const BundleWriter &w, const std::string &name = "quick.bundle")
    {
        // A second call with the same name overwrites the file, so tests that keep two bundles
        // open pass different names.
        dir.write("bundles/" + name, w.bytes());
        // The disk is a fixture member and outlives the file system returned here, which keeps a
        // bare pointer to it.
        auto fs = std::make_unique<BundleFileSystem>(&disk);
        EXPECT_TRUE(fs->open_bundle("bundles/" + name));
        return fs;
    }

    TempDir dir;
    vko::DiskFileSystem disk{dir.path()};
    vko::PriorityFileSystem root;
    vko::VirtualFileSystem vfs;
};

TEST_F(BundleTest, AnswersTheExampleInBothVersions)
{
    for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        auto fs = open(example(version));
        // Covers both separators, slashes around a name, a missing name inside a real directory
        // and a file used as a directory. The empty path names no entry, although list accepts it
        // as the root.
        vko::testing::expect_lookups(*fs, {
                                              {"a.txt", true, false},
                                              {"/d/", true, true},
                                              {"d\\b.txt", true, false},
                                              {"d/a.txt", false, false},
                                              {"a.txt/b", false, false},
                                              {"", false, false},
                                          });
        uint64_t offset = 0;
        uint32_t size = 0;
        // The path is that of the whole bundle; only the offset and size single out the entry.
        EXPECT_EQ(fs->system_path("d/b.txt", &offset, &size), disk.system_path("bundles/quick.bundle"));
        EXPECT_EQ(offset, 105u);
        EXPECT_EQ(size, 3u);

        EXPECT_FALSE(Archive::valid(fs->open("a.txt", "w", "", 0)));
        EXPECT_FALSE(Archive::valid(fs->open("d", "r", "", 0)));
        Archive a = fs->open("a.txt", "r", "", 0);
        ASSERT_TRUE(Archive::valid(a));
        EXPECT_EQ(a.size(), 5u);
        EXPECT_EQ(a.name(), "a.txt");
        char text[6] = {};
        a.checked_read(text, 5);
        EXPECT_STREQ(text, "hello");
        // The sixth byte exists in the bundle, at 105 where b.txt begins, so this shows the
        // archive ends with its entry and not with the file beneath it.
        EXPECT_THROW(a.checked_read(text, 1), std::range_error);

        std::vector<std::string> files, dirs;
        fs->list(files, "", false);
        fs->list(dirs, "/", true);
        // Appends to the names from the root, which is why both files are expected in one vector.
        fs->list(files, "d", false);
        EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt"}));
        EXPECT_EQ(dirs, std::vector<std::string>{"d"});
        EXPECT_EQ(fs->last_modified("a.txt"), disk.last_modified("bundles/quick.bundle"));
        EXPECT_NE(fs->last_modified("a.txt"), 0u);
        EXPECT_EQ(fs->last_modified("missing.txt"), 0u);  // not the check failure of old
        EXPECT_TRUE(fs->read_only());
        EXPECT_FALSE(fs->make_dir("x"));
        EXPECT_FALSE(fs->delete_file("a.txt"));
    }
}

// Covers a removed file in version 2 and a removed directory in version 1. The value 2 is what
// locate answers for a hidden name.
TEST_F(BundleTest, RemovalMarks)
{
    auto fs = open(example(2, false));
    EXPECT_FALSE(fs->exists("a.txt"));
    EXPECT_EQ(fs->locate("a.txt"), 2);
    EXPECT_FALSE(Archive::valid(fs->open("a.txt", "r", "", 0)));
    std::vector<std::string> files;
    fs->list(files, "", false);
    EXPECT_EQ(files, std::vector<std::string>{"a.txt~"});

    auto removed_dir = open(example(1, true, false), "patch.bundle");
    // The look-up stops at the removed d and returns its entry, so b.txt is hidden even though its
    // own entry is marked present.
    EXPECT_EQ(removed_dir->locate("d/b.txt"), 2);
    EXPECT_EQ(removed_dir->locate("d"), 2);
    EXPECT_FALSE(removed_dir->is_dir("d"));
    std::vector<std::string> dirs, inside;
    removed_dir->list(dirs, "", true);
    // A removed directory lists nothing, not even b.txt, while its parent still shows the mark as
    // "d~".
    removed_dir->list(inside, "d", false);
    EXPECT_EQ(dirs, std::vector<std::string>{"d~"});
    EXPECT_TRUE(inside.empty());
}

TEST_F(BundleTest, APatchBundleHidesADiskFile)
{
    dir.write("data/x.xml", "old");
    dir.write("data/y.xml", "kept");
    BundleWriter patch(2);
    // A removal mark needs no contents, so x.xml has offset and size 0; z.xml exists only in the
    // patch.
    patch.dir("data").file("x.xml", 0, 0, false).file("z.xml", 200, 3).end().end().place(200, "new");
    auto bundle = open(patch, "patch.bundle");

    vko::PriorityFileSystem root;
    root.mount("/", new vko::DiskFileSystem(dir.path()), 50, vko::PriorityFileSystem::SEARCH_LIST, true);
    // The bundle at 10 is asked before the disk at 50, otherwise its mark could not hide x.xml.
    // The bundle stays owned by the unique_ptr, which was declared before this root and so
    // outlives it.
    root.mount("/", bundle.get(), 10, vko::PriorityFileSystem::SEARCH_LIST, false);
    EXPECT_FALSE(root.exists("/data/x.xml"));
    EXPECT_EQ(root.locate("/data/x.xml"), 2);
    EXPECT_FALSE(Archive::valid(root.open("/data/x.xml", "r", "", 0)));
    EXPECT_TRUE(root.exists("/data/y.xml"));
    EXPECT_TRUE(root.exists("/data/z.xml"));
    std::vector<std::string> files;
    root.list(files, "/data", false);
    // Sorted so that the check does not depend on the order in which the mounts are merged.
    // Neither x.xml nor its mark may remain in the merged list.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"y.xml", "z.xml"}));
}

TEST_F(BundleTest, EdgeCasesOfEntriesAndSystemPaths)
{
    dir.write("loose.txt", "l");
    BundleWriter w(2);
    // The name loose.txt is both on the disk and in the bundle, while empty is only in the bundle;
    // the two forms of system_path treat them differently.
    w.file("empty", 100, 0).file("loose.txt", 110, 1).end().place(110, "b");
    auto fs = open(w);
    Archive empty = fs->open("empty", "r", "", 0);
    ASSERT_TRUE(Archive::valid(empty));
    EXPECT_EQ(empty.size(), 0u);
    // Start at 9 so that the zeros below prove the call wrote them.
    uint64_t offset = 9;
    uint32_t size = 9;
    EXPECT_EQ(fs->system_path("empty", &offset, &size), "empty");  // reported as missing
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fs->system_path("loose.txt"), disk.system_path("loose.txt"));
    EXPECT_EQ(fs->system_path("empty"), "bundle_empty");
    EXPECT_EQ(fs->full_path("d/x"), "d/x");
    EXPECT_THROW(fs->open_savegame("empty", "r", 0, nullptr, "", 0), vko::ErrorWithCStack);

    // Without a parent the path of the bundle comes from the virtual file system, and the offset
    // is still that of the entry, 110.
    BundleFileSystem orphan;
    dir.write("bundles/o.bundle", w.bytes());
    ASSERT_TRUE(orphan.open_bundle("bundles/o.bundle"));
    EXPECT_EQ(orphan.system_path("loose.txt", &offset, &size), vfs.system_path("bundles/o.bundle"));
    EXPECT_EQ(offset, 110u);
}

TEST_F(BundleTest, ReopeningAndMissingBundles)
{
    auto fs = open(example(2));
    // Also puts a.txt into the look-up cache, which the reopening below has to drop: a kept
    // pointer would lead into the freed index.
    EXPECT_TRUE(fs->exists("a.txt"));
    BundleWriter other(2);
    other.file("c.txt", 60, 1).end().place(60, "c");
    dir.write("bundles/other.bundle", other.bytes());
    ASSERT_TRUE(fs->open_bundle("bundles/other.bundle"));
    EXPECT_FALSE(fs->exists("a.txt"));  // the cache of the old index is gone
    EXPECT_TRUE(fs->exists("c.txt"));

    // A version other than 1 or 2 opens successfully and keeps its number, but its entries are not
    // read.
    BundleWriter v3(3);
    v3.file("a.txt", 100, 5).end().place(100, "hello");
    auto unknown = open(v3, "v3.bundle");
    EXPECT_EQ(unknown->index().version(), 3u);
    EXPECT_FALSE(unknown->exists("a.txt"));

    // The open fails after the old bundle was closed, so c.txt is gone as well.
    EXPECT_FALSE(fs->open_bundle("bundles/none.bundle"));
    EXPECT_FALSE(fs->exists("c.txt"));
    std::vector<std::string> files;
    fs->list(files, "", false);
    EXPECT_TRUE(files.empty());
}

TEST_F(BundleTest, OpensAreLoggedWhileSwitchedOn)
{
    auto fs = open(example(2));
    vko::FileAccessLogger logger;
    logger.open(dir / "_file_access_log.xml");
    // Opened while logging is off, so a.txt must not appear in the log.
    fs->open("a.txt", "r", "", 0);
    BundleFileSystem::set_access_logging(true);
    fs->open("d/b.txt", "r", "", 0);
    // The flag is static and would otherwise stay on for the tests that follow in this process.
    BundleFileSystem::set_access_logging(false);
    logger.close();
    const std::string log = dir.read("_file_access_log.xml");
    EXPECT_EQ(log.find("a.txt"), std::string::npos);
    EXPECT_NE(log.find("path=\"d\\b.txt\" flags=\"bundle: bundles/quick.bundle\""), std::string::npos) << log;
}

TEST_F(BundleTest, EntryArchivesOutliveTheFileSystem)
{
    Archive a;
    {
        // The file system and its index are destroyed at the end of this block, before the first
        // byte is read.
        auto fs = open(example(2));
        a = fs->open("d/b.txt", "r", "", 0);
    }
    char text[4] = {};
    a.checked_read(text, 3);
    EXPECT_STREQ(text, "bye");
}

// Every damaged index raises out of open_bundle, and the bundle then answers
// nothing.
TEST_F(BundleTest, DamagedIndexesRaiseErrors)
{
    // Writes depth directories inside each other with a leaf in the innermost, then depth + 1
    // ends, the extra one for the root.
    auto nested = [](int depth) {
        BundleWriter w(2);
        for (int i = 0; i < depth; ++i)
            w.dir("n");
        w.file("leaf", 0, 0);
        for (int i = 0; i <= depth; ++i)
            w.end();
        return w;
    };
    // Most cases break one rule of the reader. The wrapping entry is there because UINT64_MAX + 2
    // overflows to 1, which a check of offset plus size would accept; the reader compares the
    // offset with the bundle's size first. The 5000 levels are refused at level 65, before the
    // recursion gets deep.
    struct Case {
        const char *what;
        BundleWriter bundle;
    } cases[] = {
        {"nested too deep", nested(vko::BundleIndex::MAX_DEPTH + 1)},
        {"nested deeper still", nested(5000)},
        {"a name with a separator", BundleWriter(2).file("..\\evil", 0, 0).end()},
        {"a name with a slash", BundleWriter(1).file("a/b", 0, 0).end()},
        {"a parent name", BundleWriter(2).dir("..").end().end()},
        {"an empty name", BundleWriter(2).file("", 0, 0).end()},
        {"an entry past the end", BundleWriter(2).file("big", 20, 1u << 30).end()},
        {"an offset past the end", BundleWriter(2).file("far", uint64_t(1) << 62, 0).end()},
        {"a wrapping entry", BundleWriter(2).file("wrap", UINT64_MAX, 2).end()},
        {"no end record", BundleWriter(2).file("a", 0, 0)},
        {"unknown tags up to the end", BundleWriter(2).raw("\x07\x09\x0a")},
        {"a name without its zero", BundleWriter(2).raw(std::string("\x02\0\0\0\0\0\0\0\0\0\0\0\0\x01name", 18))},
    };
    // Either error type is accepted: std::range_error when the data ends early, ErrorWithCStack
    // for the other faults. Another exception type escapes and fails the test.
    auto expect_refused = [&](const std::string &bytes) {
        dir.write("bundles/bad.bundle", bytes);
        BundleFileSystem fs(&disk);
        try {
            fs.open_bundle("bundles/bad.bundle");
            ADD_FAILURE() << "nothing raised";
        } catch (const std::range_error &) {
        } catch (const vko::ErrorWithCStack &) {
        }
        EXPECT_FALSE(fs.exists("a.txt"));
        std::vector<std::string> names;
        fs.list(names, "", false);
        fs.list(names, "", true);
        EXPECT_TRUE(names.empty());
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(c.bundle.bytes());
    }
    // The limit itself is allowed: the root is read at depth 0 and the 64th directory at depth 64,
    // which is not above MAX_DEPTH.
    auto deepest = open(nested(vko::BundleIndex::MAX_DEPTH));
    std::string leaf;
    for (int i = 0; i < vko::BundleIndex::MAX_DEPTH; ++i)
        leaf += "n/";
    EXPECT_TRUE(deepest->exists(leaf + "leaf"));

    // Every cut of a good index is refused.
    const std::string whole = example(2).bytes();
    // The bound is the 16 header bytes plus 46 for the index: 20 for each file, 4 for d and 1 for
    // each of two ends. Cuts below 36 run out of data; from 36 on a.txt is read whole and refused,
    // as its offset 100 lies past the shortened bundle.
    for (size_t cut = 0; cut < 16 + 46; ++cut) {
        SCOPED_TRACE(cut);
        expect_refused(whole.substr(0, cut));
    }
}

TEST_F(BundleTest, TheLookUpCacheIsSafeAcrossThreads)
{
    // Both threads share this one file system and so its single cache slot.
    auto fs = open(example(2));
    std::atomic<int> wrong{0};
    auto ask = [&](const char *path, bool expected) {
        for (int i = 0; i < 20000; ++i)
            if (fs->exists(path) != expected)
                ++wrong;
    };
    // The two paths differ so that the threads keep replacing each other's cached answer. If a
    // path were ever paired with the other's entry, a.txt would seem missing or d/none present,
    // and the counter would show it.
    std::thread main_side(ask, "a.txt", true);
    std::thread streamer_side(ask, "d/none", false);
    main_side.join();
    streamer_side.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
