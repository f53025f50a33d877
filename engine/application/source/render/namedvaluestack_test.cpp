// Pushed names become current, reach the target and stack up.

#include "render/namedvaluestack.h"

#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

namespace {

// The second push uses a name that was never set. It still takes a slot on the stack and is handed
// to the target, just as a set value would be.
TEST(NamedValueStack, PushMakesTheNamedValueOrZeroCurrent)
{
    std::vector<uint32_t> handed;
    vko::NamedValueStack stack([&](uint32_t value) { handed.push_back(value); });
    stack.set(vko::idstring("loading_environment"), 7);
    stack.push(vko::idstring("loading_environment"));
    EXPECT_EQ(stack.current(), 7u);
    stack.push(vko::idstring("unknown"));
    EXPECT_EQ(stack.current(), 0u);
    EXPECT_EQ(stack.stack(), (std::vector<uint32_t>{7, 0}));
    EXPECT_EQ(handed, (std::vector<uint32_t>{7, 0}));
}

// Popped in turn, each value below becomes current again and reaches the
// target; the bottom one stays.
TEST(NamedValueStack, PopMakesTheValueBelowCurrentAndKeepsTheLast)
{
    std::vector<uint32_t> handed;
    vko::NamedValueStack stack([&](uint32_t value) { handed.push_back(value); });
    stack.set(vko::idstring("world"), 3);
    stack.set(vko::idstring("loading_environment"), 7);
    for (const char *name : {"world", "loading_environment", "unknown"})
        stack.push(vko::idstring(name));
    // The three pushes handed over 3, 7 and 0. Dropping them here leaves only what the pops hand
    // over, which the final count of 2 relies on.
    handed.clear();
    struct Case {
        // Each row is the state after one more pop from {3, 7, 0}: first 7 on top of {3, 7}, then
        // 3 alone.
        uint32_t current;
        std::vector<uint32_t> stack;
    } cases[] = {{7, {3, 7}}, {3, {3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current);
        stack.pop_environment();
        EXPECT_EQ(stack.current(), c.current);
        EXPECT_EQ(stack.stack(), c.stack);
        EXPECT_EQ(handed.back(), c.current);
    }
    // With one value left the size check raises before anything is dropped, so the two checks
    // below find both the handed values and the stack unchanged.
    EXPECT_NE(vko::testing::message_of<vko::ErrorWithCStack>([&] { stack.pop_environment(); })
                  .find("Popped the last environment"),
              std::string::npos);
    EXPECT_EQ(handed.size(), 2u) << "a refused pop hands nothing over";
    EXPECT_EQ(stack.stack(), std::vector<uint32_t>{3});
}

} // namespace
