// Names looked up by the system resolver on a thread of the look-up's own.

#include "platform/hostlookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using vko::platform::HostLookup;

// The resolver may wait on the network for a name it does not know.
HostLookup::State settled(const HostLookup &lookup)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lookup.state() == HostLookup::State::PENDING && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return lookup.state();
}

TEST(HostLookup, AnswersAnAddressOrWhyThereIsNone)
{
    const auto local = HostLookup::start("localhost");
    ASSERT_EQ(settled(*local), HostLookup::State::FOUND);
    EXPECT_EQ(local->address(), 0x7F000001u);

    // A reserved name that never resolves.
    const auto unknown = HostLookup::start("no-such-host.invalid");
    ASSERT_EQ(settled(*unknown), HostLookup::State::NOT_FOUND);
    EXPECT_FALSE(unknown->error().empty());
}

// A caller that gives up drops its handle; the thread finishes on its own.
TEST(HostLookup, AnAbandonedLookUpFinishesOnItsOwn)
{
    std::weak_ptr<HostLookup> left;
    {
        const auto lookup = HostLookup::start("localhost");
        left = lookup;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!left.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(left.expired());
}

} // namespace
