#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    void set(const char *name, const char *value)
    {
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
}

TEST(PlatformSystem, UserConfigDirectoryFollowsTheXdgRules)
{
    struct Case {
        const char *xdg, *home, *expected;
    } cases[] = {
        {"/tmp/xdg", "/home/u", "/tmp/xdg"},
        {nullptr, "/home/u", "/home/u/.config"},
        {"", "/home/u", "/home/u/.config"},
        {"relative/xdg", "/home/u", "/home/u/.config"},  // a relative value is ignored
    };
    ScopedEnvironment env;
    for (const Case &c : cases) {
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(vko::platform::user_config_directory(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
    // Without HOME the password database still knows the home directory.
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("HOME", nullptr);
    std::string fallback = vko::platform::user_config_directory();
    EXPECT_TRUE(fallback.empty() || (fallback[0] == '/' && fallback.ends_with("/.config"))) << fallback;
}

TEST(PlatformSystem, ErrorTextsAndClosing)
{
    EXPECT_EQ(vko::platform::error_text(ENOENT), "No such file or directory");
    EXPECT_FALSE(vko::platform::error_text(123456).empty());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(vko::platform::close_descriptor(fds[0]));
    EXPECT_TRUE(vko::platform::close_descriptor(fds[1]));
    EXPECT_FALSE(vko::platform::close_descriptor(fds[1]));
    EXPECT_EQ(vko::platform::last_error_code(), EBADF);
}

} // namespace
