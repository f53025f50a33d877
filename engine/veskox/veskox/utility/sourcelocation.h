#pragma once

// Where a call was written, for the checks and errors that name their own
// place in the source. It is std::source_location wherever the library
// offers it; clang 14 cannot build libstdc++ 12's (it lacks the builtin
// that one is made of), so there the compiler's older builtins stand in.
// Default arguments are evaluated at the call, so both name the caller.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace vko {
using SourceLocation = std::source_location;
} // namespace vko

#else
#include <cstdint>

namespace vko {

class SourceLocation {
public:
    static constexpr SourceLocation current(const char *file = __builtin_FILE(), uint_least32_t line = __builtin_LINE(),
                                            const char *function = __builtin_FUNCTION()) noexcept
    {
        SourceLocation where;
        where._file = file;
        where._line = line;
        where._function = function;
        return where;
    }

    constexpr const char *file_name() const noexcept { return _file; }
    constexpr uint_least32_t line() const noexcept { return _line; }
    constexpr const char *function_name() const noexcept { return _function; }

private:
    const char *_file = "";
    uint_least32_t _line = 0;
    const char *_function = "";
};

} // namespace vko

#endif
