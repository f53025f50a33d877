#pragma once

// String values under registry-style keys, kept in small files: the user's
// own store is read and written, the machine-wide one only read. Key paths
// may use '/' or '\' between their parts.

#include <string>

namespace vko {

enum class RegistryRoot { CURRENT_USER, LOCAL_MACHINE };

inline constexpr RegistryRoot HKEY_CURRENT_USER = RegistryRoot::CURRENT_USER;
inline constexpr RegistryRoot HKEY_LOCAL_MACHINE = RegistryRoot::LOCAL_MACHINE;

// True when the value was stored; the machine-wide root is never written.
bool registry_write_string(RegistryRoot root, const std::string &key_path, const std::string &value_name,
                           const std::string &value);

// The stored text up to its first zero byte, or the default text when the
// key or value is missing or the value does not fit the 2048-byte buffer
// (its terminator included). Sets *found accordingly when given.
std::string registry_read_string(RegistryRoot root, const std::string &key_path, const std::string &value_name,
                                 const std::string &default_text, bool *found = nullptr);

} // namespace vko
