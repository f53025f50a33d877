#pragma once

#include <string>

namespace vko {

// Scene-model objects are named with a prefix that tells their kind
// ("c_", "g_", "dm_" ...). Answers the prefix group, 0 to 9, or 10 for a
// name without a known prefix. Case-sensitive.
int object_name_group(const std::string &name);

} // namespace vko
