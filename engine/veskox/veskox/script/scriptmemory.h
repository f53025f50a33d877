#pragma once

// Script memory: the budget of the main interpreter's heap "LuaHeap", the two
// Lua allocation functions, the heap's out-of-memory recovery and the
// process-wide counts that the collector steps read. Counts and limits are
// 64-bit, so no limit wraps them.

#include <cstddef>
#include <cstdint>

struct lua_State;

namespace vko {

class HeapBase;

class ScriptMemory {
public:
    static constexpr uint64_t CLOSE_TO_LIMIT_MARGIN = 102400;
    static constexpr uint64_t EARLY_COLLECTION_GROWTH = 2097152;

    // The budget in bytes; 0 means no limit (and no script heap).
    static void set_limit(uint64_t bytes);
    static uint64_t limit();
    // The heap "LuaHeap", looked up by name on first use and remembered;
    // null when there is none. Setting one replaces the lookup.
    static void set_heap(HeapBase *heap);
    static HeapBase *heap();

    // Bytes held by every state that uses the script-heap allocator.
    static uint64_t bytes_in_use();

    // Set by the application while a program loads: main-thread growth
    // then asks for early full collections.
    static void set_program_loading(bool loading);
    static bool program_loading();

    // A full collection for the next collector step of any interpreter.
    static void request_full_collection();
    static bool take_full_collection_request();

    // The lua_Alloc functions: kind 0 and kind 1 of the interpreter.
    static void *script_heap_allocate(void *user_data, void *block, size_t old_size, size_t new_size);
    static void *default_heap_allocate(void *user_data, void *block, size_t old_size, size_t new_size);

    // Ties the heap's out-of-memory recovery to the state it collects in;
    // only the state that installed it removes it, giving the heap back the
    // handler it had before.
    static void install_out_of_memory_recovery(lua_State *L);
    static void remove_out_of_memory_recovery(lua_State *L);
    static lua_State *recovery_state();

    // The heap's handler: logs the failure and answers false, so the
    // allocation fails and Lua raises its memory error. A collection cannot
    // run inside an allocation; the boundary runs it (below) once Lua has
    // unwound, then raises OOMException "Out of lua memory".
    static bool recover_from_out_of_memory(HeapBase *heap, size_t requested, lua_State *L);
    // A full collection in a state that allocates from the script heap,
    // logging what it freed.
    static void collect_after_out_of_memory(lua_State *L) noexcept;
};

} // namespace vko
