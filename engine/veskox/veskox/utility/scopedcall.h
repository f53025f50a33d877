#pragma once

// Calls a function with an argument when the scope ends, whichever way it
// ends.

namespace vko {

template <class Function, class Argument> class ScopedCall {
public:
    ScopedCall(Function function, Argument argument) : _function(function), _argument(argument) {}
    ~ScopedCall() { _function(_argument); }
    ScopedCall(const ScopedCall &) = delete;
    ScopedCall &operator=(const ScopedCall &) = delete;

private:
    Function _function;
    Argument _argument;
};

} // namespace vko
