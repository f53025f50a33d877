#pragma once

// Named render values that nest: pushing a name makes its value current and
// hands it to the target, popping makes the one below current again. The
// render interface keeps its environments so; the server's offers none.
// The loading environment and the effects' render push
// "loading_environment" when there is one.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vko {

class NamedValueStack {
public:
    using Target = std::function<void(uint32_t value)>;

    explicit NamedValueStack(Target target = {}) : _target(std::move(target)) {}

    void set(idstring name, uint32_t value) { _values[name] = value; }
    // An unknown name pushes 0.
    void push(idstring name);
    // Drops the top value; the one below becomes current and reaches the
    // target. Popping the last value raises: the bottom is the owner's.
    void pop_environment();
    uint32_t current() const { return _current; }
    const std::vector<uint32_t> &stack() const { return _stack; }

private:
    std::map<idstring, uint32_t> _values;
    std::vector<uint32_t> _stack;
    uint32_t _current = 0;
    Target _target;
};

} // namespace vko
