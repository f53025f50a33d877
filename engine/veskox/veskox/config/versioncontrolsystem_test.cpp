/*
 * Drives the wrapper with a fake client that writes each call down as text, and checks both the
 * forwarding and the lifetime of the process-wide instance. The first test runs a table of
 * operations, comparing the answer and the recorded text, then makes one operation fail. The
 * second looks the instance up before, during and after the life of a wrapper. Both build their
 * own wrapper in a local scope, so neither leaves an instance behind for the other.
 */
#include "veskox/config/versioncontrolsystem.h"

#include "tests/support/errortext.h"
#include "tests/support/fakeversioncontrol.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::PathList;
using vko::VersionControlSystem;

TEST(VersionControlSystem, ForwardsEveryOperationToItsClient)
{
    // Declared before the system, so that it outlives the fake client that writes into it.
    vko::testing::FakeVersionControl::Record record;
    VersionControlSystem system(std::make_unique<vko::testing::FakeVersionControl>(record));
    const PathList two = {"/w/a", "/w/b"};
    // Each call checks its own answer and is paired with the text it must leave: log with "100"
    // and "105" on "/w" gives "log 100:105 /w", which would expose swapped arguments.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { EXPECT_EQ(system.lock(two), 0); }, "lock /w/a /w/b"},
        {[&] { EXPECT_TRUE(system.is_locked(two)); }, "is_locked /w/a /w/b"},
        {[&] { EXPECT_FALSE(system.is_conflicted(two)); }, "is_conflicted /w/a /w/b"},
        {[&] { EXPECT_EQ(system.unlock(two), 0); }, "unlock /w/a /w/b"},
        {[&] { EXPECT_EQ(system.update(two), 0); }, "update /w/a /w/b"},
        {[&] { EXPECT_EQ(system.commit(two, "note"), 0); }, "commit \"note\" /w/a /w/b"},
        {[&] { EXPECT_EQ(system.revert(two), 0); }, "revert /w/a /w/b"},
        {[&] { EXPECT_EQ(system.add(two), 0); }, "add /w/a /w/b"},
        {[&] { EXPECT_EQ(system.remove(two), 0); }, "remove /w/a /w/b"},
        {[&] { EXPECT_EQ(system.resolve_using_mine(two), 0); }, "resolve_using_mine /w/a /w/b"},
        {[&] { EXPECT_EQ(system.revision("/w"), "1"); }, "revision /w"},
        {[&] { EXPECT_EQ(system.log("/w", "100", "105"), ""); }, "log 100:105 /w"},
        {[&] { EXPECT_TRUE(system.is_versioned("/w")); }, "is_versioned /w"},
        {[&] { EXPECT_EQ(system.url("/w"), "file:///repository//w"); }, "url /w"},
    };
    for (const auto &[call, expected] : cases) {
        SCOPED_TRACE(expected);
        // Emptied for each case, so the comparison with a one-element list also fails on a second,
        // unwanted call.
        record.calls.clear();
        call();
        EXPECT_EQ(record.calls, std::vector<std::string>{expected});
    }
    // A failing command passes through as the client raised it.
    record.failing = {"update"};
    EXPECT_EQ(vko::testing::message_of<std::runtime_error>([&] { system.update({"/w/a"}); }),
              "Failure executing update /w/a");
}

TEST(VersionControlSystem, IsTheInstanceWhileItLives)
{
    // Holds only if no other wrapper is alive in the process at this point.
    EXPECT_EQ(VersionControlSystem::instance(), nullptr);
    EXPECT_EQ(vko::testing::message_of<std::runtime_error>([] { VersionControlSystem::current(); }),
              "No version control system");
    {
        vko::testing::FakeVersionControl::Record record;
        VersionControlSystem system(std::make_unique<vko::testing::FakeVersionControl>(record));
        EXPECT_EQ(VersionControlSystem::instance(), &system);
        EXPECT_EQ(&VersionControlSystem::current(), &system);
    }
    // The end of the block has destroyed the wrapper, whose destructor withdrew it.
    EXPECT_EQ(VersionControlSystem::instance(), nullptr);
}

} // namespace
