#pragma once

// The "Current thread:" line of the crash text, until the thread manager
// keeps thread names itself and registers its own thread-information callback
// (it then calls neither function below).

namespace vko {

// Records the calling thread's engine name, such as "vkoFileStreamer".
void set_crash_thread_name(const char *name);

// Adds the callback that writes "Current thread: " and the crashing thread's
// name ("<Unknown>" for a thread without one, a leading "vko" dropped), and
// marks the thread-information callbacks as wanted in the crash text.
void install_crash_thread_names();

} // namespace vko
