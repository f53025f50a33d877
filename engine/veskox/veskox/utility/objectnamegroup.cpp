/*
 * Maps a name to a group number by comparing its start with a fixed prefix table.
 */
#include "veskox/utility/objectnamegroup.h"

#include <string_view>

namespace vko {

namespace {

struct PrefixGroup {
    int count;
    const char *prefixes[10];
};

// The row index is the answer, so "gfx_tree" gives 1. No prefix begins another, so at most one
// matches.
constexpr PrefixGroup prefix_groups[10] = {
    {1, {"c_"}},  {3, {"g_", "gfx_", "s_"}}, {1, {"dm_"}}, {1, {"em_"}}, {1, {"cs_"}},
    {1, {"cm_"}}, {1, {"oc_"}},              {1, {"ps_"}}, {1, {"sm_"}}, {1, {"n_"}},
};

} // namespace

int object_name_group(const std::string &name)
{
    const std::string_view view(name);
    for (int g = 0; g < 10; ++g)
        for (int p = 0; p < prefix_groups[g].count; ++p)
            if (view.starts_with(prefix_groups[g].prefixes[p]))
                return g;
    return 10;
}

} // namespace vko
