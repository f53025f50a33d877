#pragma once

// One Lua state with the engine's registry layout, allocator, collector
// settings and libraries. Interpreters are created and destroyed on the main
// thread; each is used by the one thread its thread index names.

#include "veskox/script/convert.h"
#include "veskox/script/var.h"
#include "veskox/utility/criticalsection.h"

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

class LuaInterpreter {
public:
    // Fixed registry references of every state.
    static constexpr int MAIN_THREAD_REFERENCE = 1;
    static constexpr int VERSION_REFERENCE = 2;
    static constexpr int CLASS_TABLE_REFERENCE = 3;
    static constexpr int IS_MAIN_REFERENCE = 4;

    enum Allocator { SCRIPT_HEAP_ALLOCATOR = 0, DEFAULT_HEAP_ALLOCATOR = 1 };

    using ClassRegistration = void (*)(lua_State *L);

    // What one collector step did; the budget is in counter ticks.
    struct GcStepReport {
        uint32_t steps = 0;
        uint32_t cycles_finished = 0;
        // Stopped before the budget: a cycle ended with nothing left to free.
        bool idle = false;
        float fraction = 0.0f;
        int64_t budget_ticks = 0;
        int64_t used_ticks = 0;
    };

    LuaInterpreter(int thread_index, bool open_libraries, bool register_classes, bool is_main, int allocator);
    ~LuaInterpreter();
    LuaInterpreter(const LuaInterpreter &) = delete;
    LuaInterpreter &operator=(const LuaInterpreter &) = delete;

    lua_State *state() const { return _state; }
    uint32_t version() const { return _version; }
    bool active() const { return _active; }
    void set_active(bool active) { _active = active; }
    bool registers_classes() const { return _registers_classes; }
    int thread_index() const { return _thread_index; }
    void set_thread_index(int index) { _thread_index = index; }

    // The main interpreter; only the main thread may ask once it is known.
    static LuaInterpreter *current();
    static lua_State *main_state();
    // Makes an interpreter (or none) the main one; the program switch and
    // the collection window move the role.
    static void set_main(LuaInterpreter *interpreter);
    // The live interpreter registered under (main state, version), or null.
    // Any thread may ask.
    static LuaInterpreter *find(lua_State *main_state, uint32_t version);
    // Gives back a registry reference of the interpreter (main state,
    // version) from any thread; false when that interpreter is gone.
    static bool unref_in(lua_State *main_state, uint32_t version, int32_t reference);
    // The state the calling thread runs scripts in: the main interpreter's
    // on the main thread, the loading environment's on the loading thread.
    static lua_State *state_of_current_thread();
    // Published by the loading environment while its thread runs.
    static void set_loading_state(lua_State *L);

    // Gives back a registry reference; from other threads, or while the
    // background collector owns the state, it waits for the next gc_step.
    void unref(int32_t reference);
    size_t queued_releases();

    GcStepReport gc_step();
    // The share of a 60 Hz frame a step may take, from the peak of used
    // memory and the smallest live-data estimate (both KB).
    static float gc_budget_fraction(int peak, int minimum);

    // Moves the value on top of this stack onto the top of the target's.
    void copy_value(LuaInterpreter &target, bool with_objects);
    ScriptVar get_global(const char *name);
    // Pops the value on top into the global of that name.
    void set_global(const char *name);
    // Calls the function at base + 1 with the values above it up to top.
    ScriptPusher call(int32_t base, int32_t top);
    // Compiles and runs source text; the results stay on the stack.
    ScriptPusher run_string(const char *text, const char *chunk_name = "=(string)");
    // Loads and runs a file of the virtual file system; the results stay.
    ScriptPusher dofile(const std::string &path);
    // Loads a module of "data/lib/" once; the results stay.
    ScriptPusher require(const std::string &name);

    static void register_class(ClassRegistration registration);
    static bool in_garbage_thread();
    static void set_in_garbage_thread(bool in_garbage_thread);

    // The collector steps' clock; tests give it one that they drive.
    using Counter = int64_t (*)();
    static void set_gc_clock(Counter counter, int64_t frequency);

private:
    void set_up(bool open_libraries, bool is_main);
    void unlink();
    void release_queued();
    bool owned_by_caller() const;

    lua_State *_state = nullptr;
    LuaInterpreter *_next = nullptr;
    LuaInterpreter *_prev = nullptr;
    int _class_table_ref = -1;
    bool _active = true;
    bool _registers_classes;
    int _thread_index;
    CriticalSection _lock;
    std::vector<int32_t> _release_queue;
    uint32_t _version = 0;
    int _allocator;
};

} // namespace vko
