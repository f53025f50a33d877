/*
 * Runs the plain disk file system against real files in a temporary directory and compares its
 * answers, error texts and side effects with what is on disk. Most tests share a small tree and a
 * file system rooted at its data directory, with one file beside that root to show that nothing
 * escapes it. Tables of cases drive the loops, and results are read back through the temporary
 * directory rather than through the file system under test. The last test builds its own tree and
 * puts the plain and the scanned variant through the same checks, so both must treat a left-out
 * folder alike.
 */
#include "veskox/files/diskfilesystem.h"

#include "platform/files.h"
#include "tests/support/errortext.h"
#include "tests/support/hostilefiles.h"
#include "tests/support/tempdir.h"
#include "veskox/console/consoleserver.h"
#include "veskox/files/diskfilesystemwithfiletree.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using vko::Archive;
using vko::DiskFileSystem;
using vko::testing::TempDir;

// The members are built before SetUp() writes the files, so fs gets its root while the tree is
// still unwritten. That works because the plain file system caches nothing; a scanned one built
// here would miss the files.
class DiskFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("data/ten.bin", "0123456789");
        dir.write("data/units/Tank.xml", "<unit/>");
        // The .svn and .svnx pair shows that list() skips the exact name only, not every name that
        // starts with it.
        dir.write("data/.svn/entries", "x");
        dir.write("data/.svnx/keep", "x");
        dir.write("outside.txt", "secret");
    }

    TempDir dir;
    // Must stay declared after dir: members are initialised in declaration order and this
    // initialiser uses dir.
    DiskFileSystem fs{dir / "data"};
};

TEST_F(DiskFileSystemTest, RootIsKeptWithAFinalSeparator)
{
    EXPECT_EQ(fs.root(), dir / "data/");
    // A doubled final separator collapses to one, while an empty root stays empty, since a
    // separator added there would turn it into "/".
    EXPECT_EQ(DiskFileSystem(dir / "data//").root(), dir / "data/");
    EXPECT_EQ(DiskFileSystem("").root(), "");
    EXPECT_EQ(DiskFileSystem("rel\\dir").root(), "rel/dir/");
}

TEST_F(DiskFileSystemTest, OpenModes)
{
    struct Case {
        const char *mode;
        uint64_t size;      // of the archive
        // True where the position may go past the end, which the table expects of each writable
        // mode.
        bool unbounded;
        std::string after;  // the file after writing "abc" (when writable) and closing
    } cases[] = {
        {"r", 10, false, "0123456789"},       {"rcl", 10, false, "0123456789"}, {"r+", 10, true, "abc3456789"},
        {"w", 0, true, "abc"},                {"w+", 0, true, "abc"},           {"a", 0, true, "0123456789abc"},
        {"a+", 0, true, "0123456789abc"},
    };
    for (const Case &c : cases) {
        // Each row starts from the same ten bytes, because the row before may have truncated or
        // extended the file.
        dir.write("data/ten.bin", "0123456789");
        {
            // The inner scope closes the archive before the file is read back below.
            Archive a = fs.open("ten.bin", c.mode, "", 0);
            ASSERT_TRUE(Archive::valid(a)) << c.mode;
            EXPECT_EQ(a.name(), "ten.bin");
            EXPECT_EQ(a.size(), c.size) << c.mode;
            if (c.unbounded) {
                // Where the write lands tells the modes apart: "r+" overwrites the first three
                // bytes, giving "abc3456789", "w" leaves only "abc", and "a" gives
                // "0123456789abc".
                a.checked_write("abc", 3);
                EXPECT_NO_THROW(a.set_position(100, 0));
            } else {
                // The file has 10 bytes, so 11 is the first position that is past the end by more
                // than the end itself.
                EXPECT_THROW(a.set_position(11, 0), std::range_error);
            }
        }
        EXPECT_EQ(dir.read("data/ten.bin"), c.after) << c.mode;
    }
    // Appending starts behind the file's bytes.
    Archive a = fs.open("ten.bin", "a+", "", 0);
    char byte;
    // The last row left 13 bytes in the file. Reading at once returns 0 because the position is
    // already behind them.
    EXPECT_EQ(a.checked_read(&byte, 1), 0u);
}

TEST_F(DiskFileSystemTest, RefusedOpensRaiseTheFileErrorWithTheSystemsCode)
{
    const std::string root = fs.root();
    struct Case {
        std::string path;
        std::string mode;
        // Only the start of the message is fixed here; for most rows it stops after the code, so
        // the system's own wording is free to differ.
        std::string prefix;
    } cases[] = {
        {"missing.txt", "r", "[File] Cannot open \"" + root + "missing.txt\" => error code 2: "},
        {"missing.txt", "r+", "[File] Cannot open \"" + root + "missing.txt\" => error code 2: "},
        {"nodir/x.txt", "w", "[File] Cannot open \"" + root + "nodir/x.txt\" => error code 2: "},
        {"ten.bin", "+", "[File] Cannot open \"" + root + "ten.bin\" => error code 87: "},
        {"ten.bin", "x", "[File] Cannot open \"" + root + "ten.bin\" => error code 87: "},
        {"units", "r", "[File] Cannot open \"" + root + "units\" => error code 5: Is a directory ("},
        {"units", "w", "[File] Cannot open \"" + root + "units\" => error code 5: Is a directory ("},
        // Shown as this system writes paths; the code stays the missing file's.
        {"units\\missing.txt", "r", "[File] Cannot open \"" + root + "units/missing.txt\" => error code 2: "},
        // Neither waits for a writer nor reads for ever.
        {"units\\fifo.xml", "r", "[File] Cannot open \"" + root + "units/fifo.xml\" => error code 5: Not a regular file ("},
        {"units/fifo.xml", "a", "[File] Cannot open \"" + root + "units/fifo.xml\" => error code 5: Not a regular file ("},
        {"units/zero.xml", "r", "[File] Cannot open \"" + root + "units/zero.xml\" => error code 5: Not a regular file ("},
        {"../outside.txt", "r", "[File] Cannot open \"" + root + "../outside.txt\" => error code 5: "},
        {"..\\..\\etc\\passwd", "r", "[File] Cannot open \"" + root + "../../etc/passwd\" => error code 5: "},
        {"units/../../outside.txt", "w", "[File] Cannot open \"" + root + "units/../../outside.txt\" => error code 5: "},
    };
    // Both special files must exist before the loop, or their rows would meet a missing file (code
    // 2) instead of code 5.
    ASSERT_TRUE(vko::testing::make_hostile(vko::testing::HostileKind::FIFO, dir / "data/units/fifo.xml"));
    ASSERT_TRUE(vko::testing::make_hostile(vko::testing::HostileKind::DEVICE, dir / "data/units/zero.xml"));
    vko::testing::FifoRelease release({dir / "data/units/fifo.xml"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + c.mode);
        const std::string text = vko::testing::message_of<vko::DiskError>([&] { fs.open(c.path, c.mode, "", 0); });
        // rfind with position 0 can match only at the very start, so it returns 0 when the text
        // begins with the prefix and npos otherwise.
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_NE(text.find("(engine/veskox/veskox/files/"), std::string::npos) << text;
    }
    // One row opens this file through ".." with "w"; had it got through, the content would have
    // been truncated.
    EXPECT_EQ(dir.read("outside.txt"), "secret");
    EXPECT_FALSE(release.released);
}

TEST_F(DiskFileSystemTest, LookUpsAsOnWindows)
{
    struct Case {
        std::string path;
        bool exists;
        bool is_dir;
        bool dated;  // only exists() forgives a separator after a file name
    } cases[] = {
        {"ten.bin", true, false, true},          {"units/Tank.xml", true, false, true},
        {"UNITS\\tank.XML", true, false, true},  {"units/Tank.xml/", true, false, false},
        {"units\\", true, true, true},           {"units", true, true, true},
        {"", true, true, true},                  {"missing", false, false, false},
        {"units/missing/x", false, false, false}, {"ten.bin/x", false, false, false},
        {"../outside.txt", false, false, false},  {"units/../ten.bin", false, false, false},
        {"/outside.txt", false, false, false},    {"*.bin", false, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fs.exists(c.path), c.exists) << c.path;
        // locate() answers 0 for a path that is found and 1 for one that is not.
        EXPECT_EQ(fs.locate(c.path), c.exists ? 0 : 1) << c.path;
        EXPECT_EQ(fs.is_dir(c.path), c.is_dir) << c.path;
        // A time of 0 stands for "no date", so a missing path gives 0 rather than an error.
        EXPECT_EQ(fs.last_modified(c.path) != 0, c.dated) << c.path;
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "data/ten.bin").c_str(), &st), 0);
    // Compared with the nanoseconds included, so a time cut to whole seconds would fail on a file
    // whose stamp has a fraction.
    EXPECT_EQ(fs.last_modified("ten.bin"), vko::platform::filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

    // Without a root the file system reaches the whole disk.
    DiskFileSystem whole("");
    EXPECT_TRUE(whole.exists(dir / "outside.txt"));
    // An empty path names the root when there is one, but with an empty root there is nothing left
    // to name.
    EXPECT_FALSE(whole.exists(""));
}

TEST_F(DiskFileSystemTest, SystemErrorsOtherThanMissingRaise)
{
    vko::ConsoleServer server;
    auto sink = std::make_unique<std::ostringstream>();
    // The server takes ownership of the stream, so this raw pointer is kept to read it and is good
    // only while the server holds the stream.
    std::ostringstream *log = sink.get();
    server.add_channel_stream("ERR", std::move(sink));

    // Longer than a name may be; the messages show the path with '/'.
    dir.write("data/data/x", "");
    // The directory data/data exists so that the second path fails on its long last name and not
    // on a missing parent.
    const std::string long_name(300, 'n');
    for (const std::string &path : {long_name, "data\\" + long_name}) {
        SCOPED_TRACE(path.substr(0, 8));
        const std::string shown = path == long_name ? long_name : "data/" + long_name;
        // Emptied for each path, so the exact comparison below sees just what exists() logged.
        log->str("");
        EXPECT_EQ(vko::testing::message_of<vko::DiskError>([&] { fs.exists(path); })
                      .rfind("[File] Cannot determine if path exists \"" + shown + "\" => error code 206: ", 0),
                  0u);
        EXPECT_EQ(log->str(), "ERR\t[DiskFileSystem] Cannot open path \"" + fs.root() + shown + "\"\n");
        EXPECT_EQ(vko::testing::message_of<vko::DiskError>([&] { fs.is_dir(path); })
                      .rfind("[File] Cannot determine if path is dir \"" + shown + "\" => error code 206: ", 0),
                  0u);
        EXPECT_EQ(vko::testing::message_of<vko::DiskError>([&] { fs.last_modified(path); })
                      .rfind("[File] Cannot determine if path exists \"" + shown + "\" => error code 206: ", 0),
                  0u);
        std::vector<std::string> names;
        EXPECT_EQ(vko::testing::message_of<vko::DiskError>([&] { fs.list(names, path, false); })
                      .rfind("[File] Cannot list dir \"" + shown + "\" => error code 206: ", 0),
                  0u);
    }
}

TEST_F(DiskFileSystemTest, ListsDirectoriesOrFilesSkippingSvn)
{
    dir.write("data/units/sub/x", "x");
    struct Case {
        std::string directory;
        bool directories;
        std::vector<std::string> names;
    } cases[] = {
        {"", true, {".svnx", "units"}}, {"/", false, {"ten.bin"}},       {"units", false, {"Tank.xml"}},
        {"UNITS/", true, {"sub"}},       {"missing", false, {}},           {"ten.bin", false, {}},
        {"..", true, {}},
    };
    for (const Case &c : cases) {
        // The entry put in beforehand shows that list() appends to the vector and does not clear
        // it.
        std::vector<std::string> names{"kept"};
        fs.list(names, c.directory, c.directories);
        // Stops the test here if the vector is empty, as front() and erase() below would then be
        // undefined.
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "kept");
        names.erase(names.begin());
        // A directory is read in no promised order, so the names are sorted before comparing.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.directory;
    }
}

TEST_F(DiskFileSystemTest, CreatesAndDeletes)
{
    // The steps build on each other: the second call fails because the first made the directory,
    // and "units" can be deleted only once its one file is gone.
    EXPECT_TRUE(fs.make_dir("new"));
    EXPECT_FALSE(fs.make_dir("new"));
    EXPECT_FALSE(fs.make_dir("a/b"));  // one level only
    EXPECT_FALSE(fs.make_dir("../escaped"));
    EXPECT_FALSE(dir.exists("escaped"));
    EXPECT_FALSE(fs.delete_file("units"));  // not empty
    EXPECT_TRUE(fs.delete_file("units/Tank.xml"));
    EXPECT_TRUE(fs.delete_file("UNITS"));
    EXPECT_FALSE(fs.exists("units"));
    EXPECT_FALSE(fs.delete_file("../outside.txt"));
    EXPECT_TRUE(dir.exists("outside.txt"));
    EXPECT_TRUE(fs.delete_file("new"));
    EXPECT_FALSE(fs.delete_file("new"));
}

TEST_F(DiskFileSystemTest, RenameReplacesTheTargetAndStaysInside)
{
    dir.write("data/new.tmp", "new");
    dir.write("data/old.bin", "old");
    // The target already exists, so success together with the content "new" shows it was replaced.
    EXPECT_TRUE(fs.rename("new.tmp", "old.bin"));
    EXPECT_EQ(dir.read("data/old.bin"), "new");
    EXPECT_FALSE(dir.exists("data/new.tmp"));
    EXPECT_FALSE(fs.rename("gone.tmp", "old.bin"));
    EXPECT_FALSE(fs.rename("old.bin", "../escaped.bin"));
    EXPECT_FALSE(fs.rename("../outside.txt", "in.txt"));
    EXPECT_TRUE(dir.exists("outside.txt"));
}

TEST_F(DiskFileSystemTest, PathsAndFlags)
{
    // Both start at a value other than the expected one, so the checks below prove that the call
    // wrote them.
    uint64_t offset = 5;
    uint32_t size = 5;
    // An existing file comes back in the spelling the disk has, Tank.xml for TANK.xml; a file that
    // does not exist yet keeps the name it was asked by.
    EXPECT_EQ(fs.system_path("units\\TANK.xml", &offset, &size), dir / "data/units/Tank.xml");
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, UINT32_MAX);
    EXPECT_EQ(fs.system_path("units/new.xml"), dir / "data/units/new.xml");
    EXPECT_EQ(fs.full_path("units/Tank.xml"), "units/Tank.xml");
    EXPECT_FALSE(fs.read_only());
    fs.set_read_only(true);
    EXPECT_TRUE(fs.read_only());
    fs.set_root(dir / "data/units");
    EXPECT_TRUE(fs.exists("Tank.xml"));
    // The path is now relative to the new root, and the size is the 7 bytes of "<unit/>".
    Archive a = fs.open_savegame("Tank.xml", "r", 0, nullptr, "", 0);
    EXPECT_EQ(a.size(), 7u);
}

// A folder left to another file system is out of reach in any spelling,
// for reads, listings and writes alike, in a plain and in a scanned disk
// file system; folders of the name further down stay.
TEST(DiskFileSystemLeftOut, TheFolderIsNeitherShownNorEntered)
{
    TempDir dir;
    dir.write("user/compiled/win32/a.xmb", "left out");
    dir.write("user/COMPILED/b.txt", "left out");
    dir.write("user/data/compiled/c.xml", "kept");
    dir.write("user/compiledx/d.txt", "kept");
    dir.write("user/e.txt", "kept");
    // Built after the files are written, because the scanned kind reads the directory in its
    // constructor. The left-out name is given in a third spelling, matching neither folder on
    // disk.
    std::unique_ptr<DiskFileSystem> kinds[] = {
        std::make_unique<DiskFileSystem>(dir / "user", "Compiled"),
        std::make_unique<vko::DiskFileSystemWithFileTree>(dir / "user", "", "Compiled"),
    };
    // The paths expected to be found use the disk's exact case, since the scanned kind looks names
    // up case-sensitively.
    const std::pair<const char *, bool> paths[] = {
        {"compiled", false},          {"compiled/win32/a.xmb", false}, {"COMPILED\\win32\\a.xmb", false},
        {"/compiled/win32/a.xmb", false}, {"./compiled/win32", false},  {"Compiled/b.txt", false},
        {"data/compiled/c.xml", true}, {"compiledx/d.txt", true},      {"e.txt", true},
    };
    for (size_t kind = 0; kind < std::size(kinds); ++kind) {
        SCOPED_TRACE(kind == 0 ? "plain" : "scanned");
        DiskFileSystem &fs = *kinds[kind];
        for (const auto &[path, found] : paths) {
            SCOPED_TRACE(path);
            EXPECT_EQ(fs.exists(path), found);
            EXPECT_EQ(fs.locate(path), found ? 0 : 1);
            EXPECT_EQ(fs.last_modified(path) != 0, found);
        }
        std::vector<std::string> names;
        fs.list(names, "", true);
        std::sort(names.begin(), names.end());
        // Both spellings of the left-out folder are gone, while compiledx stays because the whole
        // name must match.
        EXPECT_EQ(names, (std::vector<std::string>{"compiledx", "data"}));
        names.clear();
        fs.list(names, "compiled/win32", false);
        EXPECT_TRUE(names.empty());

        EXPECT_THROW(fs.open("compiled/win32/new.xmb", "w", "", 0), vko::DiskError);
        EXPECT_THROW(fs.open("compiled/win32/a.xmb", "r", "", 0), vko::DiskError);
        EXPECT_FALSE(fs.make_dir("compiled/x86"));
        EXPECT_FALSE(fs.delete_file("compiled/win32/a.xmb"));
        EXPECT_FALSE(fs.rename("e.txt", "compiled/e.txt"));
        // Both kinds work on the same disk directory, so the index keeps the names apart (new0,
        // then new1); with one name the second make_dir would find it there and return false.
        EXPECT_TRUE(fs.make_dir("data/compiled/new" + std::to_string(kind)));
    }
    // Read from the disk itself, so a refused call that had still changed something would show up
    // here.
    EXPECT_EQ(dir.read("user/compiled/win32/a.xmb"), "left out");
    EXPECT_FALSE(dir.exists("user/compiled/win32/new.xmb"));
    EXPECT_FALSE(dir.exists("user/compiled/x86"));
    EXPECT_TRUE(dir.exists("user/e.txt"));
}

} // namespace
