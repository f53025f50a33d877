/*
 * Builds one of four heap types from the dynamic and debug flags and keeps it in the singleton's
 * map, where find_heap and heap_exists look it up by exact name. create_heap checks the name,
 * constructs, and only then registers, so a constructor that throws leaves the map as it was.
 */
#include "veskox/memory/heapmanager.h"

#include "veskox/memory/dynamicheap.h"
#include "veskox/utility/error.h"
#include "veskox/memory/staticheap.h"

namespace vko {

namespace {

// The source and lines the checks report: error reports and logs have
// always shown these, whatever this file's own lines are.
constexpr char SOURCE[] = "engine/veskox/veskox/utility/heap_manager";
constexpr int MANAGED_LINE = 21;

} // namespace

HeapBase *HeapManager::create_heap(const std::string &name, bool dynamic, bool debug, size_t size,
                                   size_t default_alignment, CriticalSection *lock)
{
    VKO_ASSERT_AT(SOURCE, MANAGED_LINE, !heap_exists(name), "heap already managed");
    HeapBase *heap;
    if (dynamic && debug)
        heap = new DynamicHeap<1>(name.c_str(), size, default_alignment, lock);
    else if (dynamic)
        heap = new DynamicHeap<0>(name.c_str(), size, default_alignment, lock, BUILD_HEAP_BACKING);
    else if (debug)
        heap = new StaticHeap<1>(name.c_str(), size, default_alignment, lock);
    else
        heap = new StaticHeap<0>(name.c_str(), size, default_alignment, lock, BUILD_HEAP_BACKING);
    instance()->_heaps[name] = heap;
    return heap;
}

bool HeapManager::heap_exists(const std::string &name)
{
    return find_heap(name) != nullptr;
}

HeapBase *HeapManager::find_heap(const std::string &name)
{
    // Looks up with find because operator[] would add a null entry for an unknown name and turn a
    // read into a write.
    const std::map<std::string, HeapBase *> &heaps = instance()->_heaps;
    auto it = heaps.find(name);
    return it == heaps.end() ? nullptr : it->second;
}

} // namespace vko
