#pragma once

// The file-backed key-value store behind the engine's registry calls.
//
// One text file per store, one value per line:
//     <key path> TAB <value name> TAB <value> LF
// Key paths use '/' between their parts ('\' is taken as '/'); key paths and
// value names match without regard to ASCII case, as registry names do.
// In every field '\' is written "\\", a tab "\t", a line feed "\n", a carriage
// return "\r" and any other control byte "\xHH"; a key path starting with '#'
// starts with "\x23", because lines starting with '#' are comments. Lines that
// do not read this way are skipped, so a damaged file loses only those values.
// Writes go to a temporary file renamed over the store.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vko::platform {

struct RegistryRecord {
    std::string key;
    std::string name;
    std::string value;

    bool operator==(const RegistryRecord &) const = default;
};

// The per-user store (<user config directory>/corvalen/registry; empty when
// there is no home) and the machine-wide one (/etc/corvalen/registry).
std::string user_registry_file();
std::string machine_registry_file();

std::vector<RegistryRecord> parse_registry_text(std::string_view text);
std::string format_registry_text(const std::vector<RegistryRecord> &records);

// One value of the store file; nothing when the file, key or value is missing
// or the file cannot be read.
std::optional<std::string> registry_file_read(const std::string &file, std::string_view key, std::string_view name);

// Stores one value, creating the file and its directory (0700) when needed.
// False when the file exists but cannot be read, or cannot be replaced.
bool registry_file_write(const std::string &file, std::string_view key, std::string_view name,
                         std::string_view value);

} // namespace vko::platform
