/*
 * Checks both ways of writing private files against real files in a TempDir: content and
 * permission bits after success, and false for a link or a missing folder. Two small helpers read
 * the results back from the disk, apart from the code under test.
 */
#include "platform/privatefiles.h"

#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace vko::platform;
using vko::testing::TempDir;

std::string content(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t permissions(const std::string &path)
{
    struct stat st {};
    // ASSERT macros need a void function, so a failed stat is noted and the zeroed st gives 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// A crash's text may hold what the process had in memory: nobody else reads
// it, and a link planted at the fixed name does not carry it elsewhere.
TEST(PrivateFiles, TheFixedNameIsReplacedPrivateAndNeverThroughALink)
{
    TempDir dir;
    const std::string path = dir / "crash.txt";
    ASSERT_TRUE(write_private_file(path, "first crash, a longer text"));
    // Shorter than the first text, so anything left of the old content would show.
    ASSERT_TRUE(write_private_file(path, "second"));
    EXPECT_EQ(content(path), "second");
    EXPECT_EQ(permissions(path), 0600u);

    const std::string elsewhere = dir / "elsewhere.txt";
    const std::string planted = dir / "planted.txt";
    std::ofstream(elsewhere) << "untouched";
    std::filesystem::create_symlink(elsewhere, planted);
    EXPECT_FALSE(write_private_file(planted, "leaked"));
    // The refused open must not have emptied the target either.
    EXPECT_EQ(content(elsewhere), "untouched");
    EXPECT_FALSE(write_private_file(dir / "no/such/folder/crash.txt", "lost"));
}

TEST(PrivateFiles, NewFilesGetUniqueNamesOfTheirOwn)
{
    TempDir dir;
    // Both start from the same template; second is copied before the first call rewrites first in
    // place.
    std::string first = dir / "crashXXXXXX", second = first;
    ASSERT_TRUE(write_new_private_file(first, "one"));
    ASSERT_TRUE(write_new_private_file(second, "two"));
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("XXXXXX"), std::string::npos) << first;
    EXPECT_EQ(content(first), "one");
    EXPECT_EQ(content(second), "two");
    EXPECT_EQ(permissions(second), 0600u);

    std::string nowhere = dir / "no/such/folder/crashXXXXXX";
    EXPECT_FALSE(write_new_private_file(nowhere, "lost"));
}

} // namespace
