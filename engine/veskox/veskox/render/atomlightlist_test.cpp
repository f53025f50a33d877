/*
 * Removes one light at a time from a fresh four-light list and checks the order left behind, the
 * result and the position cache.
 */
#include "veskox/render/atomlightlist.h"

#include <gtest/gtest.h>

namespace {

// Stand-ins: the list only compares and moves the pointers.
vko::Light *light(uintptr_t n) { return reinterpret_cast<vko::Light *>(n * 16); }

TEST(AtomLightList, RemovalSwapsTheLastLightInAndDropsTheCache)
{
    struct Case {
        const char *name;
        uintptr_t removed;
        bool found;
        std::vector<uintptr_t> after;
    };
    // Removing light 1 from 1, 2, 3, 4 moves 4 to the front. Removing the last light swaps it with
    // itself, so the rest keep their order.
    const Case cases[] = {
        {"first", 1, true, {4, 2, 3}},
        {"middle", 2, true, {1, 4, 3}},
        {"last", 4, true, {1, 2, 3}},
        {"absent", 9, false, {1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::AtomLightList list;
        for (uintptr_t n = 1; n <= 4; ++n) {
            list.lights.push_back(light(n));
            list.positions[light(n)] = static_cast<uint32_t>(n - 1);
        }
        EXPECT_EQ(list.remove(light(c.removed)), c.found);
        std::vector<vko::Light *> expected;
        for (uintptr_t n : c.after)
            expected.push_back(light(n));
        EXPECT_EQ(list.lights, expected);
        // An absent light must leave all four cached positions untouched.
        EXPECT_EQ(list.positions.size(), c.found ? 0u : 4u);
    }
}

} // namespace
