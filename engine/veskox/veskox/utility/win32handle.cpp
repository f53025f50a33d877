/*
 * Moves and closes an owned descriptor, leaving INVALID behind so that it is not closed again.
 */
#include "veskox/utility/win32handle.h"

#include "platform/system.h"

namespace vko {

Win32Handle &Win32Handle::operator=(Win32Handle &&other) noexcept
{
    // Self-assignment would otherwise close the handle and lose it.
    if (this != &other) {
        close();
        _handle = other._handle;
        other._handle = INVALID;
    }
    return *this;
}

void Win32Handle::close()
{
    if (_handle >= 0) {
        platform::close_descriptor(_handle);
        _handle = INVALID;
    }
}

} // namespace vko
