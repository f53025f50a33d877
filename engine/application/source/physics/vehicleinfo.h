#pragma once

// An object file's "vehicle" element, kept as written until vehicles are
// made from it.

#include "veskox/config/node.h"

namespace vko {

struct VehicleInfo {
    Node element;

    void read(const Node &source) { element = source; }
};

} // namespace vko
