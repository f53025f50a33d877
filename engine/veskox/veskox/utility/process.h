#pragma once

// Running external programs. The argv forms are the ones to use whenever
// data, paths or script text would end up on the command line; the
// command-line forms are for command texts the engine writes itself.
// Window flags ("hide window", a new console) have no meaning here and are
// accepted and ignored.

#include <ostream>
#include <string>
#include <vector>

namespace vko {

// Without wait: 1 once the program has started. With wait: its exit code
// (128 + the signal number when a signal ended it), or -1 when waiting
// fails or a quit request (SIGTERM, SIGINT, SIGHUP) ends it, which ends
// the program too, with one WRN line naming it. -1 when the program cannot
// be started. A null working directory keeps ours.
int run_process(const std::vector<std::string> &argv, bool wait, const char *working_directory = nullptr);

// With use_shell the line runs as "/bin/sh -c <command_line>"; without it the
// line is split by split_command_line and never sees a shell.
int run_process(const std::string &command_line, bool use_shell, bool hide_window, bool wait,
                const char *working_directory);

// Runs the program with no standard input and copies its standard output and
// standard error into the streams while it runs (a null stream discards).
// Answers its exit code; a negative code names the failing step: -1 or -2
// creating a pipe, -7 starting the program, -11 reading, -15 waiting.
int run_process_capture(const std::vector<std::string> &argv, std::ostream *out, std::ostream *err);
int run_process_capture(const std::string &command_line, std::ostream *out, std::ostream *err, bool hide_window);

// Splits a command line into arguments by the rules of the platform the
// scripts were written for: blanks and tabs separate them; a double-quoted
// part may hold blanks and the quotes are dropped ("" is an empty argument,
// "" inside quotes one quote character); a run of backslashes before a
// quote is halved and, when odd, the quote is a plain character; other
// backslashes are kept as they are, so Windows-style paths pass through.
std::vector<std::string> split_command_line(const std::string &command_line);

} // namespace vko
