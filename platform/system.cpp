#include "platform/system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vko::platform {

std::optional<std::string> environment_variable(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool set_environment_variable(const std::string &name, const std::string &value)
{
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string executable_path()
{
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        // The link text may have been cut; try again with room to spare.
        buffer.resize(buffer.size() * 2);
    }
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> host_name(size_t buffer_size)
{
    std::vector<char> buffer(buffer_size + 1, '\0'); // the terminator even when the name was cut
    if (buffer_size == 0 || ::gethostname(buffer.data(), buffer_size) != 0)
        return std::nullopt;
    return std::string(buffer.data());
}

std::string current_directory()
{
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return std::string(buffer.data());
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// An XDG base: the variable when it holds an absolute path (the XDG rules
// ignore a relative one), else the home directory followed by the fallback.
std::string xdg_base(const char *variable, const char *home_fallback)
{
    std::optional<std::string> xdg = environment_variable(variable);
    if (xdg && !xdg->empty() && (*xdg)[0] == '/')
        return *xdg;
    std::optional<std::string> home = environment_variable("HOME");
    if (home && !home->empty())
        return *home + home_fallback;
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + home_fallback;
    return {};
}

} // namespace

std::string user_config_directory()
{
    return xdg_base("XDG_CONFIG_HOME", "/.config");
}

std::string user_data_directory()
{
    return xdg_base("XDG_DATA_HOME", "/.local/share");
}

bool make_user_directory(const std::string &path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (end == std::string::npos)
            break;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string error_text(int code)
{
    if (code == ERROR_NOT_REGULAR_FILE)
        return "Not a regular file";
    char buffer[256];
    // GNU strerror_r: answers a pointer that may or may not be the buffer.
    const char *text = ::strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

bool close_descriptor(int fd)
{
    // A close interrupted by a signal has still released the descriptor on Linux.
    return ::close(fd) == 0 || errno == EINTR;
}

} // namespace vko::platform
