/*
 * Checks the system queries against the live machine through relations between figures rather than
 * fixed amounts, and the meminfo parser against fixed text.
 */
#include "veskox/crash/systeminfo.h"

#include "platform/virtualmemory.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemInfo, ToUpperPassesEveryByteThroughToupper)
{
    EXPECT_EQ(vko::to_upper("sse4.1"), "SSE4.1");
    EXPECT_EQ(vko::to_upper(""), "");
    // The explicit length of 4 keeps the zero byte and what follows it; the byte above ASCII is
    // expected back unchanged.
    EXPECT_EQ(vko::to_upper(std::string("a\0b\xe4", 4)), std::string("A\0B\xe4", 4));
}

TEST(SystemInfo, MemoryStatusIsConsistent)
{
    vko::MemoryStatus status;
    // A stale figure, to be overwritten by the call.
    status.used_virtual = 99;
    vko::memory_status(status);
    EXPECT_GT(status.total_physical, 0u);
    EXPECT_LE(status.available_physical, status.total_physical);
    EXPECT_EQ(status.used_physical, status.total_physical - status.available_physical);
    EXPECT_GT(status.total_virtual, status.total_physical);
    EXPECT_EQ(status.used_virtual, status.total_virtual - status.available_virtual);
    EXPECT_GT(status.used_virtual, 0u);
}

TEST(SystemInfo, MeminfoGivesTotalAndAvailableBytes)
{
    uint64_t total = 1, available = 1;
    vko::platform::parse_meminfo("MemTotal:       16318888 kB\nMemFree:  1 kB\nMemAvailable:    8000000 kB\n", total,
                                 available);
    EXPECT_EQ(total, 16318888ull * 1024);
    EXPECT_EQ(available, 8000000ull * 1024);
    // Both variables still hold the first parse's figures, so the zeros show that text without the
    // expected lines resets them.
    vko::platform::parse_meminfo("garbage\n", total, available);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(available, 0u);
}

TEST(SystemInfo, LinuxCountsAsVistaOrLaterAndA64BitProcessIsNotWow64)
{
    EXPECT_TRUE(vko::is_vista_or_later());
    EXPECT_FALSE(vko::is_wow64());
}

} // namespace
