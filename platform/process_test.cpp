#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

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
