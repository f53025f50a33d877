#pragma once

// The process's console: its standard output. A title exists only where
// standard output is a terminal, which takes it as an escape sequence.

#include <string>

namespace vko::platform {

bool standard_output_is_terminal();

// Every write reaches the console at once, in the order made.
void make_standard_output_unbuffered();

// The terminal's window title; nothing when standard output is no terminal
// (a log file or a pipe would only collect the escape sequence).
void set_console_title(const std::string &title);

} // namespace vko::platform
