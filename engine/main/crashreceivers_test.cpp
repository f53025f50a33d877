/*
 * Checks the argument vector of the relaunch and those receivers that can return to the caller.
 * The receivers work on process-wide state, entry_state() and AppEnv::instance(), so a test that
 * changes it holds a SavedState. restart_after_crash is called only with relaunching switched off,
 * as it would otherwise end the test process.
 */
#include "crashreceivers.h"

#include "startup.h"

#include "settings/appenv.h"

#include <gtest/gtest.h>

namespace {

using vko::startup::entry_state;

// Puts back the process-wide state the receivers read.
struct SavedState {
    // The initialisers copy the current values, so a SavedState has to be declared before a test
    // makes its first change. The destructor restores them however the test is left.
    vko::startup::EntryState state = entry_state();
    std::string executable_path = AppEnv::instance()->executable_path;
    bool relaunch = AppEnv::instance()->relaunch_and_recover;
    bool crashed = AppEnv::instance()->crashed;
    ~SavedState()
    {
        entry_state() = state;
        AppEnv::instance()->executable_path = executable_path;
        AppEnv::instance()->relaunch_and_recover = relaunch;
        AppEnv::instance()->crashed = crashed;
    }
};

TEST(CrashReceivers, TheRelaunchNamesTheExecutableAndTheCrashFile)
{
    SavedState saved;
    AppEnv::instance()->executable_path = "/opt/corvalen/corvalen-server";
    struct Case {
        bool media_center;
        const char *crash_file;
        std::vector<std::string> argv;
    } cases[] = {
        {false, "/tmp/crashAb12Cd", {"/opt/corvalen/corvalen-server", "-crash", "/tmp/crashAb12Cd"}},
        {true, "/tmp/crashAb12Cd", {"/opt/corvalen/corvalen-server", "-mce", "-crash", "/tmp/crashAb12Cd"}},
        // A path with blanks stays one argument.
        {false, "/tmp/my dir/crash1", {"/opt/corvalen/corvalen-server", "-crash", "/tmp/my dir/crash1"}},
        // No crash file could be made: the report says that an error occurred.
        {false, "", {"/opt/corvalen/corvalen-server", "-crash"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.crash_file);
        entry_state().media_center = c.media_center;
        entry_state().crash_file_path = c.crash_file;
        // The order counts: parse_options stops at "-crash" and takes the next argument as the
        // file, so "-mce" must come before it to be seen.
        EXPECT_EQ(vko::startup::relaunch_arguments(), c.argv);
    }
}

TEST(CrashReceivers, WithoutRelaunchTheEnvironmentIsMarkedCrashed)
{
    SavedState saved;
    // With true, no_relaunch alone forbids the relaunch; with false, relaunch_and_recover is off
    // and forbids it.
    for (const bool no_relaunch : {true, false}) {
        SCOPED_TRACE(no_relaunch);
        entry_state().no_relaunch = no_relaunch;
        AppEnv::instance()->relaunch_and_recover = no_relaunch;   // one of the two switches is off
        // Reset in each round, or the second would pass on the mark left by the first.
        AppEnv::instance()->crashed = false;
        vko::startup::restart_after_crash();   // returns instead of ending the process
        EXPECT_TRUE(AppEnv::instance()->crashed);
    }
}

TEST(CrashReceivers, TheDumpReceiverReturns)
{
    vko::ExceptionPointers exception;
    vko::startup::write_minidump(&exception);
    // Null is fine because the receiver does not look at its argument.
    vko::startup::write_minidump(nullptr);
}

} // namespace
