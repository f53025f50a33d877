#include "physics/physics.h"

#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MaskGroups, TenToSixtyThreeThenTheErrorEveryTime)
{
    vko::reset_mask_groups_for_tests();
    for (int expected = 10; expected < 64; ++expected)
        ASSERT_EQ(vko::allocate_mask_group(), expected);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            vko::allocate_mask_group();
            ADD_FAILURE() << "no error";
        } catch (const vko::ErrorWithCStack &error) {
            EXPECT_EQ(std::string(error.what()),
                      "physics:118 _next_free_mask_group < 64 Too many mask groups. Reduce the number of collision "
                      "classes or raycast_groups in physics settings.");
        }
    }
    vko::reset_mask_groups_for_tests();
}

} // namespace
