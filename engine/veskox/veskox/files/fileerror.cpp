/*
 * Builds the text of a file error and throws it as DiskError, ending with whatever the installed
 * hook returns. The hook is one atomic pointer shared by all threads.
 */
#include "veskox/files/fileerror.h"

#include "platform/files.h"
#include "platform/system.h"
#include "veskox/utility/error.h"

#include <atomic>

namespace vko {

namespace {

std::atomic<FileErrorContext> error_context{nullptr};

} // namespace

void raise_file_error(const std::string &text, int error, SourceLocation where)
{
    std::string message = "[File] " + text + " => error code " + std::to_string(platform::windows_error_code(error)) +
                          ": " + platform::error_text(error) + " (" + where.file_name() + ":" +
                          std::to_string(where.line()) + ")";
    // Loaded once into a local, so a hook cleared by another thread meanwhile cannot become a null
    // call.
    if (FileErrorContext context = error_context.load(std::memory_order_acquire))
        message += context();
    throw DiskError(message);
}

void set_file_error_context(FileErrorContext context) { error_context.store(context, std::memory_order_release); }

} // namespace vko
