#pragma once

// The lights that reach one render atom of a model, with a cache of their
// positions for look-ups. The order of the list carries no meaning, so a
// removal swaps the last light into the gap.

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vko {

class Light;

struct AtomLightList {
    std::vector<Light *> lights;
    std::unordered_map<const Light *, uint32_t> positions; // filled by look-ups, dropped by changes

    // False, and nothing changes, for a light not in the list.
    bool remove(const Light *light);
};

} // namespace vko
