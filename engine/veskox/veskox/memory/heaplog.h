#pragma once

// Where the heaps' messages go. Heap code runs inside the first allocation
// of the process, under heap locks and in the out-of-memory path, so the
// direct outputs here never allocate.

#include <atomic>

namespace vko {

// Set by the application shell once its initialisation has succeeded, and
// cleared again at shutdown: "[Heap]" messages then go to the log channels
// instead of the debugger output.
extern std::atomic<bool> heap_log_enabled;

enum class HeapChannel { INF, WRN, ERR };

// A "[Heap]" message: formatted into a 1024-byte buffer, then to the channel
// while heap_log_enabled is set, else to the debugger output.
void heap_printf(HeapChannel channel, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Straight to the channel, whatever the switch says.
void heap_channel_printf(HeapChannel channel, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The debugger output (stderr while a debugger is attached); it does not
// allocate from the engine's heaps.
void heap_debugger_output(const char *text);
void heap_debugger_output_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A walk met a chunk of a kind it does not know: reported on WRN, and a
// break.
void heap_report_unexpected_block(int kind);

// Stops in the debugger when one is attached; otherwise the caller goes on.
void heap_debugger_break();

// A heap that cannot go on safely: the text on stderr, then abort.
[[noreturn]] void heap_fatal(const char *text);

} // namespace vko
