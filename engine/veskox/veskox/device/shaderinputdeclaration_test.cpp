/*
 * Checks the text for each kind code, including the first code past the known ones and the largest
 * 32-bit value.
 */
#include "veskox/device/shaderinputdeclaration.h"

#include <gtest/gtest.h>

namespace {

TEST(ShaderInputDeclaration, KindNames)
{
    const struct {
        uint32_t kind;
        const char *name;
    } cases[] = {{0, "texture"}, {1, "scalar"}, {2, "vector3"}, {3, "scalar"}, {0xFFFFFFFF, "scalar"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(vko::ShaderInputDeclaration::kind_name(c.kind), c.name);
    }
}

} // namespace
