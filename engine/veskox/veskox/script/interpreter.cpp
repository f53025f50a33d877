/*
 * Creates and closes Lua states, and carries out the work that crosses their borders: releasing
 * registry references from other threads, copying values between states, collecting garbage within
 * a time budget and registering script classes. A constructor links the interpreter into the live
 * list, sets up its state and last enters it in the interpreter table, where other threads can
 * find it by state and version. References released away from the owning thread wait in a queue
 * that the next collection step empties. Code that may raise a Lua error runs inside protected
 * calls. The live list and class registrations belong to the main thread, while the table and
 * queues have locks.
 */
#include "veskox/script/interpreter.h"

#include "veskox/script/luadebugger.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptloader.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/script/scriptinterrupt.h"
#include "veskox/script/scriptreference.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileerror.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/clock/timesource.h"

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

namespace vko {

namespace {

constexpr const char *SOURCE = "script/interpreter";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int ALLOCATOR_LINE = 205;
constexpr int STATE_CREATED_LINE = 216;
constexpr int MAIN_THREAD_REFERENCE_LINE = 237;
constexpr int VERSION_REFERENCE_LINE = 240;
constexpr int CLASS_TABLE_REFERENCE_LINE = 243;
constexpr int IS_MAIN_REFERENCE_LINE = 246;
constexpr int CURRENT_THREAD_LINE = 346;
constexpr int MAIN_STATE_THREAD_LINE = 352;
constexpr int GARBAGE_REGISTRATION_LINE = 566;
constexpr int CLASS_REGISTRATIONS_LINE = 568;

// Changed on the main thread only.
LuaInterpreter *main_interpreter = nullptr;
LuaInterpreter *live_head = nullptr;
// Class registration walks the live list through this cursor; a destructor
// that removes the interpreter under it moves it on and says so.
LuaInterpreter *registration_cursor = nullptr;
bool registration_cursor_may_advance = false;
// Incremented before use, so the first interpreter gets version 2 and no live interpreter has
// version 0 or 1 until the counter wraps.
uint32_t version_counter = 1;

// The version is needed beside the state pointer: a new state may be allocated at the address of a
// closed one, and an old reference must not match it.
struct InterpreterRecord {
    LuaInterpreter *interpreter;
    lua_State *state;
    uint32_t version;
};
// Changed on the main thread; read by references released on any thread.
std::vector<InterpreterRecord> interpreter_table;
CriticalSection interpreter_table_lock;
// Kept after they have run, because set_up replays them in this order for interpreters created
// later.
std::vector<LuaInterpreter::ClassRegistration> class_registrations;

// While this is set, owned_by_caller is false on every thread, so references are queued and not
// released at once.
std::atomic<bool> garbage_thread_owns_main{false};
std::atomic<lua_State *> loading_state{nullptr};

// Collector statistics shared by every interpreter's steps, in KB.
struct GcStatistics {
    std::mutex lock;
    int peak = 0;
    int previous_peak = 0;
    // INT_MAX marks a minimum without a sample: std::min then picks the other value. Zero does the
    // same for the peaks.
    int minimum = INT_MAX;
    int previous_minimum = INT_MAX;
} gc_statistics;

// The statistics of the cycle that just ended become the previous ones.
void end_gc_cycle()
{
    std::lock_guard<std::mutex> lock(gc_statistics.lock);
    gc_statistics.previous_peak = gc_statistics.peak;
    gc_statistics.peak = 0;
    gc_statistics.previous_minimum = gc_statistics.minimum;
    gc_statistics.minimum = INT_MAX;
}

int64_t performance_counter()
{
    int64_t value = 0;
    query_performance_counter(value);
    return value;
}

int64_t performance_frequency()
{
    int64_t value = 0;
    // A failed query or a frequency of zero or less falls back to 1000000000 ticks per second, so
    // the budget in gc_step stays positive.
    return query_performance_frequency(value) && value > 0 ? value : 1000000000;
}

// The frequency is asked for on first use, not while statics are made.
std::atomic<LuaInterpreter::Counter> gc_counter{&performance_counter};
std::atomic<int64_t> gc_frequency{0};

int64_t gc_ticks_per_second()
{
    // Zero means not asked yet. set_gc_clock stores zero again to force a new query.
    int64_t frequency = gc_frequency.load();
    if (frequency == 0) {
        frequency = performance_frequency();
        gc_frequency.store(frequency);
    }
    return frequency;
}

constexpr size_t MAX_CLASS_REGISTRATIONS = 500;
// Ends a collection step even if the clock does not move, as a counter set through set_gc_clock
// may not.
constexpr uint32_t MAX_GC_STEPS = 5000;
constexpr float FRAME_SECONDS = 0.016666668f;

// Calls of development-only code; a production compile drops them.
int production(lua_State *) { return 0; }

// Compiled chunks load only from the read-only data layers, never from a
// string a script built.
int loadstring_source_only(lua_State *L)
{
    size_t length = 0;
    const char *text = luaL_checklstring(L, 1, &length);
    const char *chunk_name = luaL_optstring(L, 2, text);
    if (script::is_compiled_chunk(text, length)) {
        lua_pushnil(L);
        lua_pushstring(L, "[Lua] Compiled chunks do not load from strings");
        return 2;
    }
    if (luaL_loadbuffer(L, text, length, chunk_name) == 0)
        return 1;
    // A failed load leaves its message on top of the stack. Moving nil below it returns nil and
    // the message, the same shape as the refusal above.
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// Bounds the recursion of copy_value_at on the C stack. The outermost table is entered at depth 0,
// so 200 nested tables are copied and the 201st raises an error.
constexpr int MAX_COPY_DEPTH = 200;

// State of one copy. The two helper tables work as a pair: visited maps a source table to a
// number, and copies maps that number to the new table, since a table of one state cannot be a key
// in the other. Shared tables thus stay shared and cycles end.
struct ValueCopy {
    lua_State *source;
    lua_State *target;
    bool with_objects;
    int visited;  // source: table -> number of its copy
    int copies;   // target: number -> copy
    int count = 0;
    int depth = 0;
};

// Pushes onto the target a copy of the source value at index (absolute).
void copy_value_at(ValueCopy &c, int index)
{
    lua_State *src = c.source;
    lua_State *dst = c.target;
    // Covers the most one level holds on the target: the new table plus a copied key and value, or
    // plus the duplicate that goes into copies. Recursion reserves its own slots.
    luaL_checkstack(dst, 4, "copying a value");
    switch (lua_type(src, index)) {
    case LUA_TBOOLEAN:
        lua_pushboolean(dst, lua_toboolean(src, index));
        break;
    case LUA_TLIGHTUSERDATA:
        lua_pushlightuserdata(dst, lua_touserdata(src, index));
        break;
    case LUA_TNUMBER:
        lua_pushnumber(dst, lua_tonumber(src, index));
        break;
    case LUA_TSTRING:
        lua_pushstring(dst, lua_tostring(src, index));  // up to the first zero byte
        break;
    case LUA_TTABLE: {
        luaL_checkstack(src, 4, "copying a value");
        // Raw access keeps metamethods out of the lookup. A number means that this table already
        // has a copy, perhaps one still being filled.
        lua_pushvalue(src, index);
        lua_rawget(src, c.visited);
        if (lua_isnumber(src, -1)) {
            lua_rawgeti(dst, c.copies, static_cast<int>(lua_tonumber(src, -1)));
            lua_pop(src, 1);
            break;
        }
        lua_pop(src, 1);
        if (c.depth >= MAX_COPY_DEPTH)
            luaL_error(src, "[Lua] Table nested too deeply to copy");
        lua_newtable(dst);
        // The copy is entered in both helper tables before its contents are visited. With t.self =
        // t, t gets number 1, and the inner visit finds 1 and pushes the same copy instead of
        // recursing forever.
        const int number = ++c.count;
        lua_pushvalue(dst, -1);
        lua_rawseti(dst, c.copies, number);
        lua_pushvalue(src, index);
        lua_pushnumber(src, static_cast<lua_Number>(number));
        lua_rawset(src, c.visited);
        ++c.depth;
        lua_pushnil(src);
        // The index must be absolute, because the key and value pushed here would shift a relative
        // one. The key stays unchanged on the source stack, as lua_next needs it to find the
        // following pair.
        while (lua_next(src, index) != 0) {
            const int value = lua_gettop(src);
            copy_value_at(c, value - 1);
            copy_value_at(c, value);
            // A key that cannot cross has become nil, and storing under nil raises an error, so
            // the pair is dropped. A nil value needs no such test: storing it just leaves the key
            // absent.
            if (lua_isnil(dst, -2))
                lua_pop(dst, 2);
            else
                lua_rawset(dst, -3);
            // Removes the value only; the key below it is the input of the next lua_next.
            lua_pop(src, 1);
        }
        --c.depth;
        break;
    }
    case LUA_TUSERDATA: {
        // An object handle crosses as a new handle of its live object, a
        // script value as a copy where its class is registered.
        auto *object = c.with_objects && script::is_script_reference(src, index, CanHaveWeakPointer::TYPE_ID)
                           ? dynamic_cast<ScriptReferenceBase *>(script::handle_object(src, index))
                           : nullptr;
        // An object already marked as garbage gets no new handle. It is tried as a value copy like
        // other userdata and becomes nil if that is refused.
        if (object != nullptr && !object->garbage())
            object->push(dst);
        else if (!script::push_value_copy(src, index, dst))
            lua_pushnil(dst);
        break;
    }
    default:
        // Functions and threads never cross.
        lua_pushnil(dst);
        break;
    }
}

} // namespace

// Builds the interpreter, or undoes the steps already taken and rethrows. It must run on the main
// thread, since it changes the live list without a lock.
LuaInterpreter::LuaInterpreter(int thread_index, bool open_libraries, bool register_classes, bool is_main,
                               int allocator)
    : _registers_classes(register_classes), _thread_index(thread_index), _allocator(allocator)
{
    set_file_error_context(&main_thread_script_stack);
    if (allocator != SCRIPT_HEAP_ALLOCATOR && allocator != DEFAULT_HEAP_ALLOCATOR)
        VKO_ASSERT_AT(SOURCE, ALLOCATOR_LINE, false, "Bad allocation");
    _next = live_head;
    if (live_head != nullptr)
        live_head->_prev = this;
    live_head = this;
    registration_cursor = nullptr;

    _state = lua_newstate(allocator == SCRIPT_HEAP_ALLOCATOR ? &ScriptMemory::script_heap_allocate
                                                             : &ScriptMemory::default_heap_allocate,
                          nullptr);
    // The destructor does not run when a constructor throws, so the handler repeats its work. The
    // interpreter table needs no cleaning, because set_up adds the record as its last step.
    try {
        VKO_ASSERT_AT(SOURCE, STATE_CREATED_LINE, _state != nullptr, "Cannot create lua state");
        set_up(open_libraries, is_main);
    } catch (...) {
        if (main_interpreter == this)
            main_interpreter = nullptr;
        if (_state != nullptr) {
            ScriptMemory::remove_out_of_memory_recovery(_state);
            lua_setforeignerrorhook(_state, nullptr);
            lua_close(_state);
        }
        unlink();
        throw;
    }
}

// Prepares the state in an order that later steps rely on: fixed registry slots, collector
// settings, libraries, the main pointer, class registrations and finally the table record. An
// exception from any step goes to the constructor, which closes the state.
void LuaInterpreter::set_up(bool open_libraries, bool is_main)
{
    script::prepare_state(_state);
    script::protected_call(_state, [&](lua_State *L) {
        // In a fresh registry luaL_ref hands out consecutive numbers, and other code reads these
        // four slots by constant. Nothing may take a reference before them, and their order must
        // not change; each check stops a mismatch at once.
        lua_pushthread(L);
        const int main_thread_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        VKO_ASSERT_AT(SOURCE, MAIN_THREAD_REFERENCE_LINE, main_thread_ref == MAIN_THREAD_REFERENCE, "");
        lua_pushnumber(L, static_cast<lua_Number>(++version_counter));
        const int version_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        VKO_ASSERT_AT(SOURCE, VERSION_REFERENCE_LINE, version_ref == VERSION_REFERENCE, "");
        lua_newtable(L);
        const int class_table_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        VKO_ASSERT_AT(SOURCE, CLASS_TABLE_REFERENCE_LINE, class_table_ref == CLASS_TABLE_REFERENCE, "");
        lua_pushboolean(L, is_main);
        const int is_main_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        VKO_ASSERT_AT(SOURCE, IS_MAIN_REFERENCE_LINE, is_main_ref == IS_MAIN_REFERENCE, "");

        lua_gc(L, LUA_GCSETSTEPMUL, 200);
        lua_gc(L, LUA_GCSETPAUSE, 200);
        const uint64_t limit = ScriptMemory::limit();
        // A limit of 0 gives the largest budget. Otherwise std::min keeps the unsigned subtraction
        // from wrapping: a limit smaller than the margin is subtracted from itself and gives 0.
        const uint64_t budget = limit == 0 ? uint64_t(INT_MAX)
                                           : limit - std::min(limit, ScriptMemory::CLOSE_TO_LIMIT_MARGIN);
        lua_gc(L, LUA_GCSETMEMLIMIT, static_cast<int>(std::min<uint64_t>(budget, INT_MAX)));
    });

    // Only a state that allocates from the script heap may collect for it.
    if (_allocator == SCRIPT_HEAP_ALLOCATOR)
        ScriptMemory::install_out_of_memory_recovery(_state);

    if (open_libraries) {
        script::protected_call(_state, [](lua_State *L) {
            luaL_openlibs(L);
            lua_settop(L, 0);
            script::follow_coroutines(L);
            lua_pushcfunction(L, &script::script_require);
            lua_setglobal(L, "require");
            lua_pushcfunction(L, &script::script_dofile);
            lua_setglobal(L, "dofile");
            // Has to follow luaL_openlibs, which defines these globals. With load and loadfile
            // gone, they offer no way around the compiled chunk test in loadstring_source_only.
            for (const char *name : {"loadfile", "load", "pcall", "xpcall"}) {
                lua_pushnil(L);
                lua_setglobal(L, name);
            }
            lua_pushcfunction(L, &loadstring_source_only);
            lua_setglobal(L, "loadstring");
            lua_pushcfunction(L, &production);
            lua_setglobal(L, "PRODUCTION");
        });
    }

    // Set before the class registrations run, so one that calls current() already gets this
    // interpreter.
    if (is_main)
        main_interpreter = this;

    if (_registers_classes) {
        script::protected_call(_state, [&](lua_State *L) {
            // The table is pushed twice because luaL_ref and lua_setglobal each pop one value. The
            // registry slot and the global __classes therefore name the same table.
            lua_newtable(L);
            lua_pushvalue(L, -1);
            _class_table_ref = luaL_ref(L, LUA_REGISTRYINDEX);
            lua_setglobal(L, "__classes");
        });
        // Index and copy stay valid if a registration makes the vector grow, where an iterator or
        // reference could dangle.
        for (size_t i = 0; i < class_registrations.size(); ++i) {
            ClassRegistration registration = class_registrations[i];
            script::protected_call(_state, [&](lua_State *L) {
                lua_settop(L, 0);
                registration(L);
            });
        }
    }

    script::protected_call(_state, [&](lua_State *L) {
        // Read from the state and not from version_counter, which has moved on if a registration
        // created another interpreter.
        lua_rawgeti(L, LUA_REGISTRYINDEX, VERSION_REFERENCE);
        _version = static_cast<uint32_t>(lua_tonumber(L, -1));
    });
    ScopedCriticalSection lock(interpreter_table_lock);
    // Added last, so find and unref_in on other threads cannot reach a half-built interpreter.
    interpreter_table.push_back({this, _state, _version});
}

// Closes the state first and takes the interpreter out of the table afterwards, so references that
// finalizers release during the close still find it.
LuaInterpreter::~LuaInterpreter()
{
    if (main_interpreter == this)
        main_interpreter = nullptr;
    // The interpreter stays in the live list until unlink, so this makes register_class pass over
    // it if a finalizer registers a class while the state closes.
    _active = false;
    ScriptMemory::remove_out_of_memory_recovery(_state);
    // Closing runs finalizers in protected calls of its own; there is no
    // caller left to hand their failures to.
    lua_setforeignerrorhook(_state, nullptr);
    lua_close(_state);
    {
        // unref_in holds this lock while it queues. Once the record is erased, no thread can reach
        // the release queue through the table, and the queue can be dropped; its references went
        // with the registry.
        ScopedCriticalSection lock(interpreter_table_lock);
        interpreter_table.erase(std::remove_if(interpreter_table.begin(), interpreter_table.end(),
                                               [this](const InterpreterRecord &r) { return r.interpreter == this; }),
                                interpreter_table.end());
    }
    {
        ScopedCriticalSection lock(_lock);
        _release_queue.clear();
    }
    unlink();
}

void LuaInterpreter::unlink()
{
    if (registration_cursor == this) {
        // The next interpreter has not been visited yet. Clearing the flag tells register_class
        // not to step again, which would skip it.
        registration_cursor = _next;
        registration_cursor_may_advance = false;
    }
    if (_prev != nullptr)
        _prev->_next = _next;
    else
        live_head = _next;
    if (_next != nullptr)
        _next->_prev = _prev;
    _next = _prev = nullptr;
}

LuaInterpreter *LuaInterpreter::current()
{
    VKO_ASSERT_AT(SOURCE, CURRENT_THREAD_LINE, ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD), "");
    return main_interpreter;
}

lua_State *LuaInterpreter::main_state()
{
    VKO_ASSERT_AT(SOURCE, MAIN_STATE_THREAD_LINE, ThreadRegistry::in_thread(vko::MAIN_THREAD), "");
    return main_interpreter != nullptr ? main_interpreter->_state : nullptr;
}

void LuaInterpreter::set_main(LuaInterpreter *interpreter) { main_interpreter = interpreter; }

// Returns null if no live interpreter has both this state and this version. The lock covers the
// search only, so the caller must know that the interpreter is not destroyed while the result is
// in use.
LuaInterpreter *LuaInterpreter::find(lua_State *main_state, uint32_t version)
{
    ScopedCriticalSection lock(interpreter_table_lock);
    for (const InterpreterRecord &record : interpreter_table) {
        if (record.state == main_state && record.version == version)
            return record.interpreter;
    }
    return nullptr;
}

// Picks the state by the caller's thread role. The result is null for other roles, and also when
// the main interpreter or the loading state is not set.
lua_State *LuaInterpreter::state_of_current_thread()
{
    if (ThreadRegistry::in_thread(MAIN_THREAD))
        return main_interpreter != nullptr ? main_interpreter->_state : nullptr;
    if (ThreadRegistry::in_thread(LOADING_THREAD))
        return loading_state.load();
    return nullptr;
}

void LuaInterpreter::set_loading_state(lua_State *L) { loading_state.store(L); }

// Tells whether the caller may enter the state directly. An interpreter whose thread index is
// outside the known roles has no owner, so its references are always queued.
bool LuaInterpreter::owned_by_caller() const
{
    const bool known_role = _thread_index >= 0 && _thread_index < ThreadRegistry::ROLE_COUNT;
    return known_role && ThreadRegistry::in_thread(_thread_index) && !in_garbage_thread();
}

// Returns false if the interpreter is gone, in which case the reference vanished with its
// registry. True means released or queued.
bool LuaInterpreter::unref_in(lua_State *main_state, uint32_t version, int32_t reference)
{
    LuaInterpreter *interpreter = nullptr;
    {
        // Another thread queues while the table lock keeps the interpreter
        // from being destroyed; its owner cannot be destroying it meanwhile.
        ScopedCriticalSection lock(interpreter_table_lock);
        for (const InterpreterRecord &record : interpreter_table) {
            if (record.state == main_state && record.version == version)
                interpreter = record.interpreter;
        }
        if (interpreter == nullptr)
            return false;
        if (!interpreter->owned_by_caller()) {
            // Taken inside the table lock. Code that needs both locks must keep this order to
            // avoid a deadlock.
            ScopedCriticalSection queue_lock(interpreter->_lock);
            interpreter->_release_queue.push_back(reference);
            return true;
        }
    }
    // Runs after the table lock is released, so no other thread waits for it while Lua code runs.
    interpreter->unref(reference);
    return true;
}

void LuaInterpreter::unref(int32_t reference)
{
    if (owned_by_caller()) {
        try {
            script::protected_call(_state, [&](lua_State *L) { luaL_unref(L, LUA_REGISTRYINDEX, reference); });
            return;
        } catch (...) {
            // Out of memory for the free list: the next step tries again.
        }
    }
    // Reached by threads that do not own the state, and by the owner after a failed release.
    ScopedCriticalSection lock(_lock);
    _release_queue.push_back(reference);
}

size_t LuaInterpreter::queued_releases()
{
    ScopedCriticalSection lock(_lock);
    return _release_queue.size();
}

void LuaInterpreter::release_queued()
{
    // Taken whole under the lock; appends made meanwhile wait for the next
    // step, so none is lost or released twice.
    std::vector<int32_t> queue;
    {
        ScopedCriticalSection lock(_lock);
        queue.swap(_release_queue);
    }
    // Declared outside the protected call so the handler knows how far it got. It advances only
    // after a release succeeds: if 5 are queued and the third fails, done is 2 and entries 2, 3
    // and 4 go back to the queue.
    size_t done = 0;
    try {
        script::protected_call(_state, [&](lua_State *L) {
            for (; done < queue.size(); ++done)
                luaL_unref(L, LUA_REGISTRYINDEX, queue[done]);
        });
    } catch (...) {
        ScopedCriticalSection lock(_lock);
        _release_queue.insert(_release_queue.end(), queue.begin() + static_cast<std::ptrdiff_t>(done), queue.end());
        throw;
    }
}

float LuaInterpreter::gc_budget_fraction(int peak, int minimum)
{
    // The further the peak is above the live data, the more of a 60 Hz
    // frame goes to collecting.
    const float ratio = minimum == 0 ? 0.0f : static_cast<float>(peak) / static_cast<float>(minimum);
    // A peak of 1500 KB over a minimum of 1000 KB gives 1.5 - 1.1 = 0.4 of a frame, about 6.7 ms.
    // From a ratio of 2.1 up the whole frame is used; a minimum of 0 gives the least share, 0.05.
    return std::clamp(ratio - 1.1f, 0.05f, 1.0f);
}

// Releases queued references, then runs collector steps until the budget is spent, the step limit
// is reached or a finished cycle leaves nothing to free. Call it on the thread that owns the
// state.
LuaInterpreter::GcStepReport LuaInterpreter::gc_step()
{
    const Counter counter = gc_counter.load();
    const int64_t frequency = gc_ticks_per_second();
    // Taken before the queue is released, so that work and a requested full collection count
    // against the budget too.
    const int64_t start = counter();
    GcStepReport report;
    release_queued();
    script::protected_call(_state, [&](lua_State *L) {
        if (ScriptMemory::take_full_collection_request())
            lua_gc(L, LUA_GCCOLLECT, 0);
        const int count = lua_gc(L, LUA_GCCOUNT, 0);
        const int estimate = lua_gc(L, LUA_GCESTIMATE, 0);
        int p = 0;
        int m = 0;
        {
            // The block ends the lock before the loop, because end_gc_cycle takes the same mutex
            // and std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(gc_statistics.lock);
            gc_statistics.peak = std::max(gc_statistics.peak, count);
            // Just after a cycle ends, the current peak starts again from zero. Including the
            // previous cycle keeps the budget from dropping at that moment.
            p = std::max(gc_statistics.previous_peak, gc_statistics.peak);
            gc_statistics.minimum = std::min(gc_statistics.minimum, estimate);
            m = std::min(gc_statistics.minimum, gc_statistics.previous_minimum);
        }
        report.fraction = gc_budget_fraction(p, m);
        // With the least share of 0.05 and 10000000 ticks per second this gives 8333 ticks, about
        // 0.83 ms.
        report.budget_ticks = static_cast<int64_t>(report.fraction * FRAME_SECONDS * static_cast<float>(frequency));
        const int64_t deadline = start + report.budget_ticks;
        // The test comes last, so at least one step runs even if the work before it has used up
        // the budget.
        do {
            if (lua_gc(L, LUA_GCSTEP, 0) != 0) {
                ++report.cycles_finished;
                end_gc_cycle();
                // All the cycle kept is what its mark found alive: until the
                // scripts run again, further cycles would free nothing.
                report.idle = lua_gc(L, LUA_GCCOUNT, 0) <= lua_gc(L, LUA_GCESTIMATE, 0);
            }
            ++report.steps;
        } while (!report.idle && report.steps < MAX_GC_STEPS && counter() <= deadline);
        // Until something re-arms it, allocations start no collection work.
        lua_gc(L, LUA_GCSTOP, 0);
    });
    report.used_ticks = counter() - start;
    return report;
}

// Takes the value on top of this interpreter's stack and leaves its copy on top of the target's.
// Both states are inside a protected call, since either can raise an error, for instance when
// memory runs out.
void LuaInterpreter::copy_value(LuaInterpreter &target, bool with_objects)
{
    VKO_ASSERT(&target != this, "copy of a value into its own interpreter");
    lua_State *src = _state;
    lua_State *dst = target._state;
    script::protected_call(src, 1, 0, [&](lua_State *) -> int {
        script::protected_call(dst, 0, 1, [&](lua_State *) -> int {
            ValueCopy c{src, dst, with_objects, 0, 0};
            lua_newtable(src);
            c.visited = lua_gettop(src);
            lua_newtable(dst);
            c.copies = lua_gettop(dst);
            // The protected call was given one argument, so the value sits at index 1, below the
            // visited table.
            copy_value_at(c, 1);
            return 1;
        });
        return 0;
    });
}

// The value stays on the stack and the result refers to its slot, so the caller has to keep the
// stack intact while using it. The lookup is protected because a metamethod on the globals table
// may raise an error.
ScriptVar LuaInterpreter::get_global(const char *name)
{
    script::protected_call(_state, 0, 1, [&](lua_State *L) -> int {
        lua_getglobal(L, name);
        return 1;
    });
    return ScriptVar{_state, lua_gettop(_state)};
}

// Pops the value on top of the stack and stores it under the name; the stack must not be empty.
void LuaInterpreter::set_global(const char *name)
{
    script::protected_call(_state, 1, 0, [&](lua_State *L) -> int {
        lua_setglobal(L, name);
        return 0;
    });
}

// base counts the slots below the function and top is the current stack height. With base 2 and
// top 5 the function is in slot 3 and 5 - 2 - 1 = 2 arguments follow. The results replace them
// from slot 3 on; without results the range is 3 to 2, which is empty.
ScriptPusher LuaInterpreter::call(int32_t base, int32_t top)
{
    VKO_ASSERT(top == lua_gettop(_state) && base >= 0 && base < top, "call of a function that is not on top");
    script::call(_state, top - base - 1, LUA_MULTRET);
    return ScriptPusher{_state, base + 1, lua_gettop(_state)};
}

ScriptPusher LuaInterpreter::run_string(const char *text, const char *chunk_name)
{
    const int base = lua_gettop(_state);
    script::load_source(_state, text, std::strlen(text), chunk_name);
    // The loaded chunk is the only new slot, so it is called without arguments.
    return call(base, base + 1);
}

ScriptPusher LuaInterpreter::dofile(const std::string &path)
{
    // Measured before the file runs: whatever lies above this height afterwards is a result.
    const int base = lua_gettop(_state);
    script::dofile(_state, path);
    return ScriptPusher{_state, base + 1, lua_gettop(_state)};
}

ScriptPusher LuaInterpreter::require(const std::string &name)
{
    const int base = lua_gettop(_state);
    script::require(_state, name);
    return ScriptPusher{_state, base + 1, lua_gettop(_state)};
}

// Stores the registration for interpreters created later, then runs it in the live ones that take
// classes. A registration may destroy interpreters, even the one it runs in, so the walk uses the
// shared cursor and not a local pointer.
void LuaInterpreter::register_class(ClassRegistration registration)
{
    VKO_ASSERT_AT(SOURCE, GARBAGE_REGISTRATION_LINE, !LuaInterpreter::in_garbage_thread(),
                  "Registering class while garbage collecting.");
    // The 500th class is accepted and the 501st fails here, before anything has changed.
    VKO_ASSERT_AT(SOURCE, CLASS_REGISTRATIONS_LINE, class_registrations.size() < MAX_CLASS_REGISTRATIONS,
                  "Too many script classes.");
    class_registrations.push_back(registration);
    registration_cursor = live_head;
    while (registration_cursor != nullptr) {
        LuaInterpreter *interpreter = registration_cursor;
        // Set anew for each interpreter, because unlink clears it when the one under the cursor
        // goes away.
        registration_cursor_may_advance = true;
        if (interpreter->_active && interpreter->_registers_classes) {
            lua_State *L = interpreter->_state;
            const int top = lua_gettop(L);
            script::protected_call(L, [&](lua_State *state) { registration(state); });
            if (registration_cursor_may_advance)  // not destroyed by the registration
                lua_settop(L, top);
        }
        if (registration_cursor_may_advance && registration_cursor != nullptr)
            registration_cursor = registration_cursor->_next;
    }
}

bool LuaInterpreter::in_garbage_thread() { return garbage_thread_owns_main.load(); }
void LuaInterpreter::set_in_garbage_thread(bool in_garbage_thread) { garbage_thread_owns_main.store(in_garbage_thread); }

// A null counter brings back the real clock, and the zero frequency makes the next step query it
// again. A counter of the caller's own needs a positive frequency, since zero would be replaced by
// that of the real clock.
void LuaInterpreter::set_gc_clock(Counter counter, int64_t frequency)
{
    gc_counter.store(counter != nullptr ? counter : &performance_counter);
    gc_frequency.store(counter != nullptr ? frequency : 0);
}

} // namespace vko
