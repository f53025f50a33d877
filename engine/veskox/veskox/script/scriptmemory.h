#pragma once

// Script memory: the budget of the main interpreter's heap "LuaHeap", the two
// Lua allocation functions, the heap's out-of-memory recovery and the
// process-wide counts that the collector steps read. Counts and limits are
// 64-bit, so no limit wraps them.

#include <cstddef>
#include <cstdint>

struct lua_State;

namespace vko {

// What the script allocator needs of the heap it takes blocks from. When an
// allocation fails, the heap calls its out-of-memory handler and, when that
// answers true, tries once more; otherwise it answers null (or the handler
// raises).
class ScriptHeap {
public:
    using OutOfMemoryHandler = bool (*)(ScriptHeap *heap, size_t requested, uintptr_t data);

    virtual ~ScriptHeap() = default;
    virtual void *reallocate(void *block, size_t size) = 0;
    virtual void free(void *block) = 0;
    virtual size_t bytes_in_use() const = 0;
    virtual OutOfMemoryHandler out_of_memory_handler() const = 0;
    virtual uintptr_t handler_data() const = 0;
    virtual void set_out_of_memory_handler(OutOfMemoryHandler handler, uintptr_t data) = 0;
};

class ScriptMemory {
public:
    static constexpr uint64_t CLOSE_TO_LIMIT_MARGIN = 102400;
    static constexpr uint64_t EARLY_COLLECTION_GROWTH = 2097152;

    // The budget in bytes; 0 means no limit (and no script heap).
    static void set_limit(uint64_t bytes);
    static uint64_t limit();
    // The heap "LuaHeap", or null when there is none.
    static void set_heap(ScriptHeap *heap);
    static ScriptHeap *heap();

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

    // Runs a full collection in the state. True when it freed something, so
    // that the heap tries again; it never throws (an allocation that still
    // fails becomes Lua's memory error and, at the boundary, OOMException).
    static bool recover_from_out_of_memory(ScriptHeap *heap, size_t requested, lua_State *L);
};

} // namespace vko
