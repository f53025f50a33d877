#include "veskox/render/atomlightlist.h"

#include <algorithm>

namespace vko {

bool AtomLightList::remove(const Light *light)
{
    const auto found = std::find(lights.begin(), lights.end(), light);
    if (found == lights.end())
        return false;
    *found = lights.back();
    lights.pop_back();
    positions.clear(); // the moved light's cached position is stale
    return true;
}

} // namespace vko
