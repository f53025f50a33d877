#pragma once

// The engine's error types and its internal check.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "veskox/utility/sourcelocation.h"

namespace vko {

// Every failed internal check and most engine failures. Holds only its
// message; call stacks are gathered by the crash handler, not here.
class ErrorWithCStack : public std::runtime_error {
public:
    explicit ErrorWithCStack(const std::string &message) : std::runtime_error(message) {}
    explicit ErrorWithCStack(const char *message) : std::runtime_error(message) {}
};

// Out of memory: carries the size of the request that failed.
class OOMException : public ErrorWithCStack {
public:
    OOMException(const std::string &message, uint32_t requested)
        : ErrorWithCStack(message), _requested(requested) {}
    uint32_t requested() const { return _requested; }

private:
    uint32_t _requested;
};

// A file the operating system refused. Deliberately not an ErrorWithCStack:
// callers that must not fail catch it on its own.
class DiskError : public std::runtime_error {
public:
    explicit DiskError(const std::string &message) : std::runtime_error(message) {}
};

// "path:line condition message", the layout every check uses.
std::string assertion_message(const char *file, int line, const char *condition, const std::string &message);

[[noreturn]] void raise_assertion(const char *file, int line, const char *condition, const std::string &message);
[[noreturn]] inline void raise_assertion(const SourceLocation &where, const char *condition,
                                        const std::string &message)
{
    raise_assertion(where.file_name(), static_cast<int>(where.line()), condition, message);
}

// Raises "Pure virtual function call"; installed by the thread manager.
[[noreturn]] void pure_virtual_call_handler();

// Makes calls of pure virtual functions anywhere in the process raise
// through pure_virtual_call_handler instead of aborting.
void install_pure_virtual_handler();

} // namespace vko

// The message may be a stream expression ("text " << value); it is only
// built when the check fails. The check names its own place in the source.
#define VKO_ASSERT(cond, message)                                                       \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            ::vko::raise_assertion(::vko::SourceLocation::current(), #cond,              \
                                   (::vko::detail::AssertText() << message).str());     \
        }                                                                               \
    } while (0)

// For checks whose location is part of a message that data or callers
// rely on: the path and a named line constant are given instead.
#define VKO_ASSERT_AT(path, line, cond, message)                                        \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            ::vko::raise_assertion(path, line, #cond,                                   \
                                   (::vko::detail::AssertText() << message).str());     \
        }                                                                               \
    } while (0)

#include <sstream>

namespace vko::detail {
class AssertText {
public:
    template <class T> AssertText &operator<<(const T &value) {
        _s << value;
        return *this;
    }
    std::string str() const { return _s.str(); }

private:
    std::ostringstream _s;
};
} // namespace vko::detail
