/*
 * Checks the process and environment queries against what the standard library and the kernel
 * report, runs the XDG directory rules through tables of cases, makes directories in a temporary
 * tree and closes the ends of a pipe. The environment belongs to the whole process, so a test that
 * changes it holds a scope object whose destructor puts the earlier state back, even when an
 * assertion leaves the test early.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    // A null value unsets the variable, which is a different state from an empty one.
    void set(const char *name, const char *value)
    {
        // Only the first change of a name records the old value; a second set would otherwise save
        // the test's own value and restore that.
        if (!_saved.count(name)) {
            const char *old = std::getenv(name);
            _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        for (auto &[name, value] : _saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // nullopt marks a name that was unset before, so the destructor removes it again instead of
    // leaving it empty.
    std::map<std::string, std::optional<std::string>> _saved;
};

TEST(PlatformSystem, ProcessQueries)
{
    EXPECT_EQ(vko::platform::executable_path(), std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(vko::platform::current_directory(), std::filesystem::current_path().string());

    ScopedEnvironment env;
    env.set("VKO_TEST_VARIABLE", "a value");
    EXPECT_EQ(vko::platform::environment_variable("VKO_TEST_VARIABLE"), "a value");
    env.set("VKO_TEST_VARIABLE", "");
    EXPECT_EQ(vko::platform::environment_variable("VKO_TEST_VARIABLE"), "");
    env.set("VKO_TEST_VARIABLE", nullptr);
    EXPECT_EQ(vko::platform::environment_variable("VKO_TEST_VARIABLE"), std::nullopt);

    struct Case {
        const char *before;  // null: unset
        const char *value;
    } cases[] = {{nullptr, "null"}, {"alsa,pulse", "null"}, {"x", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before ? c.before : "unset");
        env.set("VKO_TEST_VARIABLE", c.before);
        // This call goes past the scope object, but the set just before has already recorded the
        // name, so the destructor still restores it.
        EXPECT_TRUE(vko::platform::set_environment_variable("VKO_TEST_VARIABLE", c.value));
        EXPECT_EQ(vko::platform::environment_variable("VKO_TEST_VARIABLE"), c.value);
    }
    EXPECT_FALSE(vko::platform::set_environment_variable("A=B", "c"));  // no name holds '='
    EXPECT_FALSE(vko::platform::set_environment_variable("", "c"));
}

TEST(PlatformSystem, UserDirectoriesFollowTheXdgRules)
{
    struct Base {
        const char *variable;
        std::string (*query)();
        const char *home_fallback;
    } bases[] = {
        {"XDG_CONFIG_HOME", &vko::platform::user_config_directory, "/.config"},
        {"XDG_DATA_HOME", &vko::platform::user_data_directory, "/.local/share"},
    };
    struct Case {
        const char *xdg, *home, *expected_below_home;   // null: the variable's own value
    } cases[] = {
        {"/tmp/xdg", "/home/u", nullptr},
        {nullptr, "/home/u", ""},
        {"", "/home/u", ""},
        {"relative/xdg", "/home/u", ""},  // a relative value is ignored
    };
    ScopedEnvironment env;
    // Both variables run through the same cases: with HOME=/home/u and a relative XDG_DATA_HOME
    // the query must give /home/u/.local/share.
    for (const Base &base : bases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(base.variable) + "=" + (c.xdg ? c.xdg : "(unset)"));
            env.set(base.variable, c.xdg);
            env.set("HOME", c.home);
            const std::string expected =
                c.expected_below_home ? std::string(c.home) + base.home_fallback : std::string(c.xdg);
            EXPECT_EQ(base.query(), expected);
        }
        // Without HOME the password database still knows the home directory.
        env.set(base.variable, nullptr);
        env.set("HOME", nullptr);
        std::string fallback = base.query();
        // The account's real home is not known here, so only the form is checked; empty is
        // accepted for a user without an entry.
        EXPECT_TRUE(fallback.empty() || (fallback[0] == '/' && fallback.ends_with(base.home_fallback))) << fallback;
    }
}

TEST(PlatformSystem, UserDirectoriesAreMadeWithTheirParentsPrivately)
{
    // mkdtemp writes the generated name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/vko-dirs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // The cases run in order: the second finds the directory a/b that the first made as a parent.
    // The double and trailing slashes of the first must not count as names.
    struct Case {
        const char *name;
        std::string path;
        bool made;
    } cases[] = {
        {"new parents", base + "/a/b//c/", true},
        {"existing", base + "/a/b", true},
        {"a file on the way", base + "/file/d", false},
        {"the file itself", base + "/file", false},
        {"empty", "", false},
    };
    std::ofstream(base + "/file") << "x";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vko::platform::make_user_directory(c.path), c.made);
    }
    struct stat st {};
    ASSERT_EQ(::stat((base + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(base);
}

TEST(PlatformSystem, ErrorTextsAndClosing)
{
    EXPECT_EQ(vko::platform::error_text(ENOENT), "No such file or directory");
    EXPECT_FALSE(vko::platform::error_text(123456).empty());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(vko::platform::close_descriptor(fds[0]));
    EXPECT_TRUE(vko::platform::close_descriptor(fds[1]));
    // Closing the same number twice must fail; this holds as long as nothing in the process opens
    // a descriptor in between.
    EXPECT_FALSE(vko::platform::close_descriptor(fds[1]));
}

} // namespace
