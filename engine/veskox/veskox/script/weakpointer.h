#pragma once

// Base of every object that scripts or weak references may refer to. For now
// it carries the garbage flag and the type queries; the weak blocks join it
// with the script host.

#include <atomic>
#include <cstdint>

namespace vko {

class DeleteQueue;

class CanHaveWeakPointer {
public:
    static constexpr uint32_t TYPE_ID = 0x0024AA91;

    CanHaveWeakPointer() = default;
    // A copy is another object: it is not garbage because the original is.
    CanHaveWeakPointer(const CanHaveWeakPointer &) {}
    CanHaveWeakPointer &operator=(const CanHaveWeakPointer &) { return *this; }
    virtual ~CanHaveWeakPointer() = default;

    // Called when the last script reference to the object goes away.
    virtual void on_last_reference() {}
    virtual bool is_kind_of(uint32_t type_id) const { return type_id == TYPE_ID; }
    virtual bool is_a(uint32_t type_id) const { return type_id == TYPE_ID; }
    virtual uint32_t type_id() const { return TYPE_ID; }

    // Set once the object has been handed to deferred deletion; from then on
    // scripts treat it as gone. Read from any thread, hence atomic.
    bool garbage() const { return _garbage.load(std::memory_order_acquire); }

private:
    friend class DeleteQueue;
    void mark_garbage() { _garbage.store(true, std::memory_order_release); }

    std::atomic<bool> _garbage{false};
};

static_assert(sizeof(std::atomic<bool>) == 1, "the garbage flag is one byte");

} // namespace vko
