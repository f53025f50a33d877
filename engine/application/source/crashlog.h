#pragma once

// The pieces of the crash text and the crash log that the Application and the
// start-up share.

#include <cstdint>
#include <ostream>
#include <string>

namespace vko {

// Appends one block to the crash log at the path: 70 '-', a blank line, the
// local date and time, a blank line, the text and then the trailer. A file
// that cannot be opened is skipped. True when the whole block was written.
bool append_crash_log_block(const std::string &path, const char *text, const char *trailer);

// "crashlog.txt" in the Context's user folder; empty while no Context exists.
std::string crash_log_path();

// Lays out a script stack (one level per line: "name() position" or
// "position") in two columns under "Script stack:"; nothing for an empty
// stack.
void write_script_stack_table(const std::string &stack_text, std::ostream &stream);

} // namespace vko
