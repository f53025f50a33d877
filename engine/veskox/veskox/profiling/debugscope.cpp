#include "veskox/profiling/debugscope.h"

namespace vko {

namespace {
std::vector<std::string> &stack()
{
    static std::vector<std::string> names;
    return names;
}
} // namespace

const std::vector<std::string> &debug_scope_stack()
{
    return stack();
}

void push_debug_scope(const std::string &name)
{
    stack().push_back(name);
}

void pop_debug_scope()
{
    if (!stack().empty()) // a script's unmatched pop changes nothing
        stack().pop_back();
}

} // namespace vko
