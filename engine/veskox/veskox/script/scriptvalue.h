#pragma once

// Small types that scripts get by value: a pushed value is a full userdata
// holding exactly the type's data bytes, with the value class's table as its
// metatable, so a script's copy never aliases engine memory and needs no
// finaliser.

#include "veskox/script/scriptclass.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct lua_State;
struct luaL_Reg;

namespace vko {

class Archive;

class ScriptValueBase {
public:
    virtual uint32_t type_id() const = 0;
    virtual bool is_type(uint32_t type_id) const = 0;
    virtual bool is_a(uint32_t type_id) const = 0;
    // Pushes a userdata copy of the data bytes.
    virtual void push(lua_State *L) const = 0;
    virtual ScriptValueBase *clone() const = 0;
    virtual void read(Archive &archive) = 0;
    virtual void write(Archive &archive) const = 0;
    virtual void *data() = 0;
    const void *data() const { return const_cast<ScriptValueBase *>(this)->data(); }
    // Always more than 4, so values never look like object handles.
    virtual size_t data_size() const = 0;
    virtual ~ScriptValueBase() = default;
};

namespace script {

// Pushes a userdata of the bytes with the class table of that index.
void push_value(lua_State *L, int class_index, const void *data, size_t size);

using ValueCreator = ScriptValueBase *(*)();
// Enters a value class in the type-id factory, which serializer and variant
// reads create values through.
void add_value_type(uint32_t type_id, const int *class_index, ValueCreator create);
// Registers a value class in a state: the type-id factory entry, the class
// table with the value classes' fields. Leaves the table on top.
void create_value_class(lua_State *L, int &class_index, const char *name, uint32_t type_id, ValueCreator create);

// A new value read from the stack, owned by the caller; null when the value
// is not a userdata, has no metatable or its type id is unknown.
ScriptValueBase *read_value(lua_State *L, int index);
// A new default value of that type id, owned by the caller; null when no
// value class of the id has registered.
ScriptValueBase *create_value(uint32_t type_id);

// Pushes onto the target a copy of the value at index (absolute) in the
// source; false, pushing nothing, when it is no value or its class is not
// registered in the target.
bool push_value_copy(lua_State *source, int index, lua_State *target);

template <class T> void register_value_class_once();

// Adds the members (ending in {nullptr, nullptr}) to the class table at
// index; calling the class table then calls construct, which gets the class
// table first.
void add_value_members(lua_State *L, int table, const luaL_Reg *members, lua_CFunction construct);
// Sets the global of that name to a new table of the functions.
void set_library(lua_State *L, const char *name, const luaL_Reg *functions);

// The script data of the T at index, to read or overwrite in place; a
// script error for any other value.
template <class T> void *value_data(lua_State *L, int index)
{
    void *data = find_value_data(L, index, class_index<T>, T::DATA_SIZE);
    if (data == nullptr)
        raise_not_a_value(L, index, ScriptBinding<T>::NAME);
    return data;
}

// The T argument at index, copied into this thread's slot of that index,
// where it stays until the same index is converted again on this thread.
// A script error for any other value; from index 32 on "Lua C stack smashed".
template <class T> T &arg_value(lua_State *L, int index)
{
    thread_local std::array<T, ARGUMENT_SLOTS> slots;
    const int32_t slot = argument_slot(L, index, "script/var", 813);
    T &value = slots[static_cast<size_t>(slot)];
    std::memcpy(value.data(), value_data<T>(L, slot), T::DATA_SIZE);
    return value;
}

} // namespace script

template <class T> class ScriptValue : public ScriptValueBase {
public:
    ScriptValue() { script::register_value_class_once<T>(); }
    ScriptValue(const ScriptValue &) : ScriptValue() {}
    ScriptValue &operator=(const ScriptValue &) { return *this; }

    uint32_t type_id() const override { return T::TYPE_ID; }
    bool is_type(uint32_t type_id) const override { return type_id == T::TYPE_ID; }
    bool is_a(uint32_t type_id) const override { return type_id == T::TYPE_ID; }
    void push(lua_State *L) const override { script::push_value(L, script::class_index<T>, data(), data_size()); }

    static bool is_value(lua_State *L, int index) { return script::is_value_of_class(L, index, script::class_index<T>); }
    T *object() { return static_cast<T *>(this); }
};

namespace script {

template <class T> void value_class_registration(lua_State *L)
{
    const int top = lua_gettop(L);
    create_value_class(L, class_index<T>, ScriptBinding<T>::NAME, T::TYPE_ID,
                       []() -> ScriptValueBase * { return new T(); });
    ScriptMethods<T> methods(L, lua_gettop(L));
    ScriptBinding<T>::methods(methods);
    lua_settop(L, top);
}

template <class T> void register_value_class_once()
{
    static bool registered = false;
    if (registered || !may_register_classes())
        return;
    registered = true;
    LuaInterpreter::register_class(&value_class_registration<T>);
}

// One at namespace scope in a value class's source enters the class in the
// type-id factory at process start: a stream holding such a value reads
// before anything has made one.
template <class T> struct ValueTypeEntry {
    ValueTypeEntry()
    {
        add_value_type(T::TYPE_ID, &class_index<T>, []() -> ScriptValueBase * { return new T(); });
    }
};

// Registers class C in this state: recorded once per process for every
// interpreter made later, and run here unless the state holds its table
// already. A second table would part the values and handles made with the
// first from their class.
template <class C> void register_class_in(lua_State *L)
{
    if constexpr (std::is_base_of_v<ScriptValueBase, C>) {
        register_value_class_once<C>();
        if (!has_class_table(L, class_index<C>))
            value_class_registration<C>(L);
    } else {
        ScriptReference<C>::record_class();
        if (!has_class_table(L, ScriptReference<C>::class_index()))
            C::register_script_class(L);
    }
}

} // namespace script

} // namespace vko
