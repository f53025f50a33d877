#include "scene/cullingmanager.h"

#include <algorithm>

namespace vko {

void CullingManager::remove_group(CullingGroup *group)
{
    auto found = std::find(_groups.begin(), _groups.end(), group);
    if (found == _groups.end())
        return;
    *found = _groups.back();
    _groups.pop_back();
}

} // namespace vko
