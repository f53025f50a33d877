// Pushed names become current, reach the target and stack up.

#include "render/namedvaluestack.h"

#include <gtest/gtest.h>

namespace {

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

} // namespace
