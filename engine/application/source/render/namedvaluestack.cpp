#include "render/namedvaluestack.h"

#include "veskox/utility/error.h"

namespace vko {

void NamedValueStack::push(idstring name)
{
    auto found = _values.find(name);
    _current = found != _values.end() ? found->second : 0;
    if (_target)
        _target(_current);
    _stack.push_back(_current);
}

void NamedValueStack::pop_environment()
{
    // Refused before the drop, so that the stack stays as its owner left it.
    VKO_ASSERT(_stack.size() > 1, "[NamedValueStack] Popped the last environment");
    _stack.pop_back();
    _current = _stack.back();
    if (_target)
        _target(_current);
}

} // namespace vko
