#pragma once

// The one form of file errors: "[File] text => error code N: system text
// (source:line)", raised as vko::DiskError. The caller hands over the error
// number the platform layer returned with the failure (or a number of its
// own choosing), never errno read back later; the message shows its Windows
// code.

#include <string>

namespace vko {

[[noreturn]] void raise_file_error(const std::string &text, int error, const char *file, int line);

} // namespace vko

#define VKO_RAISE_FILE_ERROR(text, error) ::vko::raise_file_error((text), (error), __FILE__, __LINE__)
