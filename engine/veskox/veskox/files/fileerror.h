#pragma once

// The one form of file errors: "[File] text => error code N: system text
// (source:line)", raised as vko::DiskError. The code is the Windows code of
// the failed system call's errno, so read it before anything else runs.

#include <string>

namespace vko {

[[noreturn]] void raise_file_error(const std::string &text, const char *file, int line);

} // namespace vko

#define VKO_RAISE_FILE_ERROR(text) ::vko::raise_file_error((text), __FILE__, __LINE__)
