/*
 * Registers C++ classes with Lua by building one table per class, reachable both as a global and
 * through a class index in the registry's class list. The two classes share that builder and
 * differ in how they push handles and in what happens when the last reference goes. Registration
 * works on one Lua state at a time, while class indices and Note's counters belong to the whole
 * process.
 */
#pragma once

// Two small script classes for tests of the object binding: Widget is
// engine-owned and pushed through the cached handle; Note is owned by its
// script handles and counts its deletions. Their class tables carry the
// generic fields and per-object functions a class table has, plus a few
// methods that resolve their arguments.

#include "veskox/script/scriptreference.h"

#include "lauxlib.h"
#include "lua.h"

#include <string>

namespace vko::testing {

// Hands out 1001, 1002 and so on. The counter is shared by every source file that includes this,
// since an inline function has a single static.
inline int next_test_class_index()
{
    static int counter = 1000;
    return ++counter;
}

// Leaves the stack at the height it found. The registry's list and the global keep the table alive
// after that.
template <class T> void build_test_class_table(lua_State *L, const char *name, const luaL_Reg *methods)
{
    const int top = lua_gettop(L);
    lua_newtable(L);
    // Zero means no index has been given yet. A class registered again in another state keeps its
    // index.
    if (ScriptReference<T>::class_index() == 0)
        ScriptReference<T>::set_class_index(next_test_class_index());
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::CLASS_TABLE_REFERENCE);
    // The stack holds the class table below the list, so -2 is the class table here and the list
    // in the next call, which pops the copy.
    lua_pushvalue(L, -2);
    lua_rawseti(L, -2, ScriptReference<T>::class_index());
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_setglobal(L, name);
    // Expects the class table on top of the stack; setfield pops the function, so it is on top
    // again afterwards.
    const auto set_function = [&](const char *field, lua_CFunction function) {
        lua_pushcfunction(L, function);
        lua_setfield(L, -2, field);
    };
    // The table is its own __index, so a handle that has it as metatable finds the methods in it.
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    set_function("__gc", &script::release_handle);
    set_function("__eq", &ScriptReference<T>::script_equals);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "script_reference");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "script_value");
    lua_pushstring(L, name);
    lua_setfield(L, -2, "type_name");
    lua_pushlightuserdata(L, reinterpret_cast<void *>(static_cast<uintptr_t>(T::TYPE_ID)));
    lua_setfield(L, -2, "type_id");
    set_function("alive", &ScriptReference<T>::script_alive);
    set_function("key", &ScriptReference<T>::script_key);
    set_function("__tostring", &ScriptReference<T>::script_tostring);
    set_function("tostring", &ScriptReference<T>::script_tostring);
    set_function("extension", &ScriptReference<T>::script_extension);
    set_function("set_extension", &ScriptReference<T>::script_set_extension);
    // Accepts a null list as well as one ended by a null name. Running last, it lets a class's
    // method replace a generic field of the same name.
    for (const luaL_Reg *m = methods; m != nullptr && m->name != nullptr; ++m)
        set_function(m->name, m->func);
    lua_settop(L, top);
}

class Widget : public ScriptReferenceBase, public ScriptReference<Widget> {
public:
    static constexpr uint32_t TYPE_ID = 0x7E570001;

    explicit Widget(std::string n = "widget") : name(std::move(n)) {}

    uint32_t type_id() const override { return TYPE_ID; }
    bool is_a(uint32_t id) const override { return ScriptReference<Widget>::is_a(id); }
    void push(lua_State *L) override { push_cached_handle(L, this); }

    static void register_script_class(lua_State *L)
    {
        static const luaL_Reg methods[] = {{"name", &script_name}, {"same", &script_same}, {nullptr, nullptr}};
        build_test_class_table<Widget>(L, "Widget", methods);
    }

    std::string name;

private:
    static int script_name(lua_State *L)
    {
        lua_pushstring(L, self(L, "name").name.c_str());
        return 1;
    }
    // Whether argument 2 resolves to the same widget.
    static int script_same(lua_State *L)
    {
        // Two arguments that both resolve to nothing count as different, because of the null
        // check.
        Widget *self = from_script(L, 1);
        Widget *other = from_script(L, 2);
        lua_pushboolean(L, self != nullptr && self == other);
        return 1;
    }
};

class Note : public ScriptReferenceBase, public ScriptReference<Note> {
public:
    static constexpr uint32_t TYPE_ID = 0x7E570002;
    // Both counters run on across tests until one sets them back.
    static inline int deletions = 0;
    static inline int last_references = 0;

    ~Note() override { ++deletions; }

    uint32_t type_id() const override { return TYPE_ID; }
    bool is_a(uint32_t id) const override { return ScriptReference<Note>::is_a(id); }
    void push(lua_State *L) override { push_new_handle(L, this); }
    // Owned by its script handles.
    void on_last_reference() override
    {
        // Counted before the delete, as no member may be touched after it. A Note deleted directly
        // raises only deletions.
        ++last_references;
        delete this;
    }

    static void register_script_class(lua_State *L) { build_test_class_table<Note>(L, "Note", nullptr); }
};

} // namespace vko::testing
