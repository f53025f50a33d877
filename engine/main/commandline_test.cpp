/*
 * Feeds argument lists to parse_options and checks the outcome, the settings and the warnings.
 * Each list goes through a Parse, which has its own AppEnv and EntryState, so settings made by one
 * case do not carry over into the next. Two tests run tables, one for options that end the
 * start-up and one for options that only change settings; the others cover unknown words and the
 * delayed start.
 */
#include "commandline.h"

#include "startup.h"

#include "settings/appenv.h"

#include "tests/support/channelcapture.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using vko::startup::EntryState;
using vko::startup::ParsedOptions;

// Does the whole parse in its constructor and keeps the results as members, so a test only has to
// construct one and look at it.
struct Parse {
    AppEnv env;
    EntryState state;
    ParsedOptions options;
    std::string warnings;

    explicit Parse(std::vector<std::string> arguments)
    {
        // The parser skips the first argument as the program name; without this entry it would
        // skip the first option of the case.
        arguments.insert(arguments.begin(), "corvalen-server");
        env.set_arguments(arguments);
        // Set ahead of the parse, as the start-up does, because "-d" overwrites it. Cases without
        // "-d" expect to find this value unchanged.
        env.set_start_directory("/opt/corvalen/");
        vko::testing::ChannelCapture capture(vko::WRN);
        options = vko::startup::parse_options(env, state);
        // Flushed while the capture is still in place, so that the text read next includes the
        // last warning.
        vko::WRN.flush();
        warnings = capture.text();
    }
};

TEST(CommandLine, OptionsThatEndTheStartUpStopTheParse)
{
    struct Case {
        std::vector<std::string> arguments;
        ParsedOptions::Outcome outcome;
        // Empty for outcomes other than CRASH_REPORT, and also for "-crash" without an argument.
        // The comparison below is with a std::string, so it goes by content and not by pointer.
        const char *crash_file;
    } cases[] = {
        {{"-h"}, ParsedOptions::USAGE, ""},
        {{"--help"}, ParsedOptions::USAGE, ""},
        {{"/?"}, ParsedOptions::USAGE, ""},
        {{"-q", "-h", "-d"}, ParsedOptions::USAGE, ""},   // before "-d" is looked at
        {{"-d"}, ParsedOptions::NO_START_DIRECTORY, ""},
        {{"-o"}, ParsedOptions::NO_CONTEXT_FILE, ""},
        {{"-o", "x.xml", "-d"}, ParsedOptions::NO_START_DIRECTORY, ""},
        {{"-crash"}, ParsedOptions::CRASH_REPORT, ""},
        {{"-crash", "/tmp/crash123", "-h"}, ParsedOptions::CRASH_REPORT, "/tmp/crash123"},
        {{"-crash", "-h"}, ParsedOptions::CRASH_REPORT, "-h"},
        {{}, ParsedOptions::RUN, ""},
    };
    for (const Case &c : cases) {
        // All rows share the same assertions, so the trace is what tells which argument list
        // failed.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Parse parse(c.arguments);
        EXPECT_EQ(parse.options.outcome, c.outcome);
        EXPECT_EQ(parse.options.crash_file, c.crash_file);
    }
}

TEST(CommandLine, OptionsSetTheEnvironment)
{
    // The defaults are what a parse without options leaves behind, and a row states only its
    // differences. If a default changes in AppEnv or EntryState, it has to change here as well.
    struct Expected {
        std::string start_directory = "/opt/corvalen/";
        std::string context_file = "\\context-standalone.xml";
        float wait = 5;
        std::string network_config;
        // Plain numbers instead of the AppEnv enumerators, so the rows also pin their values: boot
        // 1, level 2, linear 3 and bundle 4, with 0 when no mode is chosen.
        int32_t file_access_log_mode = 0;
        bool exit_detect = false, relaunch_and_recover = true, show_overlay = false, media_center = false;
    };
    // Applies a row's change to a fresh Expected and returns it by value, so rows cannot affect
    // each other. The parameter is auto because each lambda has a type of its own.
    auto with = [](auto change) {
        Expected e;
        change(e);
        return e;
    };
    struct Case {
        std::vector<std::string> arguments;
        Expected expected;
    } cases[] = {
        {{}, Expected()},
        {{"-d", "tree"}, with([](Expected &e) { e.start_directory = "tree/"; })},
        {{"-d", "tree\\"}, with([](Expected &e) { e.start_directory = "tree\\"; })},
        // An option's argument is taken whatever it looks like.
        {{"-d", "-h"}, with([](Expected &e) { e.start_directory = "-h/"; })},
        {{"-d", "-o"}, with([](Expected &e) { e.start_directory = "-o/"; })},
        {{"-o", "a.xml", "-o", "b.xml"}, with([](Expected &e) { e.context_file = "b.xml"; })},
        {{"-wait", "2.5"}, with([](Expected &e) { e.wait = 2.5f; })},
        {{"-wait", "0"}, with([](Expected &e) { e.wait = 0; })},
        {{"-wait", "soon"}, with([](Expected &e) { e.wait = 0; })},
        {{"-wait"}, Expected()},
        {{"-netcfg", "net.xml"}, with([](Expected &e) { e.network_config = "net.xml"; })},
        {{"-netcfg"}, Expected()},
        {{"-fl_boot"}, with([](Expected &e) { e.file_access_log_mode = 1; })},
        {{"-fl_level"}, with([](Expected &e) { e.file_access_log_mode = 2; })},
        {{"-fl_linear"}, with([](Expected &e) { e.file_access_log_mode = 3; })},
        {{"-fl_bundle"}, with([](Expected &e) { e.file_access_log_mode = 4; })},
        {{"-fl_bundle", "-fl_boot"}, with([](Expected &e) { e.file_access_log_mode = 1; })},
        {{"-exitdetect"}, with([](Expected &e) { e.exit_detect = true; })},
        {{"-q"}, with([](Expected &e) { e.relaunch_and_recover = false; })},
        {{"-qa"}, with([](Expected &e) { e.show_overlay = true; })},
        {{"-mce"}, with([](Expected &e) { e.media_center = true; })},
        {{"-s"}, Expected()},
        // The usage's unit testing mode: taken without a word, nothing to do.
        {{"-u", "-q"}, with([](Expected &e) { e.relaunch_and_recover = false; })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Parse parse(c.arguments);
        // Every field is compared for every row, so an option that also disturbs an unrelated
        // setting fails the test.
        const Expected &e = c.expected;
        EXPECT_EQ(parse.options.outcome, ParsedOptions::RUN);
        EXPECT_EQ(parse.env.start_directory, e.start_directory);
        EXPECT_EQ(parse.state.context_file_path, e.context_file);
        // An exact comparison of floats works here because 0, 2.5 and 5 have exact binary forms.
        EXPECT_EQ(parse.state.console_wait_seconds, e.wait);
        EXPECT_EQ(parse.env.network_config, e.network_config);
        EXPECT_EQ(parse.env.file_access_log_mode, e.file_access_log_mode);
        EXPECT_EQ(parse.env.exit_detect, e.exit_detect);
        EXPECT_EQ(parse.env.relaunch_and_recover, e.relaunch_and_recover);
        EXPECT_EQ(parse.env.show_overlay, e.show_overlay);
        EXPECT_EQ(parse.state.media_center, e.media_center);
        // For "-s" and "-u" this is the check that they are recognised, as they change no setting.
        // It also shows that arguments taken by an option are not reported as unknown.
        EXPECT_EQ(parse.warnings, "");
    }
}

TEST(CommandLine, UnknownArgumentsAreIgnoredWithOneWarningEach)
{
    // Compared whole and with their case: none of these is an option.
    Parse parse({"-foo", "-H", "-waitx", "-q", "data"});
    EXPECT_EQ(parse.options.outcome, ParsedOptions::RUN);
    // "-q" stands behind three unknown words, so this shows that the parse goes on after them.
    EXPECT_FALSE(parse.env.relaunch_and_recover);
    // The whole text is compared, so the order of the warnings counts, and "-q" must not produce
    // one.
    EXPECT_EQ(parse.warnings, "[AppEnv] Ignoring unknown option -foo\n"
                              "[AppEnv] Ignoring unknown option -H\n"
                              "[AppEnv] Ignoring unknown option -waitx\n"
                              "[AppEnv] Ignoring unknown option data\n");
}

TEST(CommandLine, DelayedStartSleepsTwoSeconds)
{
    // Taken before the Parse is built, since the sleep happens inside its constructor. Only a
    // lower bound is checked, because a busy machine may take longer.
    const auto started = std::chrono::steady_clock::now();
    Parse parse({"-delayedstart"});
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
}

} // namespace
