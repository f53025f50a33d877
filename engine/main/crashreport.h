#pragma once

// The "-crash" run: shows the report of an earlier crash and ends the
// process.

#include <string>

namespace vko::startup {

// The text of the crash file (an empty path: none), else a general message,
// on standard output; a temporary crash file is removed then; then the
// process ends with exit code 0.
[[noreturn]] void run_crash_report(const std::string &crash_file);

// The report of an error: its title and its message.
void show_error_report(const std::string &title, const std::string &message);

} // namespace vko::startup
