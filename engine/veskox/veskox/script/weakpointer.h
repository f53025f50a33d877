#pragma once

// Base of every object that scripts or weak references may refer to. Every
// holder (script handle, weak pointer, variant) shares the object's one
// pooled weak block; destroying the object clears the block's object, so
// all holders see it gone without the object knowing them.

#include <atomic>
#include <cstdint>

namespace vko {

class CanHaveWeakPointer;
class DeleteQueue;

// Two words: the number of holders (the free-list link while the block is
// free) and the object, null once it has been destroyed.
struct WeakBlock {
    union {
        int32_t count;
        WeakBlock *next_free;
    };
    // Written under the pool's lock; a handle's check reads it without.
    std::atomic<CanHaveWeakPointer *> object;
};

// The value of "no block" in objects, weak pointers and handles.
inline WeakBlock *const NO_WEAK_BLOCK = reinterpret_cast<WeakBlock *>(~uintptr_t(0));

class CanHaveWeakPointer {
public:
    static constexpr uint32_t TYPE_ID = 0x0024AA91;

    CanHaveWeakPointer() = default;
    // A copy is another object: no block, no key, not garbage.
    CanHaveWeakPointer(const CanHaveWeakPointer &) {}
    CanHaveWeakPointer &operator=(const CanHaveWeakPointer &) { return *this; }
    // Holders that remain see the object gone.
    virtual ~CanHaveWeakPointer();

    // Called when the last holder of the block lets go; may delete the object.
    virtual void on_last_reference() {}
    virtual bool is_kind_of(uint32_t type_id) const { return type_id == TYPE_ID; }
    virtual bool is_a(uint32_t type_id) const { return type_id == TYPE_ID; }
    virtual uint32_t type_id() const { return TYPE_ID; }

    // The object's block with one more holder.
    WeakBlock *acquire_weak();
    // The object's process-wide unique key, given on first request (1, 2, ...).
    uint32_t key();
    // Whether a block exists (tests and diagnostics).
    bool has_weak_block() const { return _weak_block.load(std::memory_order_acquire) != NO_WEAK_BLOCK; }

    // Set once the object has been handed to deferred deletion; from then on
    // scripts treat it as gone. Read from any thread, hence atomic.
    bool garbage() const { return _garbage.load(std::memory_order_acquire); }

private:
    friend class DeleteQueue;
    friend void release_weak_block(WeakBlock *block);
    void mark_garbage() { _garbage.store(true, std::memory_order_release); }

    std::atomic<WeakBlock *> _weak_block{NO_WEAK_BLOCK};
    uint32_t _key = 0;
    std::atomic<bool> _garbage{false};
};

static_assert(sizeof(std::atomic<bool>) == 1, "the garbage flag is one byte");

// Drops one holder of a block (NO_WEAK_BLOCK is ignored). The last holder
// of a live object hands it its on_last_reference.
void release_weak_block(WeakBlock *block);
// Adds one holder to a block that already has holders.
void share_weak_block(WeakBlock *block);
// The block's object as it stands (null once destroyed).
CanHaveWeakPointer *weak_block_object(WeakBlock *block);

namespace weak {
// Pool state for tests: blocks in use, chunks made.
struct PoolStatistics {
    size_t blocks_in_use;
    size_t chunks;
};
PoolStatistics pool_statistics();
// Whether the pointer is one of the pool's blocks: what a script handle
// holds is checked before it is followed.
bool is_block(const WeakBlock *block);
// The block's object when the pointer is one of the pool's blocks; is_block
// tells which. Without the lock once this thread has met the block's chunk.
CanHaveWeakPointer *checked_object(const WeakBlock *block, bool &is_block);
constexpr size_t BLOCKS_PER_CHUNK = 1024;
} // namespace weak

// A pointer that never owns its object and reads null once it is destroyed.
// The garbage flag is not consulted: an object waiting for deferred
// deletion is still there.
template <class T> class WeakPointer {
public:
    WeakPointer() = default;
    explicit WeakPointer(T *object) : _block(acquire(object)) {}
    WeakPointer(const WeakPointer &other) : _block(other._block) { share_weak_block(_block); }
    WeakPointer &operator=(const WeakPointer &other)
    {
        assign(other);
        return *this;
    }
    ~WeakPointer() { release_weak_block(_block); }

    static void release(WeakBlock *block) { release_weak_block(block); }

    void assign(T *object)
    {
        if (get() == object)
            return;
        WeakBlock *fresh = acquire(object);
        release_weak_block(_block);
        _block = fresh;
    }
    void assign(const WeakPointer &other)
    {
        if (&other == this)
            return;
        WeakBlock *previous = _block;
        _block = NO_WEAK_BLOCK;
        share_weak_block(other._block);
        _block = other._block;
        release_weak_block(previous);
    }
    void reset()
    {
        WeakBlock *previous = _block;
        _block = NO_WEAK_BLOCK;
        release_weak_block(previous);
    }

    T *get() const
    {
        if (_block == NO_WEAK_BLOCK)
            return nullptr;
        CanHaveWeakPointer *object = weak_block_object(_block);
        return object == nullptr ? nullptr : static_cast<T *>(object);
    }
    T *operator->() const { return get(); }
    bool expired() const { return get() == nullptr; }
    WeakBlock *block() const { return _block; }

private:
    static WeakBlock *acquire(T *object)
    {
        return object == nullptr ? NO_WEAK_BLOCK : static_cast<CanHaveWeakPointer *>(object)->acquire_weak();
    }

    WeakBlock *_block = NO_WEAK_BLOCK;
};

} // namespace vko
