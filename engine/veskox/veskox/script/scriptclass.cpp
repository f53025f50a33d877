/*
 * Builds the Lua tables that stand for script classes, recognises values by them and raises the
 * errors that bound functions report to scripts. create_class_table files a new table under the
 * class's index, and the other builders then fill it in. A value belongs to a class when its
 * metatable is the very table stored under that index. The index counter is shared by the whole
 * process and has no lock, while the tables belong to one Lua state each.
 */
#include "veskox/script/scriptclass.h"

#include "veskox/utility/error.h"
#include "veskox/threads/threadregistry.h"

#include "lauxlib.h"

#include <cstdlib>

namespace vko::script {

namespace {

// The counter shared by reference and value classes.
int class_index_counter = 0;

// The function it guards is its upvalue.
int guarded_function(lua_State *L)
{
    const auto f = reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)));
    return refusals_as_script_errors(L, [L, f] { return f(L); });
}

} // namespace

void push_class_tables(lua_State *L) { lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::CLASS_TABLE_REFERENCE); }

void push_class_table(lua_State *L, int index)
{
    push_class_tables(L);
    lua_rawgeti(L, -1, index);
    // Takes out the table of class tables from underneath, so that exactly one value is added to
    // the stack.
    lua_remove(L, -2);
}

bool has_class_table(lua_State *L, int index)
{
    // Indices are handed out from 1, so 0 means that the class has not been given one.
    if (index == 0)
        return false;
    luaL_checkstack(L, 2, "looking up a class");
    push_class_table(L, index);
    const bool found = lua_istable(L, -1);
    lua_pop(L, 1);
    return found;
}

void create_class_table(lua_State *L, int &index, const char *name)
{
    luaL_checkstack(L, 4, "registering a class");
    lua_newtable(L);
    // An absolute index, which stays right while the pushes below move the top.
    const int table = lua_gettop(L);
    // An index given earlier is kept, so registering the class in a second state files its table
    // under the same number there.
    if (index == 0)
        index = ++class_index_counter;
    push_class_tables(L);
    lua_pushvalue(L, table);
    lua_rawseti(L, -2, index);
    lua_pop(L, 1);
    lua_pushvalue(L, table);
    lua_setglobal(L, name);
    lua_getglobal(L, "__classes");
    if (!lua_isnil(L, -1)) {
        lua_pushvalue(L, table);
        lua_setfield(L, -2, name);
    }
    // Pops the list, or the nil found when the state has no "__classes".
    lua_pop(L, 1);
}

// The table index must be absolute: each value is pushed before it is stored, so an index of -1
// would then mean the value and not the table.
void set_common_fields(lua_State *L, int table, const char *name, uint32_t type_id, bool reference)
{
    // The table is its own "__index", so a handle or value that has it as metatable finds the
    // methods in it.
    lua_pushvalue(L, table);
    lua_setfield(L, table, "__index");
    lua_pushboolean(L, reference);
    lua_setfield(L, table, "script_reference");
    lua_pushboolean(L, !reference);
    lua_setfield(L, table, "script_value");
    lua_pushstring(L, name);
    lua_setfield(L, table, "type_name");
    lua_pushlightuserdata(L, reinterpret_cast<void *>(static_cast<uintptr_t>(type_id)));
    lua_setfield(L, table, "type_id");
    lua_newtable(L);
    lua_setfield(L, table, "__properties");
    lua_newtable(L);
    lua_setfield(L, table, "__property_writers");
}

void append_name(lua_State *L, int table, const char *list, const char *name)
{
    lua_getfield(L, table, list);
    lua_pushstring(L, name);
    // With two names in the list, the length is 2 and the new name goes to 3; the store pops the
    // name, leaving the list for the pop below.
    lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);
}

void push_guarded_function(lua_State *L, lua_CFunction f)
{
    lua_pushlightuserdata(L, reinterpret_cast<void *>(f));
    lua_pushcclosure(L, &guarded_function, 1);
}

void raise_refusal(lua_State *L, const ErrorWithCStack &refusal)
{
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    luaL_error(L, "%s", refusal.what());
    std::abort();  // luaL_error does not return
}

void set_constructor(lua_State *L, int table, lua_CFunction construct)
{
    // Lua looks for "__call" in the metatable of what is called, so the class table gets a
    // metatable of its own.
    luaL_checkstack(L, 3, "class constructor");
    lua_createtable(L, 0, 1);
    push_guarded_function(L, construct);
    lua_setfield(L, -2, "__call");
    lua_setmetatable(L, table);
}

void raise_missing_self(lua_State *L, const char *class_name)
{
    lua_Debug ar;
    const char *method = "?";
    // Level 0 is the C function now running. Lua names it after the way it was called and may find
    // no name, in which case "?" stays.
    if (lua_getstack(L, 0, &ar) != 0 && lua_getinfo(L, "n", &ar) != 0 && ar.name != nullptr)
        method = ar.name;
    luaL_error(L, "[Lua] %s:%s called without a live %s", class_name, method, class_name);
    std::abort();  // luaL_error does not return
}

void raise_not_a_value(lua_State *L, int index, const char *class_name)
{
    luaL_typerror(L, index, class_name);
    std::abort();  // luaL_typerror does not return
}

bool may_register_classes() { return ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD); }

bool is_value_of_class(lua_State *L, int index, int class_index)
{
    // lua_getmetatable pushes nothing when it finds none, so this early return leaves the stack as
    // it was.
    if (class_index == 0 || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return false;
    push_class_table(L, class_index);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

bool read_value_bytes(lua_State *L, int index, int class_index, void *out, size_t size)
{
    const void *data = find_value_data(L, index, class_index, size);
    if (data == nullptr)
        return false;
    // Reached only when the userdata is exactly size bytes long; on a mismatch out is left
    // untouched.
    std::memcpy(out, data, size);
    return true;
}

// The pointer leads into the userdata's own memory, so it is good only while Lua keeps that value
// alive.
void *find_value_data(lua_State *L, int index, int class_index, size_t size)
{
    // The class first: lua_objlen would turn a number into a string in place.
    if (!is_value_of_class(L, index, class_index) || lua_objlen(L, index) != size)
        return nullptr;
    return lua_touserdata(L, index);
}

} // namespace vko::script
