#pragma once

// Debugger output. Linux has no debugger message channel, so text goes to
// stderr while a debugger (a tracer of this process) is attached, and
// nowhere otherwise, as it would without a debugger elsewhere.

namespace vko::platform {

void debugger_output(const char *text);

} // namespace vko::platform
