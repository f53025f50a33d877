#pragma once

// Address space and memory status. Reserved space is inaccessible and costs
// no memory until it is committed; decommitted pages go back to the system.
// Nothing here allocates from the heap: the default heap calls it while the
// first allocation of the process is still being served.

#include <cstddef>
#include <cstdint>

namespace vko::platform {

size_t page_size();

// The unit in which address space is handed out; the page size on Linux.
size_t allocation_granularity();

// Inaccessible, uncommitted address space; null on failure.
void *reserve_address_space(size_t size);

// Makes pages of a reservation readable and writable; false on failure.
bool commit_memory(void *address, size_t size);

// Returns the pages to the system and makes them inaccessible again.
bool decommit_memory(void *address, size_t size);

bool release_address_space(void *address, size_t size);

// Byte counts; 0 where the system cannot tell.
struct MemoryStatus {
    uint64_t total_physical = 0;
    uint64_t available_physical = 0;
    uint64_t total_virtual = 0;      // the process's user address space
    uint64_t available_virtual = 0;  // of that, not mapped by the process
    uint64_t process_virtual = 0;    // mapped by the process
    uint64_t process_resident = 0;   // resident in physical memory
};

MemoryStatus memory_status();

// The most address space the process may map (RLIMIT_AS: `ulimit -v`, a
// service manager's limit); 0 when it is unlimited.
uint64_t address_space_limit();
// The MemTotal and MemAvailable of a /proc/meminfo text, in bytes; 0 when absent.
void parse_meminfo(const char *text, uint64_t &total, uint64_t &available);

// Calls the function for each unmapped range of the user address space in
// address order; it returns false to stop. False when the map cannot be read.
using FreeRegionFunction = bool (*)(uintptr_t base, size_t size, void *argument);
bool for_each_free_address_region(FreeRegionFunction function, void *argument);

} // namespace vko::platform
