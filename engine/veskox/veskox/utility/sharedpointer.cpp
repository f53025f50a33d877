#include "veskox/utility/sharedpointer.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/error.h"

#include <limits>
#include <vector>

namespace vko {

namespace {

// A free slot holds the index of the next free one; a free index equal to the
// number of slots means none is free. Created on first use and never
// destroyed, so handles in static objects may be released at exit.
struct SharedCountPool {
    CriticalSection lock;
    std::vector<int32_t> slots;
    int32_t free_slot = 0;
};

SharedCountPool &pool()
{
    static SharedCountPool *p = new SharedCountPool;
    return *p;
}

int32_t &live_slot(SharedCountPool &p, int32_t slot)
{
    VKO_ASSERT(slot >= 0 && static_cast<size_t>(slot) < p.slots.size(), "no shared count " << slot);
    return p.slots[static_cast<size_t>(slot)];
}

} // namespace

int32_t shared_count_create()
{
    SharedCountPool &p = pool();
    ScopedCriticalSection lock(p.lock);
    const int32_t slot = p.free_slot;
    if (static_cast<size_t>(slot) == p.slots.size()) {
        VKO_ASSERT(p.slots.size() < static_cast<size_t>(std::numeric_limits<int32_t>::max()),
                   "shared count pool exhausted");
        p.slots.push_back(1);
        p.free_slot = static_cast<int32_t>(p.slots.size());
    } else {
        p.free_slot = p.slots[static_cast<size_t>(slot)];
        p.slots[static_cast<size_t>(slot)] = 1;
    }
    return slot;
}

int32_t shared_count_add(int32_t slot)
{
    SharedCountPool &p = pool();
    ScopedCriticalSection lock(p.lock);
    return ++live_slot(p, slot);
}

int32_t shared_count_release(int32_t slot)
{
    SharedCountPool &p = pool();
    ScopedCriticalSection lock(p.lock);
    int32_t &count = live_slot(p, slot);
    if (count != 1)
        return --count;
    count = p.free_slot;
    p.free_slot = slot;
    return 0;
}

} // namespace vko
