#pragma once

// What a scene model asks of its morph target: the expressions to blend
// and their weights. The render side's MorphTarget answers it.

#include "veskox/collections/symboltable.h"

#include <utility>
#include <vector>

struct lua_State;

namespace vko {

using Expressions = std::vector<std::pair<idstring, float>>;

class MorphTargetInterface {
public:
    virtual ~MorphTargetInterface() = default;
    virtual void set_expressions(const Expressions &expressions) = 0;
    // Pairs name, weight from stack index `first` to the top.
    virtual void set_expressions_from_script(lua_State *L, int first) = 0;
};

} // namespace vko
