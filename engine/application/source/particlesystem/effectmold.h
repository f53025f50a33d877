#pragma once

// A loaded effect definition and the definitions of its atoms. The effect
// manager owns the molds by name; running atoms point at their atom mold,
// so a mold is read-only once loaded and goes only after every atom made
// from it.

#include "veskox/collections/symboltable.h"

#include <memory>
#include <vector>

namespace effects_tng {

struct AtomMold {
    vko::idstring name;
};

struct EffectMold {
    std::vector<std::unique_ptr<AtomMold>> atoms;
};

} // namespace effects_tng
