#pragma once

// Runs the current test again in a network namespace of its own, where only
// loopback exists and no other process listens: for tests that need a fixed
// port or the machine's exact addresses.
//
//   TEST(X, Y) { VKO_IN_PRIVATE_NETWORK(); ...the body, run in there... }

#include "platform/system.h"
#include "veskox/utility/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace vko::testing {

inline bool inside_private_network() { return std::getenv("VKO_PRIVATE_NETWORK") != nullptr; }

inline bool private_network_available()
{
    return run_process_capture(std::vector<std::string>{"unshare", "-rn", "true"}, nullptr, nullptr) == 0;
}

// Runs this binary with only the current test inside the namespace and
// checks that it passed there.
inline void rerun_in_private_network()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::ostringstream out;
    const int code = run_process_capture(
        std::vector<std::string>{"unshare", "-rn", "sh", "-c",
                                 "ip link set lo up && VKO_PRIVATE_NETWORK=1 exec \"$0\" \"$1\"",
                                 platform::executable_path(), filter},
        &out, &out);
    EXPECT_EQ(code, 0) << out.str();
    EXPECT_NE(out.str().find("[  PASSED  ] 1 test"), std::string::npos) << out.str();
}

} // namespace vko::testing

#define VKO_IN_PRIVATE_NETWORK()                                                  \
    do {                                                                          \
        if (!::vko::testing::inside_private_network()) {                          \
            if (!::vko::testing::private_network_available())                     \
                GTEST_SKIP() << "no private network namespace here";              \
            ::vko::testing::rerun_in_private_network();                           \
            return;                                                               \
        }                                                                         \
    } while (0)
