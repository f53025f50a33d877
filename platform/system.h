#pragma once

// Small queries of the process and its environment, and the system's error
// texts. Everything here answers honestly when the system cannot tell.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vko::platform {

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> environment_variable(const std::string &name);
// Sets it for this process and the children it starts, replacing a value
// already there; false when the system refuses the name.
bool set_environment_variable(const std::string &name, const std::string &value);

// The running executable's absolute path ("/proc/self/exe"); empty when unknown.
std::string executable_path();

// The current working directory; empty when it cannot be read.
std::string current_directory();

// The text with A-Z made a-z; other bytes (UTF-8 included) unchanged, as
// the engine's names are matched without locale.
std::string ascii_lower(std::string_view text);

// The base of per-user settings: $XDG_CONFIG_HOME when it is an absolute
// path, else the home directory + "/.config"; empty when there is no home.
std::string user_config_directory();
// The base of per-user data, the same way: $XDG_DATA_HOME, else the home
// directory + "/.local/share".
std::string user_data_directory();
// Makes the directory and every missing parent, each private to the user
// (0700), as the XDG base directories want. True when it exists afterwards.
bool make_user_directory(const std::string &path);

// The machine's host name read into a buffer of buffer_size bytes;
// nothing when the system refuses or the name does not fit.
std::optional<std::string> host_name(size_t buffer_size);

// The system's text for an error number a call returned.
std::string error_text(int code);

// An errno of our own, above every code of the system: the path names a
// FIFO, a device or a socket where only a regular file will do.
constexpr int ERROR_NOT_REGULAR_FILE = 4096;

// Closes a file descriptor; false when the system refuses.
bool close_descriptor(int fd);

} // namespace vko::platform
