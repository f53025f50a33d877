#pragma once

// Named facts about the machine and the run that every crash text lists
// ("CPU", "Memory", "OS", ...). Set whenever something worth reporting changes.

#include <string>

namespace vko {

class CrashInfoTable {
public:
    // Adds the entry or replaces its value.
    static void set(const std::string &name, const std::string &value);
    // The entries in byte-wise name order, one per line: a tab, the name,
    // " : " and the value; a tab and the name alone when the value is empty.
    static std::string to_text();
};

} // namespace vko
