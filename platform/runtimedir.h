#pragma once

// The per-user directory for files that live as long as a process: lock
// files, local control sockets.

#include <string>

namespace vko::platform {

// $XDG_RUNTIME_DIR/corvalen when that variable holds an absolute path, else
// /tmp/corvalen-<uid>; created 0700 and refused when another user owns it or
// others may enter it. Empty when neither can be used.
std::string runtime_directory();

} // namespace vko::platform
