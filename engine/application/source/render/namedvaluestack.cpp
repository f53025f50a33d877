#include "render/namedvaluestack.h"

namespace vko {

void NamedValueStack::push(idstring name)
{
    auto found = _values.find(name);
    _current = found != _values.end() ? found->second : 0;
    if (_target)
        _target(_current);
    _stack.push_back(_current);
}

} // namespace vko
