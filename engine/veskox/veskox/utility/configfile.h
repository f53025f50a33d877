#pragma once

// Process-wide switches from "veskox.cfg" in the working directory.
// (Placeholder: answers the defaults until the reader lands.)

#include <string>

namespace vko {

class ConfigFile {
public:
    static std::string get_string(const std::string &key);
    static bool try_get_string(const std::string &key, std::string &out);
    static bool get_bool(const std::string &key, bool default_value);
    static int get_int(const std::string &key, int default_value);
};

} // namespace vko
