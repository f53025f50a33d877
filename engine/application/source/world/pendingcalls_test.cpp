/*
 * Checks the running order and what a throw leaves queued, through a string that the calls extend
 * letter by letter.
 */
#include "world/pendingcalls.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(PendingCalls, RunInOrderWithCallsAddedMeanwhileAndAFailedCallNeverRunsAgain)
{
    vko::PendingCalls calls;
    std::string ran;
    calls.add([&] {
        ran += "a";
        calls.add([&] { ran += "c"; });
    });
    calls.add([&] { ran += "b"; });
    calls.run();
    EXPECT_EQ(ran, "abc");
    EXPECT_EQ(calls.size(), 0u);

    ran.clear();
    calls.add([&] { ran += "d"; });
    calls.add([&] { throw std::runtime_error("script error"); });
    calls.add([&] { ran += "e"; });
    EXPECT_THROW(calls.run(), std::runtime_error);
    EXPECT_EQ(ran, "d");
    // Only the "e" call is left: "d" and the throwing call were both dropped from the list.
    EXPECT_EQ(calls.size(), 1u);
    calls.run();
    EXPECT_EQ(ran, "de");
}

} // namespace
