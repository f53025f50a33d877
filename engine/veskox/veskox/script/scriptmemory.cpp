/*
 * Serves the memory requests of Lua states and holds those of the script heap to a byte budget.
 * Such a request takes the lock, counts towards the growth of a loading program, is checked
 * against the limit and goes to "LuaHeap" or, without one, to operator new; the bytes in use
 * change after that succeeds. No collection runs inside a request: trouble sets a flag or returns
 * null, and the collection follows once Lua has control again. Default-heap requests have a lock
 * of their own and skip the budget and the count.
 */
#include "veskox/script/scriptmemory.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/utility/bytesize.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/memory/heap.h"
#include "veskox/memory/heapmanager.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace vko {

namespace {

// Held for the whole of each allocator call. The script heap's lock is
// entered again by the thread that holds it when a recovery collection
// frees blocks from inside a reallocation.
CriticalSection &script_heap_lock()
{
    static CriticalSection lock;
    return lock;
}

CriticalSection &default_heap_lock()
{
    static CriticalSection lock;
    return lock;
}

std::atomic<uint64_t> memory_limit{0};
std::atomic<uint64_t> in_use{0};
std::atomic<bool> full_collection_pending{false};
std::atomic<bool> loading_program{false};
uint64_t growth_since_request = 0;  // main thread only
HeapBase *script_heap = nullptr;
// Kept apart from the pointer so that a failed lookup is remembered too: a heap created under that
// name later is not picked up unless set_heap hands it in.
bool script_heap_looked_up = false;
lua_State *recovery_lua_state = nullptr;
OutOfMemoryHandler previous_handler = nullptr;
uintptr_t previous_handler_data = 0;

std::string byte_size_text(uint64_t bytes)
{
    return format_byte_size(static_cast<int64_t>(bytes), 1, 1000000000);
}

HeapBase *lua_heap()
{
    if (!script_heap_looked_up) {
        script_heap = HeapManager::find_heap("LuaHeap");
        script_heap_looked_up = true;
    }
    return script_heap;
}

bool recovery_handler(HeapBase *heap, size_t requested, uintptr_t data)
{
    return ScriptMemory::recover_from_out_of_memory(heap, requested, reinterpret_cast<lua_State *>(data));
}

void count_program_growth(size_t old_size, size_t new_size)
{
    if (!loading_program.load(std::memory_order_relaxed) || new_size <= old_size ||
        !ThreadRegistry::in_thread(MAIN_THREAD))
        return;
    growth_since_request += new_size - old_size;
    LuaInterpreter *main = LuaInterpreter::current();
    // A 16 MB limit gives 16777216 / 100 * 80 - 6291456 = 7130304 bytes. The result is signed
    // because a small limit, or none, makes it negative, which turns early collections off.
    const int64_t threshold = static_cast<int64_t>(memory_limit.load() / 100 * 80) - 6291456;
    if (main != nullptr && threshold > 0 && in_use.load() > static_cast<uint64_t>(threshold) &&
        growth_since_request > ScriptMemory::EARLY_COLLECTION_GROWTH) {
        // This only asks for a collection, since Lua is in the middle of an allocation here.
        // Restarting the growth count spaces the requests more than 2 MB of growth apart.
        lua_gc(main->state(), LUA_GCREQUESTFULL, 0);
        growth_since_request = 0;
    }
}

// False when the request must be refused: the count would pass the limit.
bool within_limit(size_t old_size, size_t new_size)
{
    // Shrinking never fails: Lua treats a failed shrink as a memory error,
    // and the collector shrinks its tables while it runs.
    const uint64_t limit = memory_limit.load(std::memory_order_relaxed);
    if (limit == 0 || new_size <= old_size)
        return true;
    const uint64_t prospective = in_use.load(std::memory_order_relaxed) + new_size - old_size;
    // With a 16 MB limit the warning zone starts above 16777216 - 102400 = 16674816 bytes. A limit
    // below the margin would wrap the unsigned subtraction, so the zone then starts at 0 and any
    // growth counts as close.
    const uint64_t close = limit > ScriptMemory::CLOSE_TO_LIMIT_MARGIN ? limit - ScriptMemory::CLOSE_TO_LIMIT_MARGIN : 0;
    if (prospective <= close)
        return true;
    ERR << "Close to lua memory limit: " << byte_size_text(limit) << " - forcing garbage collection" << std::endl;
    // Set before the final check, so a refused request also leaves a full collection pending.
    full_collection_pending.store(true);
    if (prospective <= limit)
        return true;
    ERR << "Above lua memory limit: " << byte_size_text(limit) << std::endl;
    return false;
}

// A block from the default heap; the old one's content moves over.
void *default_reallocate(void *block, size_t old_size, size_t new_size)
{
    if (new_size == 0) {
        ::operator delete(block);
        return nullptr;
    }
    // Lua expects null on failure, not an exception through its C frames. The old block is still
    // untouched at this point, as Lua goes on using it when a request fails.
    void *moved = ::operator new(new_size, std::nothrow);
    if (moved == nullptr) {
        script::note_out_of_memory("Out of main memory", new_size);
        return nullptr;
    }
    if (block != nullptr) {
        std::memcpy(moved, block, std::min(old_size, new_size));
        ::operator delete(block);
    }
    return moved;
}

} // namespace

void ScriptMemory::set_limit(uint64_t bytes) { memory_limit.store(bytes); }
uint64_t ScriptMemory::limit() { return memory_limit.load(); }

void ScriptMemory::set_heap(HeapBase *heap)
{
    ScopedCriticalSection lock(script_heap_lock());
    // The old heap gets its earlier handler back before the pointer changes, or it would keep
    // calling into a Lua state that no longer belongs to it. The new heap has no recovery until it
    // is installed again.
    if (script_heap != nullptr && recovery_lua_state != nullptr)
        script_heap->set_out_of_memory_handler(previous_handler, previous_handler_data);
    script_heap = heap;
    script_heap_looked_up = true;
    recovery_lua_state = nullptr;
}

HeapBase *ScriptMemory::heap()
{
    ScopedCriticalSection lock(script_heap_lock());
    return lua_heap();
}

uint64_t ScriptMemory::bytes_in_use() { return in_use.load(); }

void ScriptMemory::set_program_loading(bool loading)
{
    loading_program.store(loading);
    // The growth count is a plain variable of the main thread, so this must be called there.
    growth_since_request = 0;
}

bool ScriptMemory::program_loading() { return loading_program.load(); }

void ScriptMemory::request_full_collection() { full_collection_pending.store(true); }
// Reading and clearing in one atomic step keeps two collector steps from taking the same request.
bool ScriptMemory::take_full_collection_request() { return full_collection_pending.exchange(false); }

void *ScriptMemory::script_heap_allocate(void *, void *block, size_t old_size, size_t new_size)
{
    ScopedCriticalSection lock(script_heap_lock());
    count_program_growth(old_size, new_size);
    // Comes before the limit check, so an unchanged size is granted even when the budget is
    // exceeded.
    if (new_size == old_size)
        return block;
    if (!within_limit(old_size, new_size))
        return nullptr;

    void *result = nullptr;
    if (HeapBase *heap = lua_heap()) {
        if (new_size == 0) {
            heap->free(block);
        } else {
            try {
                result = heap->reallocate(block, new_size);
            } catch (...) {
                // A heap's own out-of-memory handler raises; Lua must get
                // a null block instead, or its state is left half changed.
                result = nullptr;
            }
            if (result == nullptr) {
                script::note_out_of_memory("Out of lua memory", new_size, true);
                return nullptr;
            }
        }
    } else {
        result = default_reallocate(block, old_size, new_size);
        // A failed request returns before the count changes. Null for size 0 is a completed free
        // and goes on, so that its bytes are taken off.
        if (result == nullptr && new_size != 0)
            return nullptr;
    }
    // Blocks a recovery collection freed meanwhile were taken off by their
    // own calls.
    in_use.fetch_add(new_size - old_size);
    return result;
}

void *ScriptMemory::default_heap_allocate(void *, void *block, size_t old_size, size_t new_size)
{
    ScopedCriticalSection lock(default_heap_lock());
    if (new_size == old_size)
        return block;
    return default_reallocate(block, old_size, new_size);
}

void ScriptMemory::install_out_of_memory_recovery(lua_State *L)
{
    ScopedCriticalSection lock(script_heap_lock());
    HeapBase *heap = lua_heap();
    if (heap == nullptr)
        return;
    // The earlier handler is saved at the first installation only. A second state installing over
    // the first would otherwise save recovery_handler itself as the one to restore.
    if (recovery_lua_state == nullptr) {
        previous_handler = heap->out_of_memory_handler();
        previous_handler_data = heap->handler_data();
    }
    recovery_lua_state = L;
    heap->set_out_of_memory_handler(&recovery_handler, reinterpret_cast<uintptr_t>(L));
}

void ScriptMemory::remove_out_of_memory_recovery(lua_State *L)
{
    ScopedCriticalSection lock(script_heap_lock());
    // If another state has installed itself since, this call must leave that state's handler in
    // place.
    if (script_heap == nullptr || recovery_lua_state != L)
        return;
    recovery_lua_state = nullptr;
    script_heap->set_out_of_memory_handler(previous_handler, previous_handler_data);
}

lua_State *ScriptMemory::recovery_state()
{
    ScopedCriticalSection lock(script_heap_lock());
    return recovery_lua_state;
}

bool ScriptMemory::recover_from_out_of_memory(HeapBase *heap, size_t requested, lua_State *)
{
    WRN << "[Lua] Lua out of memory, running lua garbage collector. Requested: " << byte_size_text(requested)
        << std::endl;
    WRN << "[Lua] Current memory usage: " << byte_size_text(heap != nullptr ? heap->live_bytes() : in_use.load())
        << std::endl;
    // Not here: inside an allocation Lua holds objects it has not anchored
    // yet and buffers it is reading from, and a collection would free them.
    // The boundary collects once Lua has unwound.
    return false;
}

void ScriptMemory::collect_after_out_of_memory(lua_State *L) noexcept
{
    void *user_data = nullptr;
    // A state on another allocator takes nothing from the script heap, so collecting there would
    // not relieve it.
    if (lua_getallocf(L, &user_data) != &ScriptMemory::script_heap_allocate)
        return;
    try {
        int freed = 0;
        // Finalizers can raise errors during a collection. The protected call turns them into an
        // exception that is logged below, because nothing may leave this noexcept function. Lua
        // reports its count in kilobytes, hence the unit in the log line.
        script::protected_call(L, [&](lua_State *state) {
            const int before = lua_gc(state, LUA_GCCOUNT, 0);
            lua_gc(state, LUA_GCCOLLECT, 0);
            freed = before - lua_gc(state, LUA_GCCOUNT, 0);
        });
        INF << "[Lua] Freed memory (kb): " << freed << std::endl;
    } catch (const std::exception &e) {
        ERR << "[Lua] Collection after running out of memory failed: " << e.what() << std::endl;
    }
}

} // namespace vko
