/*
 * Turns the last failed system call into a DiskError with its code, text and source place.
 */
#include "veskox/utility/fileerror.h"

#include "platform/files.h"
#include "platform/system.h"
#include "veskox/utility/error.h"

#include <cerrno>

namespace vko {

void raise_file_error(const std::string &text, const char *file, int line)
{
    // Saved first, since building the message may overwrite errno.
    const int e = errno;
    std::string message = "[File] " + text + " => error code " + std::to_string(platform::windows_error_code(e)) +
                          ": " + platform::error_text(e) + " (" + file + ":" + std::to_string(line) + ")";
    throw DiskError(message);
}

} // namespace vko
