#pragma once

// Deferred deletion: objects that another thread or the current frame may
// still use are queued and deleted later by the thread that owns the queue.

#include "veskox/script/weakpointer.h"
#include "veskox/utility/criticalsection.h"

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace vko {

class DeleteQueue {
public:
    DeleteQueue() = default;
    DeleteQueue(const DeleteQueue &) = delete;
    DeleteQueue &operator=(const DeleteQueue &) = delete;

    // Queues the object (null is ignored), or deletes it at once in immediate
    // mode. An object scripts can see is marked as garbage first; handing
    // one over twice is a failed check. Any thread may push.
    template <class T> void push(T *object)
    {
        static_assert(std::has_virtual_destructor_v<T>, "queued objects are deleted through their base");
        if (!object)
            return;
        push_entry(Entry{static_cast<void *>(object), &destroy<T>}, dynamic_cast<CanHaveWeakPointer *>(object));
    }

    // Deletes the queued objects in queue order until the queue is empty,
    // including objects that their predecessors' destructors queue.
    void delete_all();

    void set_immediate(bool immediate) { _immediate.store(immediate, std::memory_order_release); }
    bool immediate() const { return _immediate.load(std::memory_order_acquire); }
    size_t size() const;

private:
    struct Entry {
        void *object;
        void (*destroy)(void *object);
    };

    template <class T> static void destroy(void *object) { delete static_cast<T *>(object); }
    void push_entry(Entry entry, CanHaveWeakPointer *weak);

    mutable CriticalSection _lock;
    std::vector<Entry> _entries;
    std::atomic<bool> _immediate{false};
};

class GarbageCollector {
public:
    // Created on first use and never destroyed.
    static GarbageCollector &instance();

    // Hands the object to the calling thread's queue.
    template <class T> static void collect(T *object) { instance().thread_queue().push(object); }

    // The queue of every thread but the loading thread.
    DeleteQueue &main_queue() { return _main_queue; }
    DeleteQueue &loading_queue() { return _loading_queue; }
    // The loading thread's queue on the loading thread, the main queue elsewhere.
    DeleteQueue &thread_queue();

private:
    GarbageCollector() = default;

    DeleteQueue _main_queue;
    DeleteQueue _loading_queue;
};

} // namespace vko
