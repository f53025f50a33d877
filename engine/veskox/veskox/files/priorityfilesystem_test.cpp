/*
 * Checks how several mounted file systems act as one: which member answers a path, what a listing
 * shows, where writes land and when members are deleted. A table of mount scenarios covers
 * reading, with fake members that put their tag in front of every path they answer, so the result
 * itself names the winner. Writing, renaming and reference mounts are tested apart, partly on
 * temporary directories on disk. One test holds a reader inside a member while the main thread
 * unmounts it, to show that the member lives until the reader is done.
 */
#include "veskox/files/priorityfilesystem.h"

#include "tests/support/fakefilesystem.h"
#include "tests/support/tempdir.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/utility/error.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using vko::Archive;
using vko::PriorityFileSystem;
using vko::testing::FakeFileSystem;
using vko::testing::TempDir;

// The tag identifies the member in its answers: file "x.xml" in the member tagged "A" reports
// "A:x.xml". The last two lists have defaults, so most rows can leave them out.
struct MountSpec {
    std::string mount_path;
    int priority;
    std::string tag;
    std::vector<std::string> files;
    std::vector<std::string> removed = {};
    std::vector<std::string> dirs = {};
};
struct Query {
    std::string path;
    std::string winner;  // full_path of the answer; "" when nobody has it
    // 0 when a member has the path, 1 when none has it, 2 when a removal mark hides it.
    int locate;
};
struct Listing {
    std::string directory;
    bool directories;
    std::vector<std::string> names;
};
struct Scenario {
    std::string name;
    std::vector<MountSpec> mounts;
    std::vector<Query> queries;
    std::vector<Listing> listings;
};

TEST(PriorityFileSystem, MountScenarios)
{
    // In the last scenario the mount at "/data/levels/" has the largest number, 300, and is asked
    // last, yet it answers for l1.xml because neither of the others has that file. The order of
    // the names in each listing matters as well: mount points come first, then the members' names
    // by precedence.
    const Scenario scenarios[] = {
        {"the smaller priority answers",
         {{"/", 200, "B", {"x.xml"}}, {"/", 10, "A", {"x.xml"}}},
         {{"/x.xml", "A:x.xml", 0}, {"x.xml", "A:x.xml", 0}, {"/y.xml", "", 1}},
         {{"/", false, {"x.xml"}}}},
        {"among equal priorities the later mount answers",
         {{"/", 100, "first", {"x.xml", "only_first.xml"}}, {"/", 100, "second", {"x.xml"}}},
         {{"/x.xml", "second:x.xml", 0}, {"/only_first.xml", "first:only_first.xml", 0}},
         {{"", false, {"x.xml", "only_first.xml"}}}},
        {"a member at /saves/ gets the rest of the path",
         {{"/saves/", 5, "S", {"save0.sav"}}, {"/", 200, "R", {"savesx\\y"}, {}, {"savesx"}}},
         {{"/saves/save0.sav", "S:save0.sav", 0},
          {"\\saves\\save0.sav", "S:save0.sav", 0},
          {"/saves", "S:", 0},
          {"/savesx/y", "R:savesx\\y", 0},
          {"/saves/save1.sav", "", 1}},
         {{"/saves/", false, {"save0.sav"}}, {"/", true, {"saves", "savesx"}}}},
        {"a removal mark hides what members of lower precedence have",
         {{"/", 200, "disk", {"x.xml", "z.xml"}}, {"/", 10, "bundle", {"y.xml"}, {"x.xml"}}},
         {{"/x.xml", "", 2}, {"/y.xml", "bundle:y.xml", 0}, {"/z.xml", "disk:z.xml", 0}},
         {{"/", false, {"y.xml", "z.xml"}}}},
        {"mount points show as directories once",
         {{"/", 200, "R", {}, {}, {"data", "units", "data\\levels", "data\\common"}},
          {"/data/", 100, "D", {}, {}, {"maps"}},
          {"/saves/", 5, "S", {}},
          {"/data/levels/", 300, "L", {"l1.xml"}}},
         {{"/data/levels/l1.xml", "L:l1.xml", 0}, {"/data/maps", "D:maps", 0}, {"/data/common", "R:data\\common", 0}},
         {{"/", true, {"data", "saves", "units"}}, {"/data", true, {"levels", "maps", "common"}}}},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        PriorityFileSystem root;
        // Every member goes to the search list and is owned by root, which deletes it at the end
        // of the scenario.
        for (const MountSpec &m : s.mounts)
            root.mount(m.mount_path, new FakeFileSystem(m.tag, m.files, m.removed, m.dirs), m.priority, 0, true);
        for (const Query &q : s.queries) {
            EXPECT_EQ(root.locate(q.path), q.locate) << q.path;
            EXPECT_EQ(root.exists(q.path), q.locate == 0) << q.path;
            if (!q.winner.empty()) {
                EXPECT_EQ(root.full_path(q.path), q.winner) << q.path;
                EXPECT_EQ(root.system_path(q.path), "sys:" + q.winner) << q.path;
                EXPECT_EQ(root.open(q.path, "r", "", 0).name(), q.winner) << q.path;
                EXPECT_NE(root.last_modified(q.path), 0u) << q.path;
            } else {
                // Each scenario mounts something at "/", so a path nobody has is still covered and
                // full_path gives it back unchanged. The empty answer for an uncovered path has
                // its own test below.
                EXPECT_EQ(root.full_path(q.path), q.path) << q.path;
                EXPECT_EQ(root.system_path(q.path), q.path) << q.path;
                EXPECT_FALSE(Archive::valid(root.open(q.path, "r", "", 0))) << q.path;
                EXPECT_EQ(root.last_modified(q.path), 0u) << q.path;
            }
        }
        for (const Listing &l : s.listings) {
            // The entry put in beforehand shows that list() appends to the vector and does not
            // clear it.
            std::vector<std::string> names{"kept"};
            root.list(names, l.directory, l.directories);
            std::vector<std::string> expected{"kept"};
            expected.insert(expected.end(), l.names.begin(), l.names.end());
            EXPECT_EQ(names, expected) << l.directory;
        }
    }
}

TEST(PriorityFileSystem, PathsNoMountCovers)
{
    PriorityFileSystem root;
    root.mount("/saves/", new FakeFileSystem("S", {"save0.sav"}), 5, 0, true);
    EXPECT_EQ(root.full_path("/other/x"), "");
    EXPECT_EQ(root.system_path("/other/x"), "/other/x");
    // A marker value: it must still be 99 after a look-up that finds nothing, and is overwritten
    // with the fake's own offset, 7, once the file is found.
    uint64_t offset = 99;
    EXPECT_EQ(root.system_path("/other/x", &offset, nullptr), "/other/x");
    EXPECT_EQ(offset, 99u);
    EXPECT_EQ(root.system_path("/saves/save0.sav", &offset, nullptr), "sys:S:save0.sav");
    EXPECT_EQ(offset, 7u);
    EXPECT_FALSE(root.is_dir("/other"));
    // The path equals the mount path, so the member is asked about its own root with an empty sub
    // path.
    EXPECT_TRUE(root.is_dir("/saves"));
}

TEST(PriorityFileSystem, WritesGoToTheFirstWriteCandidateWithItsDirectories)
{
    PriorityFileSystem root;
    // With no member in the write list, creating and deleting simply fail and raise nothing.
    EXPECT_FALSE(Archive::valid(root.open("/new.txt", "w", "", 0)));
    EXPECT_FALSE(root.make_dir("/d"));
    EXPECT_FALSE(root.delete_file("/d"));
    root.mount("/", new FakeFileSystem("search", {"a\\b\\c.txt"}), 10, 0, true);
    // A member in the search list alone does not make the whole writable.
    EXPECT_TRUE(root.read_only());
    // The pointers stay usable because root owns both members and outlives the checks. Despite its
    // name, high has the smaller number, 100, and so takes the writes.
    auto *low = new FakeFileSystem("low", {}, {}, {"a"});
    auto *high = new FakeFileSystem("high", {}, {}, {"a"});
    root.mount("/", low, 200, 1, true);
    root.mount("/", high, 100, 1, true);
    EXPECT_FALSE(root.read_only());

    EXPECT_EQ(root.open("/a/b/c.txt", "w", "", 0).name(), "high:a\\b\\c.txt");
    // "a" is requested although it exists, because only the innermost directory, "a\\b", is tested
    // before the levels are created.
    EXPECT_EQ(high->made, (std::vector<std::string>{"a", "a\\b"}));
    EXPECT_EQ(root.open("/a/b/d.txt", "a", "", 0).name(), "high:a\\b\\d.txt");  // a\b exists now
    EXPECT_EQ(high->made.size(), 2u);
    // "r+" can change the file and so counts as writing: it goes to high, which does not have
    // top.txt. The plain "r" below goes to the search list instead.
    EXPECT_EQ(root.open("/top.txt", "r+", "", 0).name(), "high:top.txt");
    EXPECT_EQ(root.open("/a/b/c.txt", "r", "", 0).name(), "search:a\\b\\c.txt");
    EXPECT_TRUE(low->opened.empty());

    EXPECT_TRUE(root.make_dir("/e"));
    EXPECT_EQ(high->made.back(), "e");
    // Unlike the writes above, a refresh reaches both members.
    root.refresh("/e/f");
    EXPECT_EQ(high->refreshed, std::vector<std::string>{"e\\f"});
    EXPECT_EQ(low->refreshed, std::vector<std::string>{"e\\f"});
}

TEST(PriorityFileSystem, RenamesWithinTheFirstWriteCandidateOnly)
{
    TempDir first, second;
    first.write("a.tmp", "a");
    second.write("b.tmp", "b");
    PriorityFileSystem root;
    EXPECT_FALSE(root.rename("/a.tmp", "/a.bin"));
    root.mount("/", new vko::DiskFileSystem(first.path()), 100, PriorityFileSystem::WRITE_LIST, true);
    // With 50 against 100 this member comes first for everything below /other, although the mount
    // at "/" covers those paths too.
    root.mount("/other", new vko::DiskFileSystem(second.path()), 50, PriorityFileSystem::WRITE_LIST, true);
    EXPECT_TRUE(root.rename("/a.tmp", "/a.bin"));
    EXPECT_EQ(first.read("a.bin"), "a");
    EXPECT_TRUE(root.rename("/other/b.tmp", "/other/b.bin"));
    EXPECT_EQ(second.read("b.bin"), "b");
    // Across members nothing moves.
    EXPECT_FALSE(root.rename("/a.bin", "/other/a.bin"));
    EXPECT_TRUE(first.exists("a.bin"));
    // A member that cannot rename answers false.
    root.mount("/fake", new FakeFileSystem("fake", {"f.tmp"}), 10, PriorityFileSystem::WRITE_LIST, true);
    // Both paths belong to the fake member here, so the refusal comes from that member itself.
    EXPECT_FALSE(root.rename("/fake/f.tmp", "/fake/f.bin"));
}

TEST(PriorityFileSystem, UnmountDeletesOwnedMembersOnce)
{
    PriorityFileSystem root;
    // The flags are set by the members' destructors, so they are declared before the members and
    // outlive them.
    bool owned_gone = false, kept_gone = false;
    auto *owned = new FakeFileSystem("owned", {"x"});
    owned->deleted = &owned_gone;
    FakeFileSystem kept("kept", {"x"});
    kept.deleted = &kept_gone;
    const int32_t a = root.mount("/", owned, 1, 0, true);
    const int32_t b = root.mount("/", &kept, 2, 1, false);
    // A second file system shows that the ids continue across instances instead of starting again.
    PriorityFileSystem other;
    const int32_t c = other.mount("/", new FakeFileSystem("c", {}), 1, 0, true);
    // Other tests in the same process may have mounted before, so only the steps between the ids
    // can be checked, not their values.
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);

    root.unmount(a);
    EXPECT_TRUE(owned_gone);
    EXPECT_FALSE(root.exists("/x"));
    // Unmounting an id again, or one that was never given out, must change nothing; in particular
    // the owned member is not deleted twice.
    root.unmount(a);
    root.unmount(424242);
    root.unmount(b);
    // This member lives on the stack and was mounted as not owned, so deleting it would be an
    // error.
    EXPECT_FALSE(kept_gone);
    EXPECT_TRUE(root.read_only());
}

// A member whose look-up waits until the test lets it go on.
class BlockingFileSystem : public FakeFileSystem {
public:
    BlockingFileSystem() : FakeFileSystem("blocking", {"x.xml"}) {}
    int locate(const std::string &path) override
    {
        // Both flags are guarded by the mutex, and waiting on a condition keeps an early or
        // spurious wake-up from letting the look-up pass. One condition variable serves both
        // directions.
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return FakeFileSystem::locate(path);
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
};

TEST(PriorityFileSystem, UnmountWhileAnotherThreadReadsIsSafe)
{
    PriorityFileSystem root;
    bool gone = false;
    auto *member = new BlockingFileSystem();
    member->deleted = &gone;
    const int32_t id = root.mount("/", member, 1, 0, true);
    std::string answer;
    std::thread reader([&] { answer = root.open("/x.xml", "r", "", 0).name(); });
    {
        // Waits until the reader really is inside locate(); otherwise the unmount could come first
        // and the reader would find nothing.
        std::unique_lock<std::mutex> lock(member->mutex);
        member->changed.wait(lock, [&] { return member->entered; });
    }
    // Returns although the reader is still blocked. If the process-wide lock were held during a
    // member's look-up, the test would hang here.
    root.unmount(id);
    EXPECT_FALSE(gone);  // the reader is still inside it
    // The list is empty by now, so this call does not enter the blocked member, where it would
    // wait as well.
    EXPECT_FALSE(root.exists("/x.xml"));
    {
        // Notified with the mutex held, so the reader cannot leave locate(), and the member cannot
        // be deleted, before notify_all() has returned.
        std::lock_guard<std::mutex> lock(member->mutex);
        member->released = true;
        member->changed.notify_all();
    }
    // The reader writes the answer and drops the last holder of the member, so both are looked at
    // only after the join.
    reader.join();
    EXPECT_EQ(answer, "blocking:x.xml");
    EXPECT_TRUE(gone);
}

TEST(PriorityFileSystem, DiskMemberThroughAReferenceMount)
{
    // Written as /a/b/c.txt with its directories created, read back through
    // a reference to a/b, appended to, and the reference refuses writes.
    TempDir dir;
    // Mounted directly in both lists without being owned, and also the target of the reference. It
    // is declared before root so that it outlives all three mounts.
    vko::DiskFileSystem disk(dir.path());
    PriorityFileSystem root;
    root.mount("/", &disk, 200, 1, false);
    root.mount("/", &disk, 300, 0, false);
    // The directory a/b does not exist yet, so the reference must be resolved when it is used and
    // not when it is mounted.
    root.mount_reference("/ref/", "/a/b/", &disk, 100, 0);

    {
        // The inner scope closes the archive before the file is opened again for appending and
        // then for reading.
        Archive w = root.open("/a/b/c.txt", "w", "", 0);
        ASSERT_TRUE(Archive::valid(w));
        w.write_line("first");
    }
    EXPECT_TRUE(dir.exists("a/b/c.txt"));
    {
        Archive a = root.open("/a/b/c.txt", "a", "", 0);
        a.write_line("second");
    }
    Archive r = root.open("/ref/c.txt", "r", "", 0);
    ASSERT_TRUE(Archive::valid(r));
    // The name is the one the disk member uses, so a file opened through the reference shows its
    // real place and not /ref.
    EXPECT_EQ(r.name(), "a\\b\\c.txt");
    std::string line;
    r.read_line(line);
    EXPECT_EQ(line, "first");
    r.read_line(line);
    EXPECT_EQ(line, "second");
    EXPECT_TRUE(root.exists("/ref/c.txt"));
    EXPECT_FALSE(root.exists("/ref/missing.txt"));
    EXPECT_FALSE(Archive::valid(root.open("/ref/missing.txt", "r", "", 0)));  // no DiskError: located first
    std::vector<std::string> names;
    // The disk mounted at "/" covers /ref as well but has no such directory, so it adds nothing to
    // the names.
    root.list(names, "/ref", false);
    EXPECT_EQ(names, std::vector<std::string>{"c.txt"});

    // A directory is there, but the system refuses to open it as a file.
    EXPECT_THROW(root.open("/a", "r", "", 0), vko::DiskError);
}

} // namespace
