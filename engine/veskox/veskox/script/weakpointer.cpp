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

bool in_chunk(const WeakBlock *begin, const WeakBlock *block)
{
    const uintptr_t offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(begin);
    return begin != nullptr && offset < weak::BLOCKS_PER_CHUNK * sizeof(WeakBlock) && offset % sizeof(WeakBlock) == 0;
}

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

    // The chunk the pointer is a block of, or null.
    const WeakBlock *chunk_of(const WeakBlock *block) const
    {
        auto after = std::upper_bound(chunks_by_address.begin(), chunks_by_address.end(), block,
                                      [](const WeakBlock *p, const WeakBlock *begin) { return std::less<>()(p, begin); });
        if (after == chunks_by_address.begin())
            return nullptr;
        return in_chunk(*(after - 1), block) ? *(after - 1) : nullptr;
    }
    bool contains(const WeakBlock *block) const { return chunk_of(block) != nullptr; }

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
        block->object.store(nullptr, std::memory_order_release);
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

// Chunks are never freed, so a chunk this thread found a block in holds
// blocks for good: the last few answer a handle's check without the lock,
// which every method call of a script makes for its self.
constexpr unsigned CHUNKS_REMEMBERED = 8;
thread_local const WeakBlock *t_chunks[CHUNKS_REMEMBERED];
thread_local unsigned t_next_chunk;

bool known_block(const WeakBlock *block)
{
    for (const WeakBlock *begin : t_chunks)
        if (in_chunk(begin, block))
            return true;
    ScopedCriticalSection lock(weak_lock());
    const WeakBlock *begin = pool().chunk_of(block);
    if (begin == nullptr)
        return false;
    t_chunks[t_next_chunk++ % CHUNKS_REMEMBERED] = begin;
    return true;
}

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
        block->object.store(nullptr, std::memory_order_release);
}

WeakBlock *CanHaveWeakPointer::acquire_weak()
{
    ScopedCriticalSection lock(weak_lock());
    WeakBlock *block = _weak_block.load(std::memory_order_relaxed);
    if (block == NO_WEAK_BLOCK) {
        block = pool().take();
        block->count = 0;
        block->object.store(this, std::memory_order_release);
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
        object = block->object.load(std::memory_order_relaxed);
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
    // No lock: the caller's count keeps the block from the free list, and
    // its object only turns null, under the lock, when the object dies.
    return block->object.load(std::memory_order_acquire);
}

namespace weak {

CanHaveWeakPointer *checked_object(const WeakBlock *block, bool &is_block)
{
    is_block = known_block(block);
    return is_block ? block->object.load(std::memory_order_acquire) : nullptr;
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
