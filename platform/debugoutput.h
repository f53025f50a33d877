#pragma once

// Debugger output. Linux has no debugger message channel, so text goes to
// stderr while a debugger (a tracer of this process) is attached, and
// nowhere otherwise, as it would without a debugger elsewhere.

namespace vko::platform {

void debugger_output(const char *text);

// A listener sees every text of the debugger output, a debugger attached or
// not, as a debug-output viewer beside the debugger would. It is called on
// the writing thread, possibly under a heap's lock or inside an allocation,
// so it must not allocate from the engine's heaps. Null removes it.
using DebuggerOutputListener = void (*)(const char *text);
void set_debugger_output_listener(DebuggerOutputListener listener);

} // namespace vko::platform
