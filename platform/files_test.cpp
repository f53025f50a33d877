/*
 * Checks the file layer against a real scratch directory: error and time conversion, look-ups in
 * any case, positioned transfers, refused opens, bounded reads, directory changes, links and
 * canonical paths. Most tests build a small tree with TempDir and run a table of cases through one
 * call, comparing both the answer and the error number left behind. The tree needs a file system
 * that tells case apart, since some tests keep twin names side by side. Within a test the steps
 * often build on each other, so their order matters.
 */
#include "platform/files.h"

#include "platform/system.h"
#include "tests/support/hostilefiles.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace vko::platform;
using vko::testing::TempDir;

// The expected codes are plain numbers rather than the enum's names, so a wrong value in the enum
// fails here too. ECONNRESET stands for any errno without a mapping and gives the general failure,
// 31.
TEST(PlatformFiles, ErrnoMapsToTheWindowsCodesTheFileCodeTests)
{
    struct Case {
        int posix;
        uint32_t windows;
    } cases[] = {
        {0, 0},          {ENOENT, 2},     {ENOTDIR, 3},   {EACCES, 5},    {EISDIR, 5},
        {EEXIST, 183},   {ENOTEMPTY, 145}, {EINVAL, 87},  {ENOSPC, 112},  {ENAMETOOLONG, 206},
        {ECONNRESET, 31}, {ERROR_NOT_REGULAR_FILE, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(windows_error_code(c.posix), c.windows) << c.posix;
}

TEST(PlatformFiles, FileTimesCountFrom1601In100NanosecondUnits)
{
    EXPECT_EQ(filetime_from_unix(0, 0), 116444736000000000ULL);
    // One second adds 10000000 units; 1299 ns adds 12, as the remaining 99 ns are less than a
    // unit.
    EXPECT_EQ(filetime_from_unix(1, 1299), 116444736000000000ULL + 10000000ULL + 12ULL);
    // One second before 1601 can't be expressed and is clamped to 0.
    EXPECT_EQ(filetime_from_unix(-11644473601LL, 0), 0u);
}

// A tree in mixed case, three levels deep, beside two files whose names differ only in the first
// letter. Each test gets a fresh copy, so files made in one can't affect the next.
class CaseInsensitive : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("Data/Units/Tank.xml", "tank");
        dir.write("twin.txt", "lower");
        dir.write("Twin.txt", "upper");
    }
    TempDir dir;
};

TEST_F(CaseInsensitive, ExactNameFirstThenAnyCase)
{
    // The names are appended directly, so this path has to end with a separator. The table covers
    // an exact hit, wrong case at every level, backslashes, a doubled slash with a trailing one
    // kept, and a missing component below a corrected parent. "T" sorts before "t" in bytes, which
    // is why "TWIN.TXT" finds "Twin.txt".
    const std::string root = dir.path();
    struct Case {
        std::string asked;
        std::string found;
    } cases[] = {
        {"Data/Units/Tank.xml", "Data/Units/Tank.xml"},
        {"data/units/tank.xml", "Data/Units/Tank.xml"},
        {"DATA\\UNITS\\TANK.XML", "Data/Units/Tank.xml"},
        {"data//units/", "Data/Units/"},
        {"twin.txt", "twin.txt"},
        {"Twin.txt", "Twin.txt"},
        {"TWIN.TXT", "Twin.txt"},  // of two case twins, the smaller name in byte order
        {"data/missing/x.xml", "Data/missing/x.xml"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(disk_path(root + c.asked), root + c.found) << c.asked;
}

TEST_F(CaseInsensitive, OpensAndCreatesUnderTheNamesOnDisk)
{
    File f;
    ASSERT_TRUE(f.open(dir / "DATA/units/TANK.xml", FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING));
    // Zeroed and larger than the text, so the four bytes read are followed by a terminating zero
    // for the string comparison.
    char buffer[8] = {};
    EXPECT_EQ(f.read_at(0, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "tank");

    // The same object is opened again without a close, which open does itself. The file is new but
    // its directories are not: it must land in "Data/Units", not in a second tree.
    ASSERT_TRUE(f.open(dir / "data/UNITS/new.xml", FILE_ACCESS_WRITE, FileDisposition::CREATE_ALWAYS));
    EXPECT_TRUE(dir.exists("Data/Units/new.xml"));
    ASSERT_TRUE(f.open(dir / "data/units/TANK.XML", FILE_ACCESS_WRITE, FileDisposition::CREATE_ALWAYS));
    f.close();
    EXPECT_EQ(dir.read("Data/Units/Tank.xml"), "");  // truncated, no twin created
    EXPECT_FALSE(dir.exists("Data/Units/TANK.XML"));
}

TEST_F(CaseInsensitive, SeesFilesCreatedRightAfterTheDirectoryWasListed)
{
    // The first look-up caches the listing; the new file has the same
    // coarse directory time stamp and must still be found.
    EXPECT_EQ(disk_path(dir / "data/units/tank.xml"), dir / "Data/Units/Tank.xml");
    // Nothing matches yet, so the directories are corrected and the last name stays as asked. This
    // look-up also goes through the cached listing, which is too fresh to be believed when it has
    // no match.
    EXPECT_EQ(disk_path(dir / "data/units/late.xml"), dir / "Data/Units/late.xml");
    dir.write("Data/Units/Late.xml", "late");
    // The same question as before now has to find the new file, which only works if the listing is
    // read again.
    EXPECT_EQ(disk_path(dir / "data/units/late.xml"), dir / "Data/Units/Late.xml");
    PathInfo info;
    EXPECT_TRUE(path_info(dir / "DATA/UNITS/LATE.XML", info));
}

TEST(PlatformFiles, TransfersAtPositions)
{
    TempDir dir;
    File f;
    ASSERT_TRUE(f.open(dir / "f.bin", FILE_ACCESS_READ | FILE_ACCESS_WRITE, FileDisposition::OPEN_ALWAYS));
    // Writing at 10 in an empty file leaves a gap before the text: 10 + 3 gives the size of 13
    // checked next.
    EXPECT_EQ(f.write_at(10, "abc", 3), 3);
    uint64_t size = 0;
    ASSERT_TRUE(f.size(size));
    EXPECT_EQ(size, 13u);
    char buffer[8];
    // Bytes 11 and 12 are all that remain, so 2 come back although 8 were asked for.
    EXPECT_EQ(f.read_at(11, buffer, 8), 2);  // crosses the end
    EXPECT_EQ(std::string(buffer, 2), "bc");
    // Starting at or beyond the end is no error; it reads nothing.
    EXPECT_EQ(f.read_at(13, buffer, 8), 0);
    EXPECT_EQ(f.read_at(1000, buffer, 8), 0);
    // 2^63 is one more than the largest signed offset, so it is refused before the system is
    // asked.
    EXPECT_EQ(f.read_at(uint64_t(1) << 63, buffer, 8), -1);
}

// Each case pairs one way of being refused with the errno it must leave. A link, dangling or not,
// counts as an existing name for CREATE_NEW; a missing parent directory is not created; and a zero
// byte inside a path is refused even though the part before it names a real file. That string is
// given its length, 10, because a plain literal would end at the zero.
TEST(PlatformFiles, RefusedOpensSetErrno)
{
    TempDir dir;
    dir.write("sub/x", "x");
    std::filesystem::create_symlink(dir / "sub/x", dir / "link");
    std::filesystem::create_symlink(dir / "sub/nowhere", dir / "dangling");
    struct Case {
        std::string path;
        uint32_t access;
        FileDisposition disposition;
        int error;
    } cases[] = {
        {dir / "sub/x", FILE_ACCESS_WRITE, FileDisposition::CREATE_NEW, EEXIST},
        {dir / "SUB/X", FILE_ACCESS_WRITE, FileDisposition::CREATE_NEW, EEXIST},   // the file of another case
        {dir / "link", FILE_ACCESS_WRITE, FileDisposition::CREATE_NEW, EEXIST},
        {dir / "dangling", FILE_ACCESS_WRITE, FileDisposition::CREATE_NEW, EEXIST},
        {dir / "missing", FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING, ENOENT},
        {dir / "nodir/x", FILE_ACCESS_WRITE, FileDisposition::CREATE_ALWAYS, ENOENT},
        {dir / "sub/x/y", FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING, ENOTDIR},
        {dir / "sub", FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING, EISDIR},
        {dir / "sub/x", FILE_ACCESS_READ, FileDisposition::NONE, EINVAL},
        {dir / std::string("sub/x\0tail", 10), FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING, EINVAL},
    };
    for (const Case &c : cases) {
        File f;
        // Reset so that a value left by the previous case can't pass for this one's.
        errno = 0;
        EXPECT_FALSE(f.open(c.path, c.access, c.disposition)) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        EXPECT_EQ(f.error(), c.error) << c.path;
        EXPECT_FALSE(f.is_open());
    }
    // Links are never followed: what they name is untouched or still missing.
    EXPECT_EQ(dir.read("sub/x"), "x");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub/nowhere"));
    // The counterpart to the refusals: CREATE_NEW succeeds where nothing of the name exists.
    File fresh;
    ASSERT_TRUE(fresh.open(dir / "sub/fresh", FILE_ACCESS_WRITE, FileDisposition::CREATE_NEW));
    EXPECT_EQ(fresh.write_at(0, "new", 3), 3);
    fresh.close();
    EXPECT_EQ(dir.read("sub/fresh"), "new");
}

// Only regular files open, in every mode, and an open never waits for the
// other end of a FIFO.
TEST(PlatformFiles, EntriesThatAreNotRegularFilesAreRefusedAtOnce)
{
    using vko::testing::HostileKind;
    TempDir dir;
    struct Case {
        HostileKind kind;
        int error;
    } cases[] = {
        {HostileKind::FIFO, ERROR_NOT_REGULAR_FILE},
        {HostileKind::DEVICE, ERROR_NOT_REGULAR_FILE},
        {HostileKind::DIRECTORY, EISDIR},
    };
    // CREATE_NEW is left out because it would fail with EEXIST for any existing entry, whatever
    // its kind.
    const std::pair<uint32_t, FileDisposition> modes[] = {
        {FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING},
        {FILE_ACCESS_READ | FILE_ACCESS_WRITE, FileDisposition::OPEN_EXISTING},
        {FILE_ACCESS_WRITE, FileDisposition::CREATE_ALWAYS},
        {FILE_ACCESS_WRITE, FileDisposition::OPEN_ALWAYS},
    };
    std::vector<std::string> fifos;
    for (const Case &c : cases) {
        const std::string path = dir / vko::testing::hostile_name(c.kind);
        ASSERT_TRUE(vko::testing::make_hostile(c.kind, path)) << path;
        if (c.kind == HostileKind::FIFO)
            fifos.push_back(path);
    }
    // Set up once the FIFOs exist and kept until the last open is done; its flag is checked at the
    // end.
    vko::testing::FifoRelease release(fifos);
    for (const Case &c : cases) {
        for (const auto &[access, disposition] : modes) {
            SCOPED_TRACE(std::string(vko::testing::hostile_name(c.kind)) + ", access " + std::to_string(access) +
                         ", disposition " + std::to_string(int(disposition)));
            File f;
            errno = 0;
            EXPECT_FALSE(f.open(dir / vko::testing::hostile_name(c.kind), access, disposition));
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(f.error(), c.error);
            // The number defined by the platform layer must also have a text of its own, as the
            // system knows none for it.
            EXPECT_EQ(error_text(errno), c.error == EISDIR ? "Is a directory" : "Not a regular file");
        }
    }
    EXPECT_FALSE(release.released);
}

TEST(PlatformFiles, SmallFilesAreReadWholeWithinTheirLimit)
{
    using vko::testing::HostileKind;
    TempDir dir;
    dir.write("small", "twelve bytes");
    // The limit below is 16 bytes: exactly 16 must be read whole and 17 must be refused, which
    // tests both sides of the boundary.
    dir.write("limit", std::string(16, 'x'));
    dir.write("over", std::string(17, 'x'));
    // The table below spells these names out, so its strings must equal what hostile_name gives
    // for each kind.
    for (HostileKind kind : {HostileKind::FIFO, HostileKind::DEVICE, HostileKind::DIRECTORY, HostileKind::FAILING_READ})
        ASSERT_TRUE(vko::testing::make_hostile(kind, dir / vko::testing::hostile_name(kind)));
    struct Case {
        std::string name;
        SmallFileResult result;
        std::string text;
    } cases[] = {
        {"small", SmallFileResult::READ, "twelve bytes"},
        {"limit", SmallFileResult::READ, std::string(16, 'x')},
        {"over", SmallFileResult::TOO_LARGE, ""},
        {"missing", SmallFileResult::MISSING, ""},
        {"fifo", SmallFileResult::NOT_REGULAR, ""},
        {"zero-device", SmallFileResult::NOT_REGULAR, ""},
        {"directory", SmallFileResult::NOT_REGULAR, ""},
        {"failing-read", SmallFileResult::FAILED, ""},
    };
    vko::testing::FifoRelease release({dir / "fifo"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand to show that every outcome clears the old text, not just a successful
        // read.
        std::string out = "stale";
        EXPECT_EQ(read_small_file(dir / c.name, 16, out), c.result);
        EXPECT_EQ(out, c.text);
    }
    // Files of /proc state a size of 0 and still have text.
    std::string out;
    // With a stated size of 0 the buffer starts at one byte, so this also runs the code that
    // enlarges it.
    EXPECT_EQ(read_small_file("/proc/self/cmdline", 1 << 20, out), SmallFileResult::READ);
    EXPECT_FALSE(out.empty());
    // The error number comes back with a failure, for the reader's message.
    int error = 0;
    EXPECT_EQ(read_small_file(dir / "missing", 16, out, error), SmallFileResult::MISSING);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(read_small_file(dir / "failing-read", 16, out, error), SmallFileResult::FAILED);
    // Only the presence of an error is checked, not which one.
    EXPECT_NE(error, 0);
    EXPECT_FALSE(release.released);
}

TEST(PlatformFiles, DirectoriesListCreateAndRemove)
{
    TempDir dir;
    dir.write("d/a.txt", "a");
    dir.write("d/sub/b.txt", "b");
    // A link to a directory, to show that the listing reports what the link leads to.
    ASSERT_EQ(symlink((dir / "d/sub").c_str(), (dir / "d/link").c_str()), 0);

    std::vector<DirectoryEntry> entries;
    // Asked for as "D" while the disk has "d", so the listing goes through the case search as
    // well.
    ASSERT_TRUE(list_directory(dir / "D", entries));
    // The system lists entries in no fixed order; sorting makes the indexed checks below valid.
    std::sort(entries.begin(), entries.end(), [](auto &x, auto &y) { return x.name < y.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_FALSE(entries[0].is_directory);
    EXPECT_EQ(entries[1].name, "link");
    EXPECT_TRUE(entries[1].is_directory);
    EXPECT_EQ(entries[2].name, "sub");
    EXPECT_TRUE(entries[2].is_directory);
    EXPECT_FALSE(list_directory(dir / "none", entries));
    EXPECT_EQ(errno, ENOENT);

    PathInfo info;
    ASSERT_TRUE(path_info(dir / "d/A.TXT", info));
    EXPECT_FALSE(info.is_directory);
    struct stat st;
    ASSERT_EQ(stat((dir / "d/a.txt").c_str(), &st), 0);
    // Compared with the system's own stamp, both seconds and nanoseconds, since the time of
    // creation isn't known in advance.
    EXPECT_EQ(info.last_write, filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

    EXPECT_TRUE(make_directory(dir / "D/new"));
    EXPECT_TRUE(dir.exists("d/new"));
    // "NEW" resolves to the "new" made just before, so it is refused instead of becoming a twin.
    EXPECT_FALSE(make_directory(dir / "d/NEW"));
    EXPECT_EQ(errno, EEXIST);
    // "sub" still holds b.txt here. The rename below moves that file out, and only then does
    // removing the directory succeed.
    EXPECT_FALSE(remove_directory(dir / "d/sub"));
    EXPECT_EQ(windows_error_code(errno), WIN_ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(rename_path(dir / "D/SUB/B.TXT", dir / "d/moved.txt"));
    EXPECT_EQ(dir.read("d/moved.txt"), "b");
    EXPECT_TRUE(remove_directory(dir / "d/Sub"));
    EXPECT_TRUE(remove_file(dir / "d/Moved.txt"));
    // The line above removed the file under another spelling, so neither the exact name nor any
    // case of it is left.
    EXPECT_FALSE(remove_file(dir / "d/moved.txt"));
    EXPECT_EQ(errno, ENOENT);

    // The calls the engine checks hand their error number back with the failure.
    int error = 0;
    EXPECT_FALSE(list_directory(dir / "none", entries, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(path_info(dir / "none", info, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(rename_path(dir / "none", dir / "d/other.txt", error));
    EXPECT_EQ(error, ENOENT);
    // The file exists, so no stream is opened and there is nothing to close.
    std::FILE *created = create_new_text_file(dir / "d/a.txt", error);
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(error, EEXIST);
    created = create_new_text_file(dir / "d/fresh.txt", error);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(error, 0);
    std::fclose(created);
}

} // namespace

namespace {

// The answer depends on the last component alone: "dirlink/file.txt" passes through a link but
// ends at a plain file. A trailing slash and a different case must not hide the link, and a link
// whose target was never made still counts.
TEST(PlatformFiles, OnlyTheLinkItselfCountsAsASymbolicLink)
{
    TempDir dir;
    dir.write("Data/file.txt", "x");
    symlink((dir / "Data").c_str(), (dir / "dirlink").c_str());
    symlink((dir / "Data/file.txt").c_str(), (dir / "filelink").c_str());
    symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
    const std::pair<const char *, bool> cases[] = {
        {"dirlink", true},  {"dirlink/", true},       {"DIRLINK", true},  {"filelink", true},
        {"dangling", true}, {"dirlink/file.txt", false}, {"Data", false}, {"data/FILE.txt", false},
        {"none", false},
    };
    for (const auto &[path, link] : cases)
        EXPECT_EQ(is_symbolic_link(dir / path), link) << path;
}

} // namespace

namespace {

// Every spelling of one directory gives the same path; the base is what the
// standard library makes of the scratch directory.
TEST(PlatformFiles, CanonicalPathsResolveEverySpellingOfAnEntry)
{
    TempDir dir;
    dir.write("Tree/sub/file.txt", "x");
    dir.write("tree2/file.txt", "x");
    symlink((dir / "Tree").c_str(), (dir / "link").c_str());
    // The scratch directory may itself be reached through a link, so the expected paths start from
    // its resolved form. That form has no final slash, which is why the expected parts begin with
    // one.
    const std::string base = std::filesystem::canonical(dir.path()).string();
    const std::pair<std::string, std::string> cases[] = {
        {"Tree", "/Tree"},
        {"Tree/", "/Tree"},
        {"Tree//", "/Tree"},
        {"Tree\\sub\\..", "/Tree"},
        {"./Tree/sub/../", "/Tree"},
        {"link", "/Tree"},
        {"link/sub", "/Tree/sub"},
        {"TREE", "/Tree"},   // found in any case, as look-ups find it
        {"tree/SUB/FILE.TXT", "/Tree/sub/file.txt"},
        {"tree2", "/tree2"},
        {"none", ""},
        {"Tree/none", ""},
    };
    for (const auto &[path, canonical] : cases) {
        SCOPED_TRACE(path);
        // An empty expectation means nothing is found, and then the result is empty without the
        // base. "Tree" and "tree2" stand side by side to show that whole names are matched, not
        // beginnings.
        EXPECT_EQ(canonical_path(dir / path), canonical.empty() ? "" : base + canonical);
    }
    // Six characters with a zero after "Tree"; the path must be refused as a whole, not cut to its
    // readable part.
    EXPECT_EQ(canonical_path(std::string("Tree\0x", 6)), "");
}

} // namespace
