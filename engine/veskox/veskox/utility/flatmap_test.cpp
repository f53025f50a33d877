/*
 * Checks replacement, order and misses of the two linear look-ups.
 */
#include "veskox/utility/flatmap.h"

#include "veskox/collections/symboltable.h"

#include <gtest/gtest.h>

namespace {

TEST(FlatMap, SetReplacesOrAppendsInOrder)
{
    const vko::idstring platform("platform"), language("language");
    vko::FlatMap<vko::idstring, vko::idstring> globals;
    globals.set(platform, vko::idstring("win32"));
    globals.set(language, vko::idstring("english"));
    // Setting an existing key again changes the value in place, so platform stays first and the
    // size stays 2.
    globals.set(platform, vko::idstring("linux"));

    ASSERT_EQ(globals.size(), 2u);
    auto it = globals.begin();
    EXPECT_EQ(it->first, platform);
    EXPECT_EQ(it->second, vko::idstring("linux"));
    EXPECT_EQ((++it)->first, language);
    ASSERT_NE(globals.find(language), nullptr);
    EXPECT_EQ(*globals.find(language), vko::idstring("english"));
    EXPECT_EQ(globals.find(vko::idstring("missing")), nullptr);
}

TEST(IndexOf, FirstMatchOrAllOnes)
{
    int a = 0, b = 0, c = 0;
    // The address of a stands at 0 and 2, so the result shows that the search stops at the first.
    int *array[] = {&a, &b, &a};
    EXPECT_EQ(vko::index_of(&a, array, 3), 0u);
    EXPECT_EQ(vko::index_of(&b, array, 3), 1u);
    EXPECT_EQ(vko::index_of(&c, array, 3), 0xFFFFFFFFu);
    // The pointer is at index 1, outside a count of 1, so the search must not find it.
    EXPECT_EQ(vko::index_of(&b, array, 1), 0xFFFFFFFFu);
    EXPECT_EQ(vko::index_of(&a, array, 0), 0xFFFFFFFFu);
}

} // namespace
