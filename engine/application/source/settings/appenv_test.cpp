/*
 * Checks how AppEnv splits, completes and bounds the start-up texts it is given, and that
 * constructing one writes its version into the process-wide crash table. Each case builds a fresh
 * AppEnv instead of using the singleton, so no case sees what another has set.
 */
#include "settings/appenv.h"

#include "veskox/crash/crashinfo.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

namespace {

TEST(AppEnv, ExecutablePathSplitsAtTheLastSeparatorOfEitherKind)
{
    // The last separator wins whichever kind it is: in C:\game\bin/server.exe the '/' cuts, in
    // D:/game\server.exe the backslash does.
    struct Case {
        const char *path, *directory, *name;
    } cases[] = {
        {"/opt/corvalen/bin/corvalen-server", "/opt/corvalen/bin/", "corvalen-server"},
        {"C:\\game\\bin/server.exe", "C:\\game\\bin/", "server.exe"},
        {"D:/game\\server.exe", "D:/game\\", "server.exe"},
        {"server", "", "server"},
        {"/opt/bin/", "/opt/bin/", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        AppEnv env;
        env.set_executable_path(c.path);
        EXPECT_EQ(env.executable_path, c.path);
        EXPECT_EQ(env.executable_directory, c.directory);
        EXPECT_EQ(env.executable_name, c.name);
    }
}

TEST(AppEnv, DirectoriesEndInOneSeparatorUnlessEmpty)
{
    struct Case {
        const char *given, *kept;
    } cases[] = {
        {"tree", "tree/"},
        {"tree/", "tree/"},
        {"tree\\", "tree\\"},   // a Windows separator is kept, nothing added
        {"-h", "-h/"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        AppEnv env;
        env.set_start_directory(c.given);
        // Both setters keep the same rule, so one table serves both.
        env.set_user_directory(c.given);
        EXPECT_EQ(env.start_directory, c.kept);
        EXPECT_EQ(env.user_directory, c.kept);
    }
}

TEST(AppEnv, ArgumentsAreReadWithinTheirCount)
{
    AppEnv env;
    env.set_arguments({"corvalen-server", "-q"});
    EXPECT_EQ(env.argument(0), "corvalen-server");
    EXPECT_EQ(env.argument(1), "-q");
    // 2 is the first index past two arguments; 0xFFFFFFFF would slip through a signed comparison
    // as -1.
    for (uint32_t index : {2u, 0xFFFFFFFFu}) {
        try {
            env.argument(index);
            ADD_FAILURE() << "no error for index " << index;
        } catch (const vko::ErrorWithCStack &error) {
            EXPECT_STREQ(error.what(), "[AppEnv] Argument index exceeds vector size");
        }
    }
}

// Without a version resource the version is the default text, and crash
// reports carry it.
TEST(AppEnv, VersionIsRecordedForCrashReports)
{
    // Blanks the entry first, so that the text found below can only come from the constructor.
    vko::CrashInfoTable::set("Application version", "");
    AppEnv env;
    EXPECT_EQ(env.version, "0.0.18289.13432");
    EXPECT_NE(vko::CrashInfoTable::to_text().find("\tApplication version : 0.0.18289.13432\n"), std::string::npos);
}

} // namespace
