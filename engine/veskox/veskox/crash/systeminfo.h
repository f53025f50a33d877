#pragma once

// Small questions about the system the engine runs on.

#include <cstdint>
#include <string>

namespace vko {

// Byte counts of the machine's memory and of this process's address space.
struct MemoryStatus {
    uint64_t total_physical = 0;
    uint64_t used_physical = 0;       // total minus available
    uint64_t available_physical = 0;
    uint64_t total_virtual = 0;       // the process's user address space
    uint64_t used_virtual = 0;        // total minus available
    uint64_t available_virtual = 0;
};

// Clears the record and fills it; figures the system does not give stay 0.
void memory_status(MemoryStatus &out);

// Whether the system has what the engine's Vista-era code paths expect.
// Linux always does; a failed system query answers false and is asked again
// next time.
bool is_vista_or_later();

// Whether this is a 32-bit process on a 64-bit system.
bool is_wow64();

// Every byte through the C library's toupper.
std::string to_upper(const std::string &text);

} // namespace vko
