#include "veskox/utility/error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace vko {

std::string assertion_message(const char *file, int line, const char *condition, const std::string &message)
{
    std::ostringstream s;
    s << file << ':' << line << ' ' << condition << ' ' << message;
    return s.str();
}

void raise_assertion(const char *file, int line, const char *condition, const std::string &message)
{
    throw ErrorWithCStack(assertion_message(file, line, condition, message));
}

void raise_argument_error(const char *file, int line, const char *condition, const std::string &message)
{
    throw ArgumentError(assertion_message(file, line, condition, message));
}

void raise_data_error(const char *file, int line, const char *condition, const std::string &message)
{
    throw DataError(assertion_message(file, line, condition, message));
}

DataError data_error_of(const std::string &file, const std::string &what)
{
    if (file.empty() || std::string_view(what).find(file) != std::string_view::npos)
        return DataError(what);
    return DataError(file + ": " + what);
}

void pure_virtual_call_handler()
{
    throw ErrorWithCStack("Pure virtual function call");
}

namespace {
std::atomic<bool> pure_virtual_handler_installed{false};
}

void install_pure_virtual_handler()
{
    pure_virtual_handler_installed.store(true, std::memory_order_release);
}

} // namespace vko

// The C++ run time calls this for a call of a pure virtual function. Linux has
// no handler to install, so the engine provides the entry point itself and
// routes it once the thread manager has asked for that.
extern "C" void __cxa_pure_virtual()
{
    if (vko::pure_virtual_handler_installed.load(std::memory_order_acquire))
        vko::pure_virtual_call_handler();
    std::fputs("pure virtual method called\n", stderr);
    std::abort();
}
