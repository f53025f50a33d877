#pragma once

// The crash receivers that the start-up registers with the crash handler:
// the crash files, the dump receiver and the relaunch with "-crash".

#include "veskox/crash/crashhandler.h"

#include <string>
#include <vector>

namespace vko::startup {

// Adds the receivers below to the crash handler.
void register_crash_receivers();

// Writes the crash text to a new temporary file (never a predictable name)
// and remembers its path as the crash file; then, once a Context exists,
// appends a block to "crashlog.txt" in the user folder and writes the text
// alone to "crash.txt" beside it (never beside the executable). When no
// relaunch will report
// the temporary file, it goes once the crash log holds its text.
void write_crash_logs(const char *crash_text);

// Whether the path names a temporary crash file as write_crash_logs makes
// them (in the temporary directory, "crash" and six letters or digits):
// the only files a report may remove.
bool is_temporary_crash_file(const std::string &path);

// There is no mini dump here: writes nothing and lets the crash go on to
// the termination receivers.
void write_minidump(const ExceptionPointers *exception);

// Unless relaunching is off, starts the executable again with "-crash" and
// the crash file and ends this process with exit code -1; otherwise marks
// the environment as crashed.
void restart_after_crash();

// The argument vector of the relaunch.
std::vector<std::string> relaunch_arguments();

} // namespace vko::startup
