/*
 * Checks the answers a file system gets from its base class, the forwarding of VirtualFileSystem
 * and the lifetime of its root. A minimal class shows the inherited answers, and a fake that
 * prefixes its results with its own name shows that calls arrive at the root. Two fakes with
 * deletion flags show when an owned root is destroyed.
 */
#include "veskox/files/virtualfilesystem.h"

#include "tests/support/fakefilesystem.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

namespace {

using vko::Archive;
using vko::VirtualFileSystem;
using vko::testing::FakeFileSystem;

// Implements exists and nothing it need not.
class ExistsOnly : public vko::FileSystem {
public:
    bool exists(const std::string &path) override { return path == "here"; }
    std::string system_path(const std::string &, uint64_t *, uint32_t *) override { return {}; }
    std::string system_path(const std::string &) override { return {}; }
    std::string full_path(const std::string &) override { return {}; }
    Archive open(const std::string &, const std::string &, const std::string &, int) override { return Archive(); }
    Archive open_savegame(const std::string &, const std::string &, uint32_t, vko::ScriptVar *, const std::string &,
                          int) override
    {
        return Archive();
    }
    bool make_dir(const std::string &) override { return false; }
    bool delete_file(const std::string &) override { return false; }
    void list(std::vector<std::string> &, const std::string &, bool) override {}
    uint64_t last_modified(const std::string &) override { return 0; }
};

TEST(FileSystem, BaseAnswers)
{
    ExistsOnly fs;
    // The inherited locate is derived from exists: 0 for a path that is there, 1 for one that is
    // not.
    EXPECT_EQ(fs.locate("here"), 0);
    EXPECT_EQ(fs.locate("there"), 1);
    EXPECT_FALSE(fs.is_dir("here"));
    EXPECT_FALSE(fs.read_only());
    fs.refresh("here");

    struct Case {
        const char *mode;
        bool reads_only;
    } modes[] = {{"r", true}, {"rcl", true}, {"ru", true}, {"r+", false}, {"w", false}, {"a", false}, {"", false}};
    // The rule looks past the first letter: "r+" also writes, so it does not count as reading
    // only, and neither does an empty mode.
    for (const Case &c : modes)
        EXPECT_EQ(vko::FileSystem::reads_only(c.mode), c.reads_only) << c.mode;
}

TEST(VirtualFileSystem, AnswersExactlyAsItsRoot)
{
    FakeFileSystem root("root", {"a\\x.txt"}, {"gone.txt"}, {"a"});
    // The base class answers false here, so a true below can come from the root alone.
    root.answer_read_only = true;
    {
        VirtualFileSystem vfs;
        EXPECT_EQ(VirtualFileSystem::instance(), &vfs);
        vfs.set_root(&root, false);
        EXPECT_TRUE(vfs.exists("a\\x.txt"));
        // The inherited locate gave 0 and 1 above; a 2 shows that the root's own override was
        // asked.
        EXPECT_EQ(vfs.locate("gone.txt"), 2);
        EXPECT_TRUE(vfs.is_dir("a"));
        uint64_t offset = 0;
        EXPECT_EQ(vfs.system_path("a\\x.txt", &offset, nullptr), "sys:root:a\\x.txt");
        // The root's offset has to arrive through the caller's pointer, while the null size is
        // passed along as well.
        EXPECT_EQ(offset, 7u);
        EXPECT_EQ(vfs.system_path("a\\x.txt"), "sys:root:a\\x.txt");
        EXPECT_EQ(vfs.full_path("a\\x.txt"), "root:a\\x.txt");
        EXPECT_EQ(vfs.open("a\\x.txt", "r", "", 0).name(), "root:a\\x.txt");
        EXPECT_EQ(vfs.open_savegame("s", "w", 0, nullptr, "", 0).name(), "root:s");
        Archive through_static;
        VirtualFileSystem::open(through_static, "a\\x.txt", "r", "", 0);
        EXPECT_EQ(through_static.name(), "root:a\\x.txt");
        EXPECT_TRUE(vfs.make_dir("b"));
        EXPECT_EQ(root.made, std::vector<std::string>{"b"});
        EXPECT_TRUE(vfs.delete_file("a\\x.txt"));
        std::vector<std::string> names;
        vfs.list(names, "", true);
        // The "b" is there because make_dir ran a few lines earlier, so the order of these checks
        // matters.
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(vfs.read_only());
        vfs.refresh("a");
        EXPECT_EQ(root.refreshed, std::vector<std::string>{"a"});
        EXPECT_EQ(vfs.last_modified("a"), 1004u);
    }
    // Leaving the scope destroyed the object, which also withdraws it as the process's instance.
    EXPECT_EQ(VirtualFileSystem::instance(), nullptr);
    EXPECT_TRUE(root.exists("a"));  // not owned, still alive
}

TEST(VirtualFileSystem, OwnedRootsGoWithItOrWhenReplaced)
{
    bool first_gone = false, second_gone = false;
    auto *first = new FakeFileSystem("first", {});
    first->deleted = &first_gone;
    auto *second = new FakeFileSystem("second", {});
    second->deleted = &second_gone;
    {
        VirtualFileSystem vfs;
        // This must come before the first set_root, since it tests the error for a missing root.
        EXPECT_THROW(vfs.exists("x"), vko::ErrorWithCStack);  // no root yet
        vfs.set_root(first, true);
        vfs.set_root(first, true);  // the same root again stays
        EXPECT_FALSE(first_gone);
        vfs.set_root(second, true);
        // Replacement deletes the old owned root at once, not when the virtual file system goes.
        EXPECT_TRUE(first_gone);
        EXPECT_FALSE(second_gone);
    }
    EXPECT_TRUE(second_gone);
    Archive none;
    // The scope above has ended, so the static open finds no instance and raises instead of using
    // a null pointer.
    EXPECT_THROW(VirtualFileSystem::open(none, "x", "r", "", 0), vko::ErrorWithCStack);
}

} // namespace
