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

// A function refusing a value its caller passed (a count, a kind, a range),
// raised before anything was changed. A script that passed it through a
// bound method gets a script error it can catch; engine code, an engine error.
class ArgumentError : public ErrorWithCStack {
public:
    explicit ArgumentError(const std::string &message) : ErrorWithCStack(message) {}
};

// A file or packet that fails the checks of its reader: outside input, not
// the engine's own state. Read on a script's behalf, it reaches the script
// as an error of that call, which the script can catch; anywhere else it is
// an engine error like any other.
class DataError : public ErrorWithCStack {
public:
    explicit DataError(const std::string &message) : ErrorWithCStack(message) {}
};

// The base of the script host's errors: a script that failed while a reader
// called it keeps its kind through the reader.
class ScriptFailure : public ErrorWithCStack {
public:
    explicit ScriptFailure(const std::string &message) : ErrorWithCStack(message) {}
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

[[noreturn]] void raise_argument_error(const char *file, int line, const char *condition, const std::string &message);
[[noreturn]] inline void raise_argument_error(const SourceLocation &where, const char *condition,
                                             const std::string &message)
{
    raise_argument_error(where.file_name(), static_cast<int>(where.line()), condition, message);
}

[[noreturn]] void raise_data_error(const char *file, int line, const char *condition, const std::string &message);
[[noreturn]] inline void raise_data_error(const SourceLocation &where, const char *condition,
                                         const std::string &message)
{
    raise_data_error(where.file_name(), static_cast<int>(where.line()), condition, message);
}

// The DataError of a reader's failure over one file: the text names the file
// unless it already does.
DataError data_error_of(const std::string &file, const std::string &what);

// Runs a reader over one file. Whatever its checks raise (an engine error, an
// archive that ends early) leaves as a DataError naming the file; running out
// of memory and script errors leave as they came.
template <class Body> decltype(auto) read_data_file(const std::string &file, Body &&body);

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

// A check of what the caller passed: the same text, raised as ArgumentError.
#define VKO_CHECK_ARGUMENT(cond, message)                                               \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            ::vko::raise_argument_error(::vko::SourceLocation::current(), #cond,        \
                                        (::vko::detail::AssertText() << message).str()); \
        }                                                                               \
    } while (0)

#define VKO_CHECK_ARGUMENT_AT(path, line, cond, message)                                \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            ::vko::raise_argument_error(path, line, #cond,                              \
                                        (::vko::detail::AssertText() << message).str()); \
        }                                                                               \
    } while (0)

// A check of data read from a file or a packet: the same text, raised as
// DataError.
#define VKO_CHECK_DATA(cond, message)                                                   \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            ::vko::raise_data_error(::vko::SourceLocation::current(), #cond,            \
                                    (::vko::detail::AssertText() << message).str());    \
        }                                                                               \
    } while (0)

#define VKO_CHECK_DATA_AT(path, line, cond, message)                                    \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            ::vko::raise_data_error(path, line, #cond,                                  \
                                    (::vko::detail::AssertText() << message).str());    \
        }                                                                               \
    } while (0)

#include <sstream>

namespace vko {

template <class Body> decltype(auto) read_data_file(const std::string &file, Body &&body)
{
    try {
        return body();
    } catch (const DataError &error) {
        throw data_error_of(file, error.what());
    } catch (const OOMException &) {
        throw;
    } catch (const ArgumentError &) {
        throw;  // the caller's own value, not the file's
    } catch (const ScriptFailure &) {
        throw;
    } catch (const ErrorWithCStack &error) {
        throw data_error_of(file, error.what());
    } catch (const std::range_error &error) {  // the bytes ended early
        throw data_error_of(file, error.what());
    }
}

} // namespace vko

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
