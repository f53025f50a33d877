#pragma once

// Process-wide switches from "veskox.cfg" in the working directory. The file
// is read on the first request for any key; only the section "all" and the
// section of this platform count. Keys and values are one lower-case word.
// Only a regular text file of at most 1 MB is read; anything else there (a
// FIFO, a device, a binary file) gives one line on standard error and the
// defaults.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vko {

class ConfigFile {
public:
    // The table of one settings text. Reading stops at the first zero byte.
    ConfigFile(std::string_view text, const std::string &platform_section);

    // Looks up a key that is already lower case.
    bool find(const std::string &key, std::string &out) const;
    // The value's whole line instead of its first word (a '#' ends it).
    bool find_text(const std::string &key, std::string &out) const;
    const std::map<std::string, std::string> &entries() const { return _entries; }

    // "ewsext" with the argument "-ewsext", "editor" with "-ews", otherwise
    // "win32". The arguments do not include the program name.
    static std::string platform_section(const std::vector<std::string> &arguments);

    // The getters lower-case the key and read the file on first use.
    static std::string get_string(const std::string &key);
    static bool try_get_string(const std::string &key, std::string &out);
    // For lists, which may have blanks: the value up to the line's end.
    static bool try_get_text(const std::string &key, std::string &out);
    // True for "true", false for "false", the default otherwise.
    static bool get_bool(const std::string &key, bool default_value);
    // The leading number of the value, 0 when it has none; the default when
    // the key is absent.
    static int get_int(const std::string &key, int default_value);

    // Replaces the process table by the one read from the given file; a
    // missing file, or one that is not a settings file, gives an empty table.
    static void load(const std::string &path, const std::vector<std::string> &arguments);
    // Deletes the process table; a later request reads the file again.
    static void destroy();

private:
    std::map<std::string, std::string> _entries;
    std::map<std::string, std::string> _texts;  // the same keys, whole lines
};

} // namespace vko
