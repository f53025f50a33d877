#include "platform/process.h"

#include "platform/signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace vko::platform;

TEST(PlatformProcess, OptionsOfACapturedRun)
{
    ProcessOptions options;
    options.extra_env = {"VKO_EXTRA=given", "HOME=/replaced"};
    ProcessResult r = run_capture({"sh", "-c", "echo \"$VKO_EXTRA $HOME\""}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "given /replaced\n");

    // A child that outlives its time limit is killed and reaped.
    options = {};
    options.timeout_ms = 100;
    r = run_capture({"sh", "-c", "exec sleep 600"}, options);
    EXPECT_EQ(r.exit_code, PROCESS_TIMED_OUT);
}

// The server ignores SIGPIPE; a child gets the default back, so that
// `yes | head -1` inside it ends as it would anywhere else.
TEST(PlatformProcess, AChildDoesNotInheritAnIgnoredSigpipe)
{
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    const ProcessResult r = run_capture({"sh", "-c", "grep SigIgn /proc/self/status"});
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const unsigned long long ignored = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored >> (SIGPIPE - 1) & 1, 0u) << r.out;
}

TEST(PlatformProcess, AFailingSinkLeavesNoChildBehind)
{
    pid_t child = 0;
    OutputSink failing = [&child](const char *data, size_t size) {
        child = static_cast<pid_t>(std::stol(std::string(data, size)));
        throw std::runtime_error("sink full");
    };
    EXPECT_THROW(run_capture({"sh", "-c", "echo $$; exec sleep 600"}, {}, failing), std::runtime_error);
    ASSERT_GT(child, 0);
    // Killed and reaped: it is no longer ours to wait for.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
}

// In a child of its own, which takes quit signals as the server does: what
// the wait answers, and whether the program waited for is gone and reaped.
struct QuitWait {
    int code = 0;
    bool reaped = false;
};

QuitWait wait_in_child(const std::vector<std::string> &argv, bool request_first)
{
    int answer[2];
    if (::pipe(answer) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        install_quit_signals();
        if (request_first)
            ::raise(SIGTERM);
        QuitWait got;
        const int64_t pid = spawn(argv);
        got.code = pid < 0 ? PROCESS_SPAWN_FAILED : wait_exit_unless_quit(pid);
        got.reaped = pid > 0 && ::waitpid(pid_t(pid), nullptr, WNOHANG) == -1 && errno == ECHILD &&
                     ::kill(pid_t(pid), 0) == -1 && errno == ESRCH;
        ::_exit(::write(answer[1], &got, sizeof(got)) == ssize_t(sizeof(got)) ? 0 : 1);
    }
    ::close(answer[1]);
    QuitWait got{PROCESS_WAIT_FAILED, false};
    if (::read(answer[0], &got, sizeof(got)) != ssize_t(sizeof(got)))
        got = {PROCESS_WAIT_FAILED, false};
    ::close(answer[0]);
    ::waitpid(child, nullptr, 0);
    return got;
}

TEST(PlatformProcess, AQuitRequestEndsTheWaitAndTheChild)
{
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        bool request_first;
        int code;
    } cases[] = {
        {"no request", {"sh", "-c", "exit 3"}, false, 3},
        {"a request while the child runs", {"sh", "-c", "kill -TERM $PPID; exec sleep 600"}, false,
         PROCESS_ENDED_BY_QUIT},
        {"a request before the wait", {"sleep", "600"}, true, PROCESS_ENDED_BY_QUIT},
        // Killed once its grace is over.
        {"a child that ignores the request", {"sh", "-c", "trap '' TERM; kill -TERM $PPID; exec sleep 600"}, false,
         PROCESS_ENDED_BY_QUIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QuitWait got = wait_in_child(c.argv, c.request_first);
        EXPECT_EQ(got.code, c.code);
        EXPECT_TRUE(got.reaped);
    }
}

TEST(PlatformProcess, ReleasedChildrenAreReaped)
{
    int64_t pid = spawn({"true"});
    ASSERT_GT(pid, 0);
    // Wait for its end without reaping it; release then reaps it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    release(pid);
    EXPECT_EQ(wait_exit(pid), PROCESS_WAIT_FAILED);
}

} // namespace
