#pragma once

// Intrusive reference counting. A new object starts with one reference that
// the deferred-release list gives back at its next flush: an object nobody
// retained in the meantime goes away with the frame that made it.

#include <atomic>
#include <cstdint>

namespace vko {

class ReferenceCounted;
ReferenceCounted *autoptr_retain(ReferenceCounted *object);
ReferenceCounted *autoptr_release(ReferenceCounted *object);

class ReferenceCounted {
public:
    ReferenceCounted();
    // A copy is a new object with a count of its own.
    ReferenceCounted(const ReferenceCounted &);
    ReferenceCounted &operator=(const ReferenceCounted &) { return *this; }
    virtual ~ReferenceCounted() = default;

    int32_t reference_count() const { return _count.load(std::memory_order_acquire); }

private:
    friend ReferenceCounted *autoptr_retain(ReferenceCounted *object);
    friend ReferenceCounted *autoptr_release(ReferenceCounted *object);

    // Atomic: objects are retained and released on worker threads too.
    std::atomic<int32_t> _count{1};
};

// Queues one release of the object for the next flush. Safe from any thread.
ReferenceCounted *defer_release(ReferenceCounted *object);

class DeferredRelease {
public:
    // Releases every queued object once, in queue order. Releases queued
    // while the flush runs wait for the next one.
    static void flush();
};

} // namespace vko
