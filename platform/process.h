#pragma once

// Child processes: always an argv vector through posix_spawn, never a shell
// unless the caller names /bin/sh itself.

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
    PROCESS_PIPE_FAILED = -1,
    PROCESS_SPAWN_FAILED = -7,
    PROCESS_READ_FAILED = -11,
    PROCESS_WAIT_FAILED = -15,
    PROCESS_TIMED_OUT = -20,
};

struct ProcessResult {
    int exit_code = PROCESS_SPAWN_FAILED;
    std::string out;
    std::string err;
};

// Starts the program; answers its pid, or -1 when it cannot be started.
int64_t spawn(const std::vector<std::string> &argv, const ProcessOptions &options = {});

// Waits for a child started by spawn; answers its exit code or PROCESS_WAIT_FAILED.
int wait_exit(int64_t pid);

// Runs the program with no standard input and both output streams piped.
// Output is handed to the sinks as it arrives (poll, no busy waiting); with no
// sinks it is collected into the result.
using OutputSink = std::function<void(const char *data, size_t size)>;
ProcessResult run_capture(const std::vector<std::string> &argv, const ProcessOptions &options = {},
                          const OutputSink &out_sink = {}, const OutputSink &err_sink = {});

} // namespace vko::platform
