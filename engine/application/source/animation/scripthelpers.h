#pragma once

// What the animation script methods share.

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lauxlib.h"
#include "lua.h"

namespace animation {

using vko::script::as_script_error;

inline void push_name(lua_State *L, const std::string &name) { lua_pushlstring(L, name.data(), name.size()); }
inline void push_name(lua_State *L, vko::idstring name) { lua_pushstring(L, name.c_str()); }

// A new array table of the names, from index 1.
template <class Name> int push_names(lua_State *L, const std::vector<Name> &names)
{
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        push_name(L, names[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// A new array table of the objects' handles, from index 1.
template <class T> int push_objects(lua_State *L, const std::vector<T *> &objects)
{
    lua_createtable(L, static_cast<int>(objects.size()), 0);
    for (size_t i = 0; i < objects.size(); ++i) {
        objects[i]->push(L);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

namespace detail {

template <class T> struct Parameters;
template <class R, class C, class... A> struct Parameters<R (C::*)(A...)> {
    using Types = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A> struct Parameters<R (C::*)(A...) const> {
    using Types = std::tuple<std::decay_t<A>...>;
};

// The Lua type a parameter takes, or LUA_TNONE when the plain conversion holds.
template <class T> constexpr int script_type()
{
    if constexpr (std::is_same_v<T, bool>)
        return LUA_TBOOLEAN;
    else if constexpr (std::is_arithmetic_v<T>)
        return LUA_TNUMBER;
    else if constexpr (std::is_same_v<T, vko::idstring> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, const char *>)
        return LUA_TSTRING;
    else
        return LUA_TNONE;
}

template <class Types, size_t... I> void check_types(lua_State *L, std::index_sequence<I...>)
{
    constexpr int wanted[] = {script_type<std::tuple_element_t<I, Types>>()..., LUA_TNONE};
    for (size_t i = 0; i < sizeof...(I); ++i) {
        const int index = static_cast<int>(i) + 2; // after self
        if (wanted[i] != LUA_TNONE && lua_type(L, index) != wanted[i])
            luaL_typerror(L, index, lua_typename(L, wanted[i]));
    }
}

} // namespace detail

// The standard thunk of member F behind a check of the arguments' script
// types (string for names and texts, number, boolean): a script passing a
// name where a number belongs gets Lua's own "bad argument" error, which it
// can catch, instead of a silent 0 or empty name.
template <class C, auto F> int checked_thunk(lua_State *L)
{
    using Types = typename detail::Parameters<decltype(F)>::Types;
    detail::check_types<Types>(L, std::make_index_sequence<std::tuple_size_v<Types>>{});
    return vko::script::method_thunk<C, F>(L);
}

// Binds member F under its checked thunk, as a method or also as a property.
template <auto F, class C> void checked(vko::ScriptMethods<C> &m, const char *name)
{
    m.set(name, &checked_thunk<C, F>);
}
template <auto F, class C> void checked_property(vko::ScriptMethods<C> &m, const char *name)
{
    checked<F>(m, name);
    vko::script::append_name(m.state(), m.table(), "__properties", name);
}
template <auto F, class C> void checked_writer(vko::ScriptMethods<C> &m, const char *name)
{
    checked<F>(m, name);
    vko::script::append_name(m.state(), m.table(), "__property_writers", name);
}

// A name argument: a string, else Lua's own "bad argument" error.
inline vko::idstring name_argument(lua_State *L, int index)
{
    luaL_checktype(L, index, LUA_TSTRING);
    return vko::idstring(lua_tostring(L, index));
}

} // namespace animation
