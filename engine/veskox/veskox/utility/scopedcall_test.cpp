/*
 * Checks that a scope guard makes its call on normal exit and on unwinding, and that deleting a
 * vector of pointers runs the destructors in element order and leaves the vector empty.
 */
#include "veskox/utility/deleteall.h"
#include "veskox/utility/scopedcall.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

void add_one(int *value) { ++*value; }

TEST(ScopedCall, CallsWhenTheScopeEndsAlsoByAnException)
{
    int calls = 0;
    {
        vko::ScopedCall call(&add_one, &calls);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
    try {
        vko::ScopedCall call(&add_one, &calls);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(calls, 2);
}

std::vector<int> deleted;

struct Owned {
    int id;
    ~Owned() { deleted.push_back(id); }
};

TEST(DeleteAll, DeletesInOrderSkipsNullAndEmpties)
{
    // The null sits between live pointers, so the expected 1, 2, 3 shows that it is passed over
    // without ending the loop.
    std::vector<Owned *> objects{new Owned{1}, nullptr, new Owned{2}, new Owned{3}};
    vko::delete_all(objects);
    EXPECT_TRUE(objects.empty());
    EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
}

} // namespace
