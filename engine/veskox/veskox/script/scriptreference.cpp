/*
 * Implements the handles through which scripts see engine objects: userdata that hold one counted
 * weak block and take their class table as metatable. A push policy creates the handle, the
 * class-table functions resolve it back to an object on every call, and release_handle gives the
 * count back when Lua collects it. Since a handle does not keep its object alive, each function
 * has its own answer for an object that is gone: false, nil, no result, or the text NULL.
 */
#include "veskox/script/scriptreference.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/var.h"

#include "lauxlib.h"
#include "lua.h"

#include <stdexcept>
#include <string>

namespace vko {

// Scripts may still hold the handle afterwards; releasing the cached reference only frees its
// registry slot, and the handle then resolves to null.
ScriptReferenceBase::~ScriptReferenceBase()
{
    _cached_handle.release();
    _extension.release();
}

namespace script {

void push_new_handle(lua_State *L, CanHaveWeakPointer *object, int class_index)
{
    // The handle exists with its metatable before it holds a count, so a
    // failure on the way leaves no count behind.
    WeakBlock **slot = static_cast<WeakBlock **>(lua_newuserdata(L, HANDLE_SIZE));
    *slot = NO_WEAK_BLOCK;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::CLASS_TABLE_REFERENCE);
    // Both branches leave one value, so the stack is handle, class list, then class table or nil.
    // The -3 and the single pop below rely on that shape.
    if (lua_istable(L, -1))
        lua_rawgeti(L, -1, class_index);
    else
        lua_pushnil(L);
    if (!lua_istable(L, -1))
        luaL_error(L, "[Lua] Object of a class that is not registered in this state");
    lua_setmetatable(L, -3);
    lua_pop(L, 1);
    *slot = object->acquire_weak();
}

void push_cached_handle(lua_State *L, ScriptReferenceBase *object, int class_index)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::IS_MAIN_REFERENCE);
    const bool is_main = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    ScriptRef &cached = object->cached_handle();
    // False when nothing is cached yet, and also when the cached handle belongs to a replaced
    // interpreter; the code below then makes a new handle and re-points the reference. While it
    // holds, scripts in the main state get the same userdata on every push.
    if (is_main && cached.can_deref(L)) {
        cached.push(L);
        return;
    }
    push_new_handle(L, object, class_index);
    if (is_main)
        cached.set(L, -1);
}

CanHaveWeakPointer *resolve_handle(lua_State *L, int32_t index, uint32_t type_id)
{
    CanHaveWeakPointer *object = handle_object(L, index);
    if (object == nullptr || object->garbage() || !object->is_a(type_id))
        return nullptr;
    return object;
}

// Unlike resolve_handle, this answers false for a value that is not a handle, and it does not test
// for garbage.
bool is_script_reference(lua_State *L, int32_t index, uint32_t type_id)
{
    if (!is_handle(L, index))
        return false;
    bool valid = false;
    CanHaveWeakPointer *object = weak::checked_object(*static_cast<WeakBlock **>(lua_touserdata(L, index)), valid);
    return object != nullptr && object->is_a(type_id);
}

int alive(lua_State *L, uint32_t type_id)
{
    lua_pushboolean(L, resolve_handle(L, 1, type_id) != nullptr);
    return 1;
}

int key(lua_State *L, uint32_t type_id)
{
    CanHaveWeakPointer *object = resolve_handle(L, 1, type_id);
    if (object == nullptr)
        return 0;
    // The key is an integer widened to pointer size, not an address, so it can be compared but
    // must not be dereferenced.
    lua_pushlightuserdata(L, reinterpret_cast<void *>(static_cast<uintptr_t>(object->key())));
    return 1;
}

int equals(lua_State *L, uint32_t type_id)
{
    if (!is_script_reference(L, 1, type_id) || !is_script_reference(L, 2, type_id))
        return 0;
    // Compared before the garbage test: two different garbage objects are
    // not equal.
    lua_pushboolean(L, handle_object(L, 1) == handle_object(L, 2));
    return 1;
}

int extension(lua_State *L, uint32_t type_id)
{
    auto *object = dynamic_cast<ScriptReferenceBase *>(resolve_handle(L, 1, type_id));
    // An extension set in another interpreter cannot be pushed here and reads as nil, like one
    // that was never set.
    if (object != nullptr && object->extension().can_deref(L))
        object->extension().push(L);
    else
        lua_pushnil(L);
    return 1;
}

int set_extension(lua_State *L, uint32_t type_id)
{
    auto *object = dynamic_cast<ScriptReferenceBase *>(resolve_handle(L, 1, type_id));
    if (object == nullptr)
        return 0;
    // Pads a missing argument with nil, so that index 2 exists; the extension then becomes a nil
    // reference, which takes no slot.
    if (lua_gettop(L) < 2)
        lua_settop(L, 2);
    object->extension().set(L, 2);
    return 0;
}

int tostring(lua_State *L, uint32_t type_id)
{
    // Called only for its error: the metatable lookup below needs a real handle at index 1.
    handle_block(L, 1);
    CanHaveWeakPointer *object = resolve_handle(L, 1, type_id);
    std::string text = "[";
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "type_name");
    if (lua_isstring(L, -1))
        text += lua_tostring(L, -1);
    lua_pop(L, 1);
    text += ' ';
    if (object == nullptr) {
        text += "NULL";
    } else {
        // The name comes from the class table's own function. With type Widget, name w and key 12
        // the text is [Widget "w" 12]; without a name function it is [Widget 12], and for a gone
        // object [Widget NULL].
        lua_getfield(L, -1, "name");
        if (lua_isfunction(L, -1)) {
            lua_pushvalue(L, 1);
            lua_call(L, 1, 1);
            size_t length = 0;
            const char *name = lua_tolstring(L, -1, &length);
            text += '"';
            if (name != nullptr)
                text.append(name, length);
            text += "\" ";
        }
        lua_pop(L, 1);
        // The key stands in for the address: scripts may hand this text
        // to clients, and a heap address is nothing to give away.
        text += std::to_string(object->key());
    }
    text += ']';
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// The header promises noreturn, but luaL_error is declared to return an int; the throw keeps that
// promise in the compiler's eyes.
void raise_no_self(lua_State *L, const char *method)
{
    luaL_error(L, "[Lua] %s called on an object that is gone", method);
    throw std::logic_error("luaL_error returned");  // it never does
}

int release_handle(lua_State *L)
{
    // Finalizers raise nothing: a value that is not a handle gives back
    // nothing.
    if (!is_handle(L, 1))
        return 0;
    WeakBlock **slot = static_cast<WeakBlock **>(lua_touserdata(L, 1));
    WeakBlock *block = *slot;
    // The slot is empty after an earlier release, or when push_new_handle failed between setting
    // the metatable and taking the count.
    if (block == NO_WEAK_BLOCK || !weak::is_block(block))
        return 0;
    // Cleared first: a second call, or one from a finalizer run again,
    // releases nothing.
    *slot = NO_WEAK_BLOCK;
    release_weak_block(block);
    return 0;
}

} // namespace script

} // namespace vko
