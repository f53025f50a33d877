#include "veskox/script/garbagecollector.h"

#include "veskox/utility/error.h"
#include "veskox/threads/threadregistry.h"

namespace vko {

void DeleteQueue::push_entry(Entry entry, CanHaveWeakPointer *weak)
{
    if (weak) {
        // Also checked in immediate mode: a second hand-over there would
        // delete an object that is still queued.
        VKO_ASSERT(!weak->garbage(), "");
        weak->mark_garbage();
    }
    if (immediate()) {
        entry.destroy(entry.object);
        return;
    }
    ScopedCriticalSection lock(_lock);
    _entries.push_back(entry);
}

void DeleteQueue::delete_all()
{
    // Other threads may push while the owner drains: take the queue out under
    // the lock and delete outside it. Destructors that queue more objects
    // are served by the next round.
    for (;;) {
        std::vector<Entry> batch;
        {
            ScopedCriticalSection lock(_lock);
            batch.swap(_entries);
        }
        if (batch.empty())
            return;
        for (const Entry &entry : batch)
            entry.destroy(entry.object);
    }
}

size_t DeleteQueue::size() const
{
    ScopedCriticalSection lock(_lock);
    return _entries.size();
}

GarbageCollector &GarbageCollector::instance()
{
    static GarbageCollector *collector = new GarbageCollector;
    return *collector;
}

DeleteQueue &GarbageCollector::thread_queue()
{
    return ThreadRegistry::in_thread(LOADING_THREAD) ? _loading_queue : _main_queue;
}

} // namespace vko
