#include "veskox/crash/crashinfo.h"

#include "veskox/utility/criticalsection.h"

#include <map>
#include <new>

namespace vko {

namespace {

struct Table {
    CriticalSection lock;
    std::map<std::string, std::string> entries;
};

// Built on first use and never destroyed: a crash during static destruction
// still lists the table.
Table &table()
{
    alignas(Table) static unsigned char storage[sizeof(Table)];
    static Table *instance = new (storage) Table();
    return *instance;
}

} // namespace

void CrashInfoTable::set(const std::string &name, const std::string &value)
{
    Table &t = table();
    ScopedCriticalSection guard(t.lock);
    t.entries[name] = value;
}

std::string CrashInfoTable::to_text()
{
    Table &t = table();
    ScopedCriticalSection guard(t.lock);
    std::string text;
    for (const auto &[name, value] : t.entries) {
        text += '\t';
        text += name;
        if (!value.empty()) {
            text += " : ";
            text += value;
        }
        text += '\n';
    }
    return text;
}

} // namespace vko
