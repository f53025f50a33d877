#pragma once

// Ending the process and the system's error texts.

#include <functional>
#include <string>

namespace vko {

// Adds a function that terminate_process calls before the process ends.
void add_exit_callback(std::function<void()> callback);

// Calls the exit callbacks in the order they were added (an exception from
// one is swallowed), then ends the process at once with the given code: the
// C streams are flushed, no static destructor and no exit handler runs.
[[noreturn]] void terminate_process(int exit_code);

} // namespace vko
