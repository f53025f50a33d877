#pragma once

// The system-information service scripts ask about the machine: whether it
// runs on a battery, its charge and its wireless signal.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

class SystemInfo;
VKO_SCRIPT_CLASS(SystemInfo, "SystemInfo", NoScriptBase);

class SystemInfo : public ScriptReferenceBase, public ScriptReference<SystemInfo> {
public:
    static constexpr uint32_t TYPE_ID = 0x747DBFF7;
    VKO_SCRIPT_OBJECT(SystemInfo, push_cached_handle)

    // Records the machine's total physical memory for crash texts.
    SystemInfo();

    // Without a refresh.
    bool is_laptop() const;
    // Each refreshes the power status unless it was sampled lately.
    idstring power_src() const;
    int32_t battery_life() const;
    int32_t wireless_signalstrength() const;
};

} // namespace vko
