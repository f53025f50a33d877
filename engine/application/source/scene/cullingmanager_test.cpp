// Groups leave the culling manager's list by swapping with the last.

#include "scene/cullingmanager.h"

#include <gtest/gtest.h>

namespace {

TEST(CullingManager, RemovingAGroupPutsTheLastInItsPlace)
{
    int a = 0, b = 0, c = 0, other = 0;
    auto group = [](int &g) { return reinterpret_cast<vko::CullingGroup *>(&g); };
    struct Case {
        int *removed;
        std::vector<vko::CullingGroup *> left;
    };
    const Case cases[] = {
        {&a, {group(c), group(b)}},
        {&c, {group(a), group(b)}},
        {&other, {group(a), group(b), group(c)}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.left.size());
        vko::CullingManager manager;
        manager.add_group(group(a));
        manager.add_group(group(b));
        manager.add_group(group(c));
        manager.remove_group(group(*cs.removed));
        EXPECT_EQ(manager.groups(), cs.left);
    }
}

} // namespace
