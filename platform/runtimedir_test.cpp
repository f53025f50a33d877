/*
 * Points XDG_RUNTIME_DIR into a temporary tree and checks which path runtime_directory picks. The
 * fixture saves the variable before each test and restores it afterwards. The fallback cases use
 * the user's real /tmp path, so it must be absent or already private to that user.
 */
#include "platform/runtimedir.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class RuntimeDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The text is copied because the pointer from getenv may not outlive a later setenv.
        if (const char *old = std::getenv("XDG_RUNTIME_DIR"))
            saved = old, had = true;
    }
    void TearDown() override
    {
        if (had)
            setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    std::string fallback() const { return "/tmp/corvalen-" + std::to_string(geteuid()); }

    vko::testing::TempDir base;
    std::string saved;
    bool had = false;
};

TEST_F(RuntimeDirectory, PrivateDirectoryUnderTheRuntimeVariable)
{
    setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    mkdir((base / "run").c_str(), 0700);
    const std::string dir = vko::platform::runtime_directory();
    EXPECT_EQ(dir, base / "run/corvalen");
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(vko::platform::runtime_directory(), dir);   // found again as it is
}

TEST_F(RuntimeDirectory, UnsafeOrMissingVariableFallsBackToTmp)
{
    // Others may enter the directory: not ours to use.
    base.write("open/corvalen/x", "");
    // 0755 leaves 055 under the 077 mask, which is enough for a refusal.
    chmod((base / "open/corvalen").c_str(), 0755);
    // A link in place of the directory is refused as well.
    mkdir((base / "link").c_str(), 0700);
    symlink(base.path().c_str(), (base / "link/corvalen").c_str());

    for (const char *value : {"", "relative/dir", "open", "link"}) {
        SCOPED_TRACE(value);
        // The empty and relative values go in unchanged; "open" and "link" become paths below
        // base, so they get as far as the directory check.
        const std::string text = value[0] && value[0] != 'r' ? base / value : value;
        setenv("XDG_RUNTIME_DIR", text.c_str(), 1);
        EXPECT_EQ(vko::platform::runtime_directory(), fallback());
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(vko::platform::runtime_directory(), fallback());
}

} // namespace
