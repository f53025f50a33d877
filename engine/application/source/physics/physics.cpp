#include "physics/physics.h"

#include "veskox/utility/error.h"

namespace vko {

namespace {

// Where the mask-group check has always been reported from.
constexpr const char *MASK_GROUP_CHECK_SOURCE = "physics";
constexpr int MASK_GROUP_CHECK_LINE = 118;

constexpr int FIRST_FREE_MASK_GROUP = 10;

int _next_free_mask_group = FIRST_FREE_MASK_GROUP;

} // namespace

int allocate_mask_group()
{
    VKO_ASSERT_AT(MASK_GROUP_CHECK_SOURCE, MASK_GROUP_CHECK_LINE, _next_free_mask_group < 64,
                  "Too many mask groups. Reduce the number of collision classes or raycast_groups in physics settings.");
    return _next_free_mask_group++;
}

void reset_mask_groups_for_tests() { _next_free_mask_group = FIRST_FREE_MASK_GROUP; }

} // namespace vko
