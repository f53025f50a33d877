#pragma once

// Where a scene model looks for a material after its own: its material
// configuration, which the render side keeps.

#include "veskox/collections/symboltable.h"

namespace vko {

class Material;

class MaterialSource {
public:
    virtual ~MaterialSource() = default;
    // Null for a name it does not hold.
    virtual Material *material(idstring name) const = 0;
};

} // namespace vko
