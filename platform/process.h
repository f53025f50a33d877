#pragma once

// Child processes: always an argv vector through posix_spawn, never a shell
// unless the caller names /bin/sh itself. A child inherits only its three
// standard streams.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vko::platform {

struct ProcessOptions {
    std::string working_directory;          // empty: inherit
    std::vector<std::string> extra_env;     // "NAME=value" added to the environment
    int timeout_ms = -1;                    // run_capture: kill the child after this; -1 waits forever
};

// Exit codes: the child's own code; a child ended by a signal gives
// 128 + the signal number. Negative codes name the step that failed.
enum ProcessFailure : int {
    PROCESS_PIPE_FAILED = -1,               // -2 for the second pipe
    PROCESS_SPAWN_FAILED = -7,
    PROCESS_READ_FAILED = -11,
    PROCESS_WAIT_FAILED = -15,
    PROCESS_TIMED_OUT = -20,
    PROCESS_ENDED_BY_QUIT = -25,            // a quit request ended the wait, and the child
};

struct ProcessResult {
    int exit_code = PROCESS_SPAWN_FAILED;
    std::string out;
    std::string err;
};

// Starts the program (searched on PATH when argv[0] has no '/') with its
// standard input on /dev/null and its output shared with ours; answers its
// pid, or -1 when it cannot be started (missing program, bad working directory).
int64_t spawn(const std::vector<std::string> &argv, const ProcessOptions &options = {});

// Waits for a child started by spawn; answers its exit code or PROCESS_WAIT_FAILED.
int wait_exit(int64_t pid);
// The same, unless a quit request waits to be taken (quit_signal_waiting in
// platform/signals.h), when it comes or while it waits: the child is then
// asked to end (SIGTERM), killed after two seconds if it has not, reaped,
// and the answer is PROCESS_ENDED_BY_QUIT.
int wait_exit_unless_quit(int64_t pid);

// Gives up a child that nobody will wait for. It is reaped once it has
// ended, at the latest on the next spawn or release, so it leaves no zombie
// behind for long.
void release(int64_t pid);
// Reaps the released children that have ended; callers that run on a
// heartbeat call it so that none waits for the next spawn.
void reap_released();

// Runs the program with no standard input and both output streams piped.
// Output is handed to the sinks as it arrives (poll, no busy waiting); with no
// sinks it is collected into the result.
using OutputSink = std::function<void(const char *data, size_t size)>;
ProcessResult run_capture(const std::vector<std::string> &argv, const ProcessOptions &options = {},
                          const OutputSink &out_sink = {}, const OutputSink &err_sink = {});

} // namespace vko::platform
