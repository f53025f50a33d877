/*
 * Copies the memory settings into static fields, with a default for each, and turns a signed limit
 * in megabytes into a registered release heap. The limits have to be read before they are passed
 * to create_limited_heap, as a field still at 0 yields no heap.
 */
#include "veskox/memory/memorylimits.h"

#include "veskox/utility/configfile.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/memory/heapmanager.h"
#include "platform/virtualmemory.h"

namespace vko {

void MemoryLimits::read()
{
    int32_t physical = static_cast<int32_t>(platform::memory_status().total_physical >> 20);
    pretend = ConfigFile::get_int("memory_pretend", physical);
    if (pretend == 0)
        pretend = physical;
    lua = ConfigFile::get_int("memory_lua_limit", 0);
    physics = ConfigFile::get_int("memory_physics_limit", 0);
    sound_cache = ConfigFile::get_int("memory_sound_cache_limit", 10);
    bink = ConfigFile::get_int("memory_bink_limit", 0);
    soft_system = ConfigFile::get_int("memory_soft_system_limit", 256);
    hard_system = ConfigFile::get_int("memory_hard_system_limit", 512);
    // Release order lets a thread that sees the flag through an acquire load also see the limits
    // stored above.
    limits_read.store(true, std::memory_order_release);
    // The default heap was sized before anything could be logged.
    report_default_heap_reservation();
}

HeapBase *create_limited_heap(const char *name, int32_t limit_megabytes, size_t default_alignment,
                              CriticalSection *lock)
{
    if (limit_megabytes == 0)
        return nullptr;
    bool dynamic = limit_megabytes < 0;
    // Widening before the negation keeps the lowest int32_t from overflowing; -64 becomes 64.
    size_t megabytes = dynamic ? 0 - static_cast<size_t>(static_cast<int64_t>(limit_megabytes))
                               : static_cast<size_t>(limit_megabytes);
    return HeapManager::create_heap(name, dynamic, false, megabytes << 20, default_alignment, lock);
}

} // namespace vko
