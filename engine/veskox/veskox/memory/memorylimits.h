#pragma once

// The memory limits from the settings file, in megabytes. They are read
// once, before the application creates its named heaps; from then on
// dynamic heaps enforce their maximum sizes.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vko {

class CriticalSection;
class HeapBase;

class MemoryLimits {
public:
    static inline int32_t pretend = 0;        // "memory_pretend": physical memory by default
    static inline int32_t lua = 0;            // "memory_lua_limit"
    static inline int32_t physics = 0;        // "memory_physics_limit"
    static inline int32_t sound_cache = 10;   // "memory_sound_cache_limit"
    static inline int32_t bink = 0;           // "memory_bink_limit"
    static inline int32_t soft_system = 256;  // "memory_soft_system_limit"
    static inline int32_t hard_system = 512;  // "memory_hard_system_limit"
    static inline std::atomic<bool> limits_read{false};

    static void read();
};

// The named heap a limit asks for: none for 0, a dynamic heap of at most n MB
// for -n, a static heap of n MB for n; always the release policy. Null when
// the limit is 0.
HeapBase *create_limited_heap(const char *name, int32_t limit_megabytes, size_t default_alignment,
                              CriticalSection *lock);

} // namespace vko
