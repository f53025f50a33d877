#include "veskox/script/weakpointer.h"

#include "veskox/utility/criticalsection.h"

#include <algorithm>
#include <vector>

namespace vko {

namespace {

struct Chunk {
    WeakBlock *begin;
    WeakBlock *cursor;
    WeakBlock *end;
};

// Blocks are handed out from chunks of 1024 and recycled through a free
// list; pushing an object to scripts never touches the heap otherwise.
struct WeakBlockPool {
    WeakBlock *free_list = nullptr;
    std::vector<Chunk> chunks;
    // Chunk arrays by address, to tell a block from any other pointer.
    std::vector<const WeakBlock *> chunks_by_address;
    size_t in_use = 0;

    WeakBlockPool() { add_chunk(); }

    void add_chunk()
    {
        WeakBlock *blocks = new WeakBlock[weak::BLOCKS_PER_CHUNK];
        chunks.push_back({blocks, blocks, blocks + weak::BLOCKS_PER_CHUNK});
        chunks_by_address.insert(std::upper_bound(chunks_by_address.begin(), chunks_by_address.end(), blocks),
                                 blocks);
    }

    bool contains(const WeakBlock *block) const
    {
        auto after = std::upper_bound(chunks_by_address.begin(), chunks_by_address.end(), block,
                                      [](const WeakBlock *p, const WeakBlock *begin) { return std::less<>()(p, begin); });
        if (after == chunks_by_address.begin())
            return false;
        const WeakBlock *begin = *(after - 1);
        const uintptr_t offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(begin);
        return offset < weak::BLOCKS_PER_CHUNK * sizeof(WeakBlock) && offset % sizeof(WeakBlock) == 0;
    }

    WeakBlock *take()
    {
        WeakBlock *block = free_list;
        if (block != nullptr) {
            free_list = block->next_free;
        } else {
            if (chunks.back().cursor == chunks.back().end)
                add_chunk();
            block = chunks.back().cursor++;
        }
        ++in_use;
        return block;
    }

    void give_back(WeakBlock *block)
    {
        // A free block never points at an object.
        block->object = nullptr;
        block->next_free = free_list;
        free_list = block;
        --in_use;
    }
};

// The lock and the pool are made on first use and live until the process
// ends: objects destroyed by late static destructors still release their
// blocks safely.
CriticalSection &weak_lock()
{
    static CriticalSection *lock = new CriticalSection();
    return *lock;
}

WeakBlockPool &pool()
{
    static WeakBlockPool *instance = new WeakBlockPool();
    return *instance;
}

uint32_t key_counter = 1;

// Made before main runs, as the pool must exist before any script class.
[[maybe_unused]] const bool pool_ready = (weak_lock(), pool(), true);

} // namespace

CanHaveWeakPointer::~CanHaveWeakPointer()
{
    if (_weak_block.load(std::memory_order_acquire) == NO_WEAK_BLOCK)
        return;
    ScopedCriticalSection lock(weak_lock());
    // Read again under the lock: a last release may have just freed it.
    WeakBlock *block = _weak_block.load(std::memory_order_relaxed);
    if (block != NO_WEAK_BLOCK)
        block->object = nullptr;
}

WeakBlock *CanHaveWeakPointer::acquire_weak()
{
    ScopedCriticalSection lock(weak_lock());
    WeakBlock *block = _weak_block.load(std::memory_order_relaxed);
    if (block == NO_WEAK_BLOCK) {
        block = pool().take();
        block->count = 0;
        block->object = this;
        _weak_block.store(block, std::memory_order_release);
    }
    ++block->count;
    return block;
}

uint32_t CanHaveWeakPointer::key()
{
    ScopedCriticalSection lock(weak_lock());
    if (_key == 0)
        _key = key_counter++;
    return _key;
}

void release_weak_block(WeakBlock *block)
{
    if (block == NO_WEAK_BLOCK || block == nullptr)
        return;
    CanHaveWeakPointer *object = nullptr;
    bool freed = false;
    {
        ScopedCriticalSection lock(weak_lock());
        --block->count;
        object = block->object;
        if (block->count <= 0) {
            freed = true;
            if (object != nullptr)
                object->_weak_block.store(NO_WEAK_BLOCK, std::memory_order_release);
            pool().give_back(block);
        }
    }
    // Last: the object may delete itself.
    if (freed && object != nullptr)
        object->on_last_reference();
}

void share_weak_block(WeakBlock *block)
{
    if (block == NO_WEAK_BLOCK || block == nullptr)
        return;
    ScopedCriticalSection lock(weak_lock());
    ++block->count;
}

CanHaveWeakPointer *weak_block_object(WeakBlock *block)
{
    if (block == NO_WEAK_BLOCK || block == nullptr)
        return nullptr;
    ScopedCriticalSection lock(weak_lock());
    return block->object;
}

namespace weak {

CanHaveWeakPointer *checked_object(const WeakBlock *block, bool &is_block)
{
    ScopedCriticalSection lock(weak_lock());
    is_block = pool().contains(block);
    return is_block ? block->object : nullptr;
}

bool is_block(const WeakBlock *block)
{
    ScopedCriticalSection lock(weak_lock());
    return pool().contains(block);
}

PoolStatistics pool_statistics()
{
    ScopedCriticalSection lock(weak_lock());
    return {pool().in_use, pool().chunks.size()};
}

} // namespace weak

} // namespace vko
