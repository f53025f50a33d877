/*
 * Answers scripts' questions about power and wireless signal from the one shared PowerStatus, so
 * it keeps no copy of those values. Source, charge and signal ask for a refresh before reading,
 * while the battery flag is read as it stands.
 */
#include "utility/systeminfo.h"

#include "veskox/utility/bytesize.h"
#include "veskox/crash/crashinfo.h"
#include "veskox/profiling/powerstatus.h"
#include "veskox/crash/systeminfo.h"

namespace vko {

SystemInfo::SystemInfo()
{
    // Taken once, at construction; no other method here updates the entry.
    MemoryStatus memory;
    memory_status(memory);
    CrashInfoTable::set("Memory", format_byte_size(static_cast<int64_t>(memory.total_physical), 1, 1000000000));
}

bool SystemInfo::is_laptop() const { return PowerStatus::instance().has_battery; }

idstring SystemInfo::power_src() const
{
    PowerStatus &status = PowerStatus::instance();
    status.refresh(false);
    return status.power_source;
}

int32_t SystemInfo::battery_life() const
{
    PowerStatus &status = PowerStatus::instance();
    status.refresh(false);
    return status.battery_percent;
}

int32_t SystemInfo::wireless_signalstrength() const
{
    PowerStatus &status = PowerStatus::instance();
    status.refresh(false);
    return status.wireless_quality;
}

// The strings are the names scripts call, as in info:battery_life(), so changing one breaks
// scripts without any compile error.
void ScriptBinding<SystemInfo>::methods(ScriptMethods<SystemInfo> &m)
{
    // is_laptop() -> boolean
    m.method<&SystemInfo::is_laptop>("is_laptop");
    // power_src() -> string
    m.method<&SystemInfo::power_src>("power_src");
    // battery_life() -> number
    m.method<&SystemInfo::battery_life>("battery_life");
    // wireless_signalstrength() -> number
    m.method<&SystemInfo::wireless_signalstrength>("wireless_signalstrength");
}

} // namespace vko
