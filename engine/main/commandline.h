#pragma once

// The options of the command line and the usage text.

#include <string>

class AppEnv;

namespace vko::startup {

struct EntryState;

struct ParsedOptions {
    enum Outcome {
        RUN,                  // go on with the start-up
        USAGE,                // "--help", "-h", "/?": the usage, exit code 0
        NO_START_DIRECTORY,   // "-d" was the last argument
        NO_CONTEXT_FILE,      // "-o" was the last argument
        CRASH_REPORT,         // "-crash": the report of an earlier crash
    };
    Outcome outcome = RUN;
    std::string crash_file;   // of CRASH_REPORT; empty when none was given
};

// Examines the arguments from the second on, in order, each compared whole
// and case-sensitively; the first option that ends the start-up stops the
// parse. An option with an argument takes the next one, whatever it looks
// like. Unknown arguments are ignored with a WRN line each.
ParsedOptions parse_options(AppEnv &env, EntryState &state);

// The usage text, then "script_params.txt" of the executable's directory
// when there is one, on standard output.
void print_usage(const std::string &executable_directory);

// The usage text as printed: 26 lines of 70 characters and a line feed.
std::string usage_text();

} // namespace vko::startup
