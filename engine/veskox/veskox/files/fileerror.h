#pragma once

// The one form of file errors: "[File] text => error code N: system text
// (source:line)", raised as vko::DiskError. The caller hands over the error
// number the platform layer returned with the failure (or a number of its
// own choosing), never errno read back later; the message shows its Windows
// code. The source and line are the caller's.

#include "veskox/utility/sourcelocation.h"

#include <string>

namespace vko {

[[noreturn]] void raise_file_error(const std::string &text, int error,
                                   SourceLocation where = SourceLocation::current());

// What a file error adds after its message, empty for nothing. The script
// layer installs the script call the main thread is in: a file that a script
// asked for is easier to find from there. Files sit below scripts, so the
// text is asked for through this hook.
using FileErrorContext = std::string (*)();
void set_file_error_context(FileErrorContext context);

} // namespace vko
