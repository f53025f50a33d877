#pragma once

// An object file's "cloth" element, kept as written until cloth bodies are
// made from it; the object it drapes is the one the element names.

#include "veskox/config/node.h"

namespace vko {

struct ClothDesc {
    Node element;

    void read(const Node &source) { element = source; }
};

} // namespace vko
