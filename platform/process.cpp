/*
 * Starts child processes with posix_spawnp and collects their exit codes. spawn and run_capture
 * both go through spawn_with; a pid from spawn then belongs in one of wait_exit,
 * wait_exit_unless_quit or release. Released pids go into a list behind a mutex, which later
 * spawns, releases and reap_released go through without waiting for a running child. run_capture
 * does its own waiting: it reads two pipes until both end, time runs out or reading fails, then
 * reaps the child and picks the exit code.
 */
#include "platform/process.h"

#include "platform/signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace vko::platform {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// The pointers borrow from items, which must outlive the result unchanged; the null marks the end
// of the list for posix_spawnp.
std::vector<char *> to_cstrings(const std::vector<std::string> &items)
{
    std::vector<char *> result;
    result.reserve(items.size() + 1);
    for (const std::string &s : items)
        result.push_back(const_cast<char *>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

// An inherited entry gives way to an extra one of the same name. The name is compared with its
// "=", so an extra "HOMEPAGE=x" leaves HOME alone.
std::vector<std::string> environment_with(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string &x : extra)
            overridden = overridden || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!overridden)
            env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A child ended by SIGKILL (9) gives 137, the same as one that exits with 137 itself.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return PROCESS_WAIT_FAILED;
}

// Children given up by release, not yet reaped.
std::mutex released_lock;
std::vector<pid_t> released;

// Asks for each released pid by itself, not for any child, so it cannot take a status that
// wait_exit is waiting for on another pid. A pid still running gives 0 and stays in the list.
void reap_ended()
{
    std::lock_guard<std::mutex> guard(released_lock);
    released.erase(std::remove_if(released.begin(), released.end(),
                                  [](pid_t pid) {
                                      int status = 0;
                                      pid_t r = ::waitpid(pid, &status, WNOHANG);
                                      // Ended, or not ours to wait for any more.
                                      return r == pid || (r < 0 && errno != EINTR);
                                  }),
                   released.end());
}

// Spawns with the given descriptors as the child's 1 and 2 (-1: shared with
// ours); standard input is /dev/null and nothing else is inherited.
int64_t spawn_with(const std::vector<std::string> &argv, const ProcessOptions &options, int out_fd, int err_fd)
{
    reap_ended();
    if (argv.empty() || argv[0].empty())
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    // The actions run in the order added: closing from 3 up must follow the dup2 calls, which
    // still need the pipe ends.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());

    std::vector<char *> args = to_cstrings(argv);
    // Kept in a variable because env points into its strings until the spawn is done.
    std::vector<std::string> env_strings = environment_with(options.extra_env);
    std::vector<char *> env = to_cstrings(env_strings);

    // An ignored signal stays ignored across exec: the server ignores
    // SIGPIPE, its children get the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set has no effect without this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? static_cast<int64_t>(pid) : -1;
}

} // namespace

void reap_released() { reap_ended(); }

int64_t spawn(const std::vector<std::string> &argv, const ProcessOptions &options)
{
    return spawn_with(argv, options, -1, -1);
}

// Pass only a pid above zero: waitpid reads -1, spawn's answer on failure, as any child. A child
// reaped before gives PROCESS_WAIT_FAILED.
int wait_exit(int64_t pid)
{
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
        if (r == static_cast<pid_t>(pid))
            return decode_status(status);
        if (r < 0 && errno == EINTR)
            continue;
        return PROCESS_WAIT_FAILED;
    }
}

namespace {

// The child's end, the time passed or a signal, whichever comes first: a
// descriptor of the child wakes the wait at its end; without one (an old
// kernel), short sleeps stand in.
void wait_for_end(int process_handle, int milliseconds)
{
    if (process_handle >= 0) {
        pollfd child{process_handle, POLLIN, 0};
        ::poll(&child, 1, milliseconds);
        return;
    }
    const timespec step{0, 10 * 1000 * 1000L};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
}

// Asks the child to end, gives it the grace to do so, then kills it; reaps it.
int end_child(pid_t pid, int process_handle)
{
    constexpr int GRACE_MS = 2000;
    constexpr int STEP_MS = 100;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Tries to reap before each step, 20 at most (2000 / 100), and returns as soon as one try
    // succeeds.
    for (int waited = 0; waited < GRACE_MS; waited += STEP_MS) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return decode_status(status);
        wait_for_end(process_handle, STEP_MS);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return decode_status(status);
}

} // namespace

int wait_exit_unless_quit(int64_t pid)
{
    const pid_t child = static_cast<pid_t>(pid);
    // Gives -1 when the kernel has no such call; wait_for_end then sleeps instead. The loop below
    // leaves by break, not by return, so that the handle is closed after it.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int code = PROCESS_WAIT_FAILED;
    for (;;) {
        int status = 0;
        // Looked at before the quit request: a child that has already ended gives its own code
        // even when a quit waits.
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) {
            code = decode_status(status);
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
        if (quit_signal_waiting()) {
            end_child(child, handle);
            code = PROCESS_ENDED_BY_QUIT;
            break;
        }
        // A quit signal cuts the wait short; one that came just before it
        // is seen within the bound.
        wait_for_end(handle, 100);
    }
    if (handle >= 0)
        ::close(handle);
    return code;
}

void release(int64_t pid)
{
    // spawn's -1 is ignored. The guard must end with this block, since reap_ended takes the same
    // mutex and would lock up otherwise.
    if (pid > 0) {
        std::lock_guard<std::mutex> guard(released_lock);
        released.push_back(static_cast<pid_t>(pid));
    }
    reap_ended();
}

ProcessResult run_capture(const std::vector<std::string> &argv, const ProcessOptions &options,
                          const OutputSink &out_sink, const OutputSink &err_sink)
{
    ProcessResult result;
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC is set as the pipe is made, so a program started from another thread meanwhile
    // does not inherit the ends and hold the stream open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.exit_code = PROCESS_PIPE_FAILED;
        return result;
    }
    // From here these ends close on every way out, a throwing sink included.
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.exit_code = PROCESS_PIPE_FAILED - 1;
        return result;
    }
    Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

    int64_t pid = spawn_with(argv, options, out_write.fd, err_write.fd);
    // Only the child may hold the write ends, or the pipes never finish.
    out_write.reset();
    err_write.reset();
    if (pid < 0) {
        result.exit_code = PROCESS_SPAWN_FAILED;
        return result;
    }

    // One deadline for all the reading, however often output arrives. With a negative timeout it
    // is not looked at.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    bool timed_out = false;
    bool read_failed = false;
    char buffer[65536];
    // Runs until both streams are finished, not until the child ends: a grandchild that holds a
    // write end open keeps it going.
    while (!read_failed && (out_read.fd >= 0 || err_read.fd >= 0)) {
        pollfd fds[2];
        int n = 0;
        if (out_read.fd >= 0)
            fds[n++] = {out_read.fd, POLLIN, 0};
        if (err_read.fd >= 0)
            fds[n++] = {err_read.fd, POLLIN, 0};
        int wait_ms = -1;
        if (options.timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so 0.4 ms left already counts as time out.
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            read_failed = true;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // poll also reports hang-ups and errors nobody asked for; the read below tells them
            // apart.
            if (fds[i].revents == 0)
                continue;
            // Told by descriptor, not by index: once standard output is finished, the error stream
            // moves to slot 0.
            bool is_out = fds[i].fd == out_read.fd;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                const OutputSink &sink = is_out ? out_sink : err_sink;
                if (sink) {
                    try {
                        sink(buffer, static_cast<size_t>(got));
                    } catch (...) {
                        // Leave no child running or unreaped behind a failing sink.
                        ::kill(static_cast<pid_t>(pid), SIGKILL);
                        wait_exit(pid);
                        throw;
                    }
                } else
                    (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                // Every writer has closed its end: that stream is finished.
                (is_out ? out_read : err_read).reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                read_failed = true;
            }
        }
    }
    if (timed_out || read_failed)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Reaps the child after a kill as well; its code, usually 137 then, gives way to the reason
    // below. Output collected so far stays in the result.
    int code = wait_exit(pid);
    if (timed_out)
        return result.exit_code = PROCESS_TIMED_OUT, result;
    if (read_failed)
        return result.exit_code = PROCESS_READ_FAILED, result;
    result.exit_code = code;
    return result;
}

} // namespace vko::platform
