#pragma once

// One slot of a Lua stack, the guard that puts a stack top back, the
// per-thread argument caches, and calls from engine code into scripts.
// Only the operations named as tests look at a value's kind; the object
// reads check the class tag and raise a script error on another kind.

#include "veskox/collections/symboltable.h"
#include "veskox/script/convert.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <string>

struct lua_State;

namespace vko {

class ScriptOOBB;
class ScriptRef;
class Variant;

struct ScriptVar {
    lua_State *state = nullptr;
    int32_t index = 0;

    ScriptVar() = default;
    // The slot at the current top.
    explicit ScriptVar(lua_State *L);
    ScriptVar(lua_State *L, int32_t i) : state(L), index(i) {}

    // Pushes nil and answers the new top's slot.
    static ScriptVar push_nil(lua_State *L);

    // index + delta; a negative result counts from the top.
    ScriptVar offset(int32_t delta) const;
    ScriptVar absolute() const;
    // This slot (absolute); the handle moves on to the next one.
    ScriptVar take_next();
    // Gives back the slot at i, which must be the one taken last (the
    // handle stands right after it), else an internal-check error; the
    // handle moves back onto it.
    void give_back(int32_t i);

    bool valid() const;
    bool is_nil() const;
    bool is_string() const;
    bool is_table() const;
    bool is_function() const;
    bool is_cfunction() const;
    // An object handle (by its class tag).
    bool is_reference() const;
    // A script value (by its class tag).
    bool is_value() const;
    // An object handle whose object is gone, garbage or was never there;
    // false for anything that is not a handle.
    bool is_dead_reference() const;

    // Numbers are converted in place, as Lua does; null for other kinds.
    const char *to_cstring() const;
    idstring to_idstring() const;
    // Exact length, zero bytes kept; empty for other kinds.
    std::string to_string() const;
    // The value read as a Variant; defined with Variant.
    Variant to_variant() const;
    ScriptRef ref() const;
    // The handle's object as a T: null for nil, for an object that is gone
    // or garbage, and for another class; a script error for a value that is
    // not a handle.
    template <class T> T *to_object() const;
    // The same for an OOBB handle; defined with ScriptOOBB.
    ScriptOOBB *to_oobb() const;
    // The handle's object without class or garbage test (null when gone);
    // a script error for a value that is not a handle.
    CanHaveWeakPointer *to_raw_object() const;

    // Calls the function in this slot; the results run from the slot where
    // the function was copied to the new top.
    ScriptPusher call(const ScriptPusher &arguments) const;
    ScriptPusher call_with_table(const ScriptRef &table) const;
    ScriptPusher call_with_string(const std::string &text) const;
    ScriptPusher call_without_args() const;

    // t[#t + 1] = this value, in the table t of the reference.
    void append_to_table(const ScriptRef &table) const;
};

// Puts the stack top back at scope exit.
class ScriptStackGuard {
public:
    explicit ScriptStackGuard(lua_State *L);
    ~ScriptStackGuard();
    ScriptStackGuard(const ScriptStackGuard &) = delete;
    ScriptStackGuard &operator=(const ScriptStackGuard &) = delete;

private:
    lua_State *_state;
    int32_t _top;
};

namespace script {

// Argument indices a binding may convert through the caches.
constexpr int32_t ARGUMENT_SLOTS = 32;

// The string argument at index, kept in this thread's slot of that index
// until the same index is converted again on this thread. An index above
// the top gives an empty string. Copy it out before calling back into Lua.
const std::string &arg_string(lua_State *L, int32_t index);

// The absolute argument index a cache may use; raises "Lua C stack smashed"
// from 32 on.
int32_t argument_slot(lua_State *L, int32_t index, const char *path, int line);

// Compiles text into a function on top of the stack (LuaCompileError on
// failure) and answers its slot.
ScriptVar load_string(lua_State *L, const std::string &text);
// Compiles and runs text; all its results.
ScriptPusher run_string(lua_State *L, const std::string &text);

// The handle's object without class or garbage test; null for nil and for
// a gone object; a script error naming the argument for any value that is
// not an object handle.
CanHaveWeakPointer *handle_object(lua_State *L, int32_t index);
// Whether the value is an object handle: a userdata of a handle's size
// whose metatable is a class table of a script-reference class.
bool is_handle(lua_State *L, int32_t index);

} // namespace script

template <class T> T *ScriptVar::to_object() const
{
    CanHaveWeakPointer *object = script::handle_object(state, index);
    if (object == nullptr || object->garbage())
        return nullptr;
    return dynamic_cast<T *>(object);
}

} // namespace vko
