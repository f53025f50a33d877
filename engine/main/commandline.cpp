/*
 * Turns the arguments stored in the AppEnv into settings and an outcome for the start-up to act
 * on, and prints the usage. parse_options writes into the environment and the entry state while it
 * walks the list, so options ahead of one that ends the start-up have already taken effect. The
 * arguments and the default start directory must be set before the parse, because "-d" replaces
 * that default. print_usage sends the fixed text first and then the optional file.
 */
#include "commandline.h"

#include "startup.h"

#include "settings/appenv.h"

#include "veskox/files/diskfilesystem.h"
#include "veskox/profiling/vtune.h"
#include "veskox/utility/debugstream.h"

#include "platform/signals.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vko::startup {

namespace {

// Shorter usage lines are padded with blanks to this width, but resize() would also cut a longer
// one, so a new line has to fit into 70 characters.
constexpr size_t USAGE_WIDTH = 70;

// Printed as it stands, also where the parser knows better: "-u" does
// nothing, and the default context file is "\context-standalone.xml".
const char *const USAGE_LINES[] = {
    "Usage: default [OPTIONS]",
    "",
    "    -h  --help",
    "        Display this help and exit.",
    "",
    "    -d <dir>",
    "        Use <dir> as start directory",
    "",
    "    -o <file>",
    "        Load context definition from <file> (default context.xml)",
    "",
    "    -u",
    "        Run application in unit testing mode",
    "",
    "    -q  In case of error, just quit, do not display dialog box",
    "",
    "    -s  Don't show splash screen",
    "",
    "    -fl_boot",
    "        Enable file access logging (boot)",
    "    -fl_level",
    "        Enable file access logging (level)",
    "    -exitdetect",
    "        Game will wait for a go command on console before starting",
    "        and print <quit> on the console when done.",
    "",
};

void write_standard_output(const std::string &text)
{
    // The length is passed explicitly, so a block of the parameter file that contains zero bytes
    // is still written whole.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

std::string usage_text()
{
    std::string text;
    for (const char *line : USAGE_LINES) {
        std::string padded = line;
        padded.resize(USAGE_WIDTH, ' ');
        text += padded + '\n';
    }
    return text;
}

// The usage goes out before the file is touched, so a missing or failing file costs only the
// additional text. A read that fails midway leaves the blocks already written on the output.
void print_usage(const std::string &executable_directory)
{
    write_standard_output(usage_text());
    try {
        DiskFileSystem folder(executable_directory);
        if (!folder.exists("script_params.txt"))
            return;
        Archive params = folder.open("script_params.txt", "r", std::string(), 0);
        if (!Archive::valid(params))
            return;
        char buffer[4096];
        // Copies in blocks of at most 4096 bytes: a file of 10000 bytes is read as 4096, 4096 and
        // 1808. The minimum is taken in 64 bits, so the cast to 32 bits loses nothing.
        for (uint64_t left = params.size(); left > 0;) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof(buffer)));
            params.checked_read(buffer, count);
            write_standard_output(std::string(buffer, count));
            left -= count;
        }
    } catch (const std::exception &) {
        // an unreadable file leaves the usage alone
    }
}

ParsedOptions parse_options(AppEnv &env, EntryState &state)
{
    ParsedOptions parsed;
    const std::vector<std::string> &args = env.arguments;
    // The argument after position i, when there is one.
    auto next = [&](size_t &i) -> const std::string * { return i + 1 < args.size() ? &args[++i] : nullptr; };

    // Position 0 holds the program name. next() advances i itself, which keeps an option's
    // argument from being examined as an option: for "-o a.xml -q" it moves i from 1 to 2, and the
    // loop goes on with "-q" at 3. At the end of the list it returns null and leaves i alone.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &option = args[i];
        if (option == "--help" || option == "-h" || option == "/?") {
            parsed.outcome = ParsedOptions::USAGE;
            return parsed;
        }
        if (option == "-delayedstart") {
            // The wait happens during the parse, so the options after this one are applied two
            // seconds later.
            platform::sleep_seconds(2.0);
        } else if (option == "-wait") {
            // A missing argument keeps the earlier value and is no error, unlike with "-d" and
            // "-o". Text that is no number becomes 0 through atof.
            if (const std::string *seconds = next(i))
                state.console_wait_seconds = static_cast<float>(std::atof(seconds->c_str()));
        } else if (option == "-mce") {
            state.media_center = true;
        } else if (option == "-netcfg") {
            if (const std::string *file = next(i))
                env.network_config = *file;
        } else if (option == "-crash") {
            // Set before the path is looked for, so a bare "-crash" still leads to a report, with
            // an empty path.
            parsed.outcome = ParsedOptions::CRASH_REPORT;
            if (const std::string *file = next(i))
                parsed.crash_file = *file;
            return parsed;
        } else if (option == "-d") {
            const std::string *directory = next(i);
            if (!directory) {
                parsed.outcome = ParsedOptions::NO_START_DIRECTORY;
                return parsed;
            }
            env.set_start_directory(*directory);
        } else if (option == "-fl_boot") {
            // The four "-fl_" options write the same field, so the last one given wins.
            env.file_access_log_mode = AppEnv::FILE_ACCESS_LOG_BOOT;
        } else if (option == "-fl_level") {
            env.file_access_log_mode = AppEnv::FILE_ACCESS_LOG_LEVEL;
        } else if (option == "-fl_linear") {
            env.file_access_log_mode = AppEnv::FILE_ACCESS_LOG_LINEAR;
        } else if (option == "-fl_bundle") {
            env.file_access_log_mode = AppEnv::FILE_ACCESS_LOG_BUNDLE;
        } else if (option == "-exitdetect") {
            env.exit_detect = true;
        } else if (option == "-q") {
            env.relaunch_and_recover = false;
        } else if (option == "-qa") {
            env.show_overlay = true;
        } else if (option == "-s") {
            // there is no splash screen to leave out
        } else if (option == "-o") {
            const std::string *file = next(i);
            if (!file) {
                parsed.outcome = ParsedOptions::NO_CONTEXT_FILE;
                return parsed;
            }
            state.context_file_path = *file;
        } else if (option == "-remotevtune") {
            // Acts at once instead of setting a flag, so it has happened even if a later option
            // ends the start-up.
            VTune::instance()->start_remote_control();
        } else if (option == "-u") {
            // the usage offers a unit testing mode; there is none to run
        } else {
            // Bare words such as "data" land here too, since there are no positional arguments.
            WRN << "[AppEnv] Ignoring unknown option " << option << std::endl;
        }
    }
    // Reached only with the outcome RUN; each other outcome returns where it is set.
    return parsed;
}

} // namespace vko::startup
