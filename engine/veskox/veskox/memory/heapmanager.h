#pragma once

// The registry of named heaps ("LuaHeap", "PhysicsHeap", "BinkHeap"). Heaps
// are created during start-up and never destroyed; lookups afterwards only
// read, so there is no lock.

#include "veskox/utility/singleton.h"

#include <cstddef>
#include <map>
#include <string>

namespace vko {

class CriticalSection;
class HeapBase;

class HeapManager : public AutoCreatedSingleton<HeapManager> {
public:
    // A dynamic or static heap of the debug or release policy, registered
    // under the name. Release heaps use the build's backing.
    static HeapBase *create_heap(const std::string &name, bool dynamic, bool debug, size_t size,
                                 size_t default_alignment, CriticalSection *lock);
    static bool heap_exists(const std::string &name);
    static HeapBase *find_heap(const std::string &name);

private:
    friend class AutoCreatedSingleton<HeapManager>;
    HeapManager() = default;

    std::map<std::string, HeapBase *> _heaps;
};

} // namespace vko
