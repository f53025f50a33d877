#pragma once

// Names of the debug scopes that scripts enter and leave. Scripts run on the
// main thread only, so the stack has no lock.

#include <string>
#include <vector>

namespace vko {

const std::vector<std::string> &debug_scope_stack();
void push_debug_scope(const std::string &name);
// An empty stack stays as it is.
void pop_debug_scope();

} // namespace vko
