/*
 * Checks how the process ends and how a descriptor handle closes. The ending runs in a child
 * process, whose exit code and stderr are matched; the handle is judged by asking the kernel
 * whether its descriptor is still open.
 */
#include "veskox/utility/system.h"
#include "veskox/utility/win32handle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

void terminate_after_callbacks()
{
    // The run time's own exit work is skipped: engine threads may still run.
    std::atexit([] { std::fputs("atexit;", stderr); });
    vko::add_exit_callback([] { std::fputs("first;", stderr); });
    // A standard exception and a plain int are thrown between the printing callbacks: "last;"
    // appears only if both are swallowed.
    vko::add_exit_callback([] { throw std::runtime_error("swallowed"); });
    vko::add_exit_callback([] { throw 42; });
    vko::add_exit_callback([] { std::fputs("last;", stderr); });
    vko::terminate_process(7);
}

TEST(TerminateProcess, RunsEveryCallbackInOrderThenExitsWithTheCode)
{
    // The pattern is anchored at both ends, so output from the atexit handler would fail it.
    EXPECT_EXIT(terminate_after_callbacks(), ::testing::ExitedWithCode(7), "^first;last;$");
    // The callbacks above were added in the other child process, so none of them runs here.
    EXPECT_EXIT(vko::terminate_process(0), ::testing::ExitedWithCode(0), "");
}

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Win32Handle, ClosesOnRequestAndWhenItGoesAway)
{
    int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(is_open(a) && is_open(b));
    {
        vko::Win32Handle first(a);
        first.close();
        EXPECT_FALSE(is_open(a));
        EXPECT_FALSE(first.valid());
        first.close();  // a second close must not hit a descriptor reused meanwhile

        vko::Win32Handle second(b);
        vko::Win32Handle moved(std::move(second));
        EXPECT_FALSE(second.valid());
        EXPECT_EQ(moved.get(), b);
        EXPECT_TRUE(is_open(b));
    }
    // b was still open inside the block, so it was the end of the handles that closed it.
    EXPECT_FALSE(is_open(b));
}

} // namespace
