#pragma once

// Script classes: the class table that is at once a class's global, the
// metatable of its handles or values and the holder of its methods, and the
// thunks through which scripts call bound member functions.
//
// A class declares its binding once, next to itself:
//
//     // header
//     VKO_SCRIPT_CLASS(ChildTimer, "ChildTimer", Timer);
//     // source
//     void ScriptBinding<ChildTimer>::methods(ScriptMethods<ChildTimer> &m)
//     {
//         m.property<&ChildTimer::multiplier>("multiplier");
//         m.method<&ChildTimer::pause>("pause");
//     }
//
// The class itself derives from ScriptReferenceBase and
// ScriptReference<ChildTimer>, whose constructor records the class, and has
// VKO_SCRIPT_OBJECT(ChildTimer, push_cached_handle) in its body (or only
// VKO_SCRIPT_REGISTRATION(ChildTimer) when it writes its type queries and
// push itself).

#include "veskox/collections/symboltable.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptreference.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "lua.h"

namespace vko {

class ScriptValueBase;

template <class C> struct ScriptBinding;
template <class C> class ScriptMethods;

// What a class without a script base names as its base.
struct NoScriptBase {};

#define VKO_SCRIPT_CLASS(Class, script_name, BaseClass)                                                          \
    template <> struct ScriptBinding<Class> {                                                                    \
        static constexpr const char *NAME = script_name;                                                        \
        using Base = BaseClass;                                                                                  \
        static void methods(ScriptMethods<Class> &m);                                                            \
    }

#define VKO_SCRIPT_REGISTRATION(Class)                                                                           \
    static void register_script_class(lua_State *L) { ::vko::script::class_registration<Class>(L); }

// The members of a script class: its registration, the type queries of both
// its bases answering alike (its own id, its script bases' and the weak
// pointer id), and its push by one of the two policies (push_new_handle or
// push_cached_handle).
#define VKO_SCRIPT_OBJECT(Class, push_policy)                                                                   \
    VKO_SCRIPT_REGISTRATION(Class)                                                                               \
    bool is_a(uint32_t id) const override { return ::vko::script::class_is_a<Class>(*this, id); }                \
    uint32_t type_id() const override { return TYPE_ID; }                                                       \
    void push(lua_State *L) override { ::vko::ScriptReference<Class>::push_policy(L, this); }

namespace script {

template <class C> void class_registration(lua_State *L);

template <class C> bool class_is_a(const C &object, uint32_t id)
{
    using Base = typename ScriptBinding<C>::Base;
    if constexpr (std::is_same_v<Base, NoScriptBase>)
        return id == C::TYPE_ID || id == CanHaveWeakPointer::TYPE_ID;
    else
        return id == C::TYPE_ID || object.Base::is_a(id);
}

// The class index of each value class, the same in every interpreter: given the
// first time its registration runs.
template <class C> inline int class_index = 0;

// The registry table of class tables, under their class indices.
void push_class_tables(lua_State *L);
// Pushes the class table of that index in this state (nil when absent).
void push_class_table(lua_State *L, int index);
// Whether this state holds a class table under that index.
bool has_class_table(lua_State *L, int index);

// Builds a class table: gives the class an index when it has none, stores
// the table in the registry under it, as the global of the name and in
// "__classes". Leaves the table on top.
void create_class_table(lua_State *L, int &index, const char *name);

// Appends a name to the list field ("__properties", "__property_writers")
// of the class table at index.
void append_name(lua_State *L, int table, const char *list, const char *name);

// Makes calling the class table at index (absolute) call construct, which
// gets the class table as its first argument.
void set_constructor(lua_State *L, int table, lua_CFunction construct);

// A bound function refusing its arguments (ArgumentError), meeting a file
// that fails its checks (DataError) or calling a script that failed (a
// LuaError) raises a script error where the script called it, with the
// error's text: a pcall or a coroutine around the call
// catches it, and the caller's stack is there for the error report. Every
// other engine error (the engine's own state, memory) leaves as it came.
[[noreturn]] void raise_refusal(lua_State *L, const ErrorWithCStack &refusal);
template <class Body> int refusals_as_script_errors(lua_State *L, Body &&body)
{
    try {
        return body();
    } catch (const ArgumentError &refusal) {
        raise_refusal(L, refusal);
    } catch (const DataError &refusal) {
        raise_refusal(L, refusal);
    } catch (const ScriptFailure &failure) { // a script the method called failed: the caller's script fails with it
        raise_refusal(L, failure);
    }
}

// Engine errors met on a script's behalf (a damaged file, a name the
// engine does not know) become refusals, so they reach the script as errors
// it can catch; running out of memory leaves as it came.
template <class Body> int as_script_error(Body &&body)
{
    try {
        return body();
    } catch (const ArgumentError &) {
        throw;
    } catch (const DataError &) {
        throw;
    } catch (const OOMException &) {
        throw;
    } catch (const ErrorWithCStack &error) {
        throw ArgumentError(error.what());
    } catch (const std::range_error &error) { // a file or value that ends early
        throw ArgumentError(error.what());
    }
}

// Pushes f as a C function that turns its refusals into script errors.
void push_guarded_function(lua_State *L, lua_CFunction f);

// Raised by a thunk whose self is gone, garbage or of another class: the
// method is never entered without its object.
[[noreturn]] void raise_missing_self(lua_State *L, const char *class_name);

// Whether classes may be recorded from this thread: the main thread, or any
// while the main thread is not known yet.
bool may_register_classes();

// The fields every class table carries: "__index", the kind flags,
// "type_name", "type_id" (a light userdata) and the property lists.
void set_common_fields(lua_State *L, int table, const char *name, uint32_t type_id, bool reference);

// Whether the value is a userdata carrying the table of that class index.
bool is_value_of_class(lua_State *L, int index, int class_index);

// Reads a stack value as a value type: the bytes of a userdata whose
// metatable is that class's table; false otherwise.
bool read_value_bytes(lua_State *L, int index, int class_index, void *out, size_t size);
// The script data of a value of that class, null for any other value.
void *find_value_data(lua_State *L, int index, int class_index, size_t size);

// The handle's object as a C: null for nil and for an object that is gone,
// garbage or of another class; a script error for a value that is no handle.
template <class C> C *resolve(lua_State *L, int index)
{
    CanHaveWeakPointer *object = resolve_handle(L, index, CanHaveWeakPointer::TYPE_ID);
    if (object == nullptr)
        return nullptr;
    if constexpr (requires { static_cast<C *>(object); })
        if (typeid(*object) == typeid(C)) // most handles are of their method's own class: no search of the bases
            return static_cast<C *>(object);
    return dynamic_cast<C *>(object);
}

template <class T> struct IsScriptObject {
    static constexpr bool value = std::is_base_of_v<CanHaveWeakPointer, T>;
};

// Argument conversions, as the thunks read them: missing or mistyped
// numbers, booleans and texts give 0, false, "" or the empty name; an object
// parameter takes nil or a handle (null when its object is gone, garbage or
// of another class); a value parameter takes only a value of its class.
template <class T, class = void> struct Arg;

// Script numbers into integers saturate; NaN gives 0.
template <class T> T number_to(lua_Number number)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(number);
    } else {
        if (!(number == number))
            return 0;
        if (number <= static_cast<lua_Number>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        if (number >= static_cast<lua_Number>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(number);
    }
}

template <class T> struct Arg<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
    static T read(lua_State *L, int index) { return number_to<T>(lua_tonumber(L, index)); }
};
template <> struct Arg<bool> {
    static bool read(lua_State *L, int index) { return lua_toboolean(L, index) != 0; }
};
template <> struct Arg<idstring> {
    static idstring read(lua_State *L, int index)
    {
        return lua_type(L, index) == LUA_TSTRING ? idstring(lua_tostring(L, index)) : idstring();
    }
};
// Text takes a string or a number's text, converted in place as Lua's own
// conversion does; anything else gives "".
template <> struct Arg<std::string> {
    static std::string read(lua_State *L, int index)
    {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        return text != nullptr ? std::string(text, length) : std::string();
    }
};
template <> struct Arg<const std::string &> : Arg<std::string> {};
template <> struct Arg<const char *> {
    static const char *read(lua_State *L, int index)
    {
        const char *text = lua_tostring(L, index);
        return text != nullptr ? text : "";
    }
};
template <> struct Arg<lua_State *> {
    static lua_State *read(lua_State *L, int) { return L; }
};
template <class T> struct Arg<T *, std::enable_if_t<IsScriptObject<T>::value>> {
    static T *read(lua_State *L, int index) { return resolve<T>(L, index); }
};
// Value types: copied from the script data; anything but a value of that
// class is a script error.
[[noreturn]] void raise_not_a_value(lua_State *L, int index, const char *class_name);
template <class T> struct Arg<T, std::enable_if_t<std::is_base_of_v<ScriptValueBase, T>>> {
    static T read(lua_State *L, int index)
    {
        T value;
        if (!read_value_bytes(L, index, class_index<T>, value.data(), value.data_size()))
            raise_not_a_value(L, index, ScriptBinding<T>::NAME);
        return value;
    }
};
template <class T> struct Arg<const T &, std::enable_if_t<std::is_base_of_v<ScriptValueBase, T>>> : Arg<T> {};

template <class T> constexpr int arg_slots()
{
    if constexpr (std::is_same_v<T, lua_State *>)
        return 0;
    else
        return 1;
}

// Result pushes: the number of results.
template <class T, class = void> struct Result;

template <class T> struct Result<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
    static int push(lua_State *L, T value)
    {
        lua_pushnumber(L, static_cast<lua_Number>(value));
        return 1;
    }
};
template <> struct Result<bool> {
    static int push(lua_State *L, bool value)
    {
        lua_pushboolean(L, value);
        return 1;
    }
};
template <> struct Result<idstring> {
    static int push(lua_State *L, idstring value)
    {
        lua_pushstring(L, value.c_str());
        return 1;
    }
};
template <> struct Result<std::string> {
    static int push(lua_State *L, const std::string &value)
    {
        lua_pushlstring(L, value.data(), value.size());
        return 1;
    }
};
template <> struct Result<const std::string &> : Result<std::string> {};
template <> struct Result<const char *> {
    static int push(lua_State *L, const char *value)
    {
        lua_pushstring(L, value);
        return 1;
    }
};
template <class T> struct Result<T *, std::enable_if_t<IsScriptObject<T>::value>> {
    static int push(lua_State *L, T *object)
    {
        if (object == nullptr)
            lua_pushnil(L);
        else
            object->push(L);
        return 1;
    }
};
template <class T> struct Result<T &, std::enable_if_t<IsScriptObject<T>::value>> {
    static int push(lua_State *L, T &object)
    {
        object.push(L);
        return 1;
    }
};
template <class T> struct Result<T, std::enable_if_t<std::is_base_of_v<ScriptValueBase, T>>> {
    static int push(lua_State *L, const T &value)
    {
        value.push(L);
        return 1;
    }
};

template <class... A, size_t... I>
auto read_args([[maybe_unused]] lua_State *L, [[maybe_unused]] int first, std::index_sequence<I...>)
{
    constexpr int slots[] = {0, arg_slots<A>()...};
    int offsets[sizeof...(A) + 1] = {};
    for (size_t i = 1; i <= sizeof...(A); ++i)
        offsets[i] = offsets[i - 1] + slots[i];
    return std::tuple<std::decay_t<A>...>(Arg<A>::read(L, first + offsets[I])...);
}

template <class R, class F, class Tuple> int call_and_push(lua_State *L, F &&f, Tuple &&args)
{
    if constexpr (std::is_void_v<R>) {
        std::apply(std::forward<F>(f), std::forward<Tuple>(args));
        return 0;
    } else {
        return Result<R>::push(L, std::apply(std::forward<F>(f), std::forward<Tuple>(args)));
    }
}

template <class T> struct MemberTraits;
template <class R, class D, class... A> struct MemberTraits<R (D::*)(A...)> {
    template <auto F> static int call(lua_State *L, D *self)
    {
        auto args = read_args<A...>(L, 2, std::index_sequence_for<A...>{});
        return call_and_push<R>(L, [self](auto &&...a) -> R { return (self->*F)(std::forward<decltype(a)>(a)...); },
                                std::move(args));
    }
};
template <class R, class D, class... A> struct MemberTraits<R (D::*)(A...) const> {
    template <auto F> static int call(lua_State *L, const D *self)
    {
        auto args = read_args<A...>(L, 2, std::index_sequence_for<A...>{});
        return call_and_push<R>(L, [self](auto &&...a) -> R { return (self->*F)(std::forward<decltype(a)>(a)...); },
                                std::move(args));
    }
};
template <class T> struct FunctionTraits;
template <class R, class... A> struct FunctionTraits<R (*)(A...)> {
    template <auto F> static int call(lua_State *L, int first)
    {
        auto args = read_args<A...>(L, first, std::index_sequence_for<A...>{});
        return call_and_push<R>(L, F, std::move(args));
    }
};

template <class T> struct IsConstMember : std::false_type {};
template <class R, class D, class... A> struct IsConstMember<R (D::*)(A...) const> : std::true_type {};

// Calls body(self) with argument 1 as a C. A value class's self is a copy
// of the script data, written back when the body may have changed it; a
// reference class's self must be a live object.
template <class C, bool CHANGES, class Body> int with_self(lua_State *L, Body &&body)
{
    if constexpr (std::is_base_of_v<ScriptValueBase, C>) {
        C self = Arg<C>::read(L, 1);
        const int results = body(self);
        if constexpr (CHANGES)
            std::memcpy(lua_touserdata(L, 1), self.data(), self.data_size());
        return results;
    } else {
        C *self = resolve<C>(L, 1);
        if (self == nullptr)
            raise_missing_self(L, ScriptBinding<C>::NAME);
        return body(*self);
    }
}

// The thunk of a member function bound in class C's table.
template <class C, auto F> int method_thunk(lua_State *L)
{
    return refusals_as_script_errors(L, [L] {
        return with_self<C, !IsConstMember<decltype(F)>::value>(
            L, [L](C &self) { return MemberTraits<decltype(F)>::template call<F>(L, &self); });
    });
}

// A function bound with self: int f(lua_State *, C &).
template <class C, auto F> int self_function_thunk(lua_State *L)
{
    return refusals_as_script_errors(L, [L] { return with_self<C, true>(L, [L](C &self) { return F(L, self); }); });
}

// A function without self: its parameters begin at index 1.
template <auto F> int function_thunk(lua_State *L)
{
    return refusals_as_script_errors(L, [L] { return FunctionTraits<decltype(F)>::template call<F>(L, 1); });
}

} // namespace script

// The method table being filled for class C; bindings of C's script base
// have already been run into it.
template <class C> class ScriptMethods {
public:
    ScriptMethods(lua_State *L, int table) : _state(L), _table(table) {}

    template <auto F> void method(const char *name) { put(name, &script::method_thunk<C, F>); }
    template <auto F> void property(const char *name)
    {
        method<F>(name);
        script::append_name(_state, _table, "__properties", name);
    }
    template <auto F> void writer(const char *name)
    {
        method<F>(name);
        script::append_name(_state, _table, "__property_writers", name);
    }
    // int f(lua_State *L, C &self): reads its own arguments from index 2.
    template <auto F> void custom(const char *name) { put(name, &script::self_function_thunk<C, F>); }
    template <auto F> void custom_property(const char *name)
    {
        custom<F>(name);
        script::append_name(_state, _table, "__properties", name);
    }
    template <auto F> void custom_writer(const char *name)
    {
        custom<F>(name);
        script::append_name(_state, _table, "__property_writers", name);
    }
    // A function called without self.
    template <auto F> void function(const char *name) { put(name, &script::function_thunk<F>); }
    // Calling the class table calls f, which gets the class table first.
    void constructor(lua_CFunction f) { script::set_constructor(_state, _table, f); }

    // A function written against the stack: called through the same guard
    // as the thunks, so that its refusals are script errors too.
    void set(const char *name, lua_CFunction f)
    {
        script::push_guarded_function(_state, f);
        lua_setfield(_state, _table, name);
    }
    lua_State *state() const { return _state; }
    int table() const { return _table; }

private:
    // A thunk: it guards itself.
    void put(const char *name, lua_CFunction thunk)
    {
        lua_pushcfunction(_state, thunk);
        lua_setfield(_state, _table, name);
    }

    lua_State *_state;
    int _table;
};

namespace script {

// Runs the bindings of C's script bases, then C's own, into the table.
template <class C> void run_methods(lua_State *L, int table)
{
    using Base = typename ScriptBinding<C>::Base;
    if constexpr (!std::is_same_v<Base, NoScriptBase>)
        run_methods<Base>(L, table);
    ScriptMethods<C> methods(L, table);
    ScriptBinding<C>::methods(methods);
}

// The registration function of reference class C.
template <class C> void class_registration(lua_State *L)
{
    const int top = lua_gettop(L);
    int index = ScriptReference<C>::class_index();
    create_class_table(L, index, ScriptBinding<C>::NAME);
    ScriptReference<C>::set_class_index(index);
    const int table = lua_gettop(L);
    set_common_fields(L, table, ScriptBinding<C>::NAME, C::TYPE_ID, true);
    const std::pair<const char *, lua_CFunction> entries[] = {
        {"__gc", &script::release_handle},
        {"__eq", &ScriptReference<C>::script_equals},
        {"alive", &ScriptReference<C>::script_alive},
        {"key", &ScriptReference<C>::script_key},
        {"__tostring", &ScriptReference<C>::script_tostring},
        {"tostring", &ScriptReference<C>::script_tostring},
        {"extension", &ScriptReference<C>::script_extension},
        {"set_extension", &ScriptReference<C>::script_set_extension},
    };
    for (const auto &[name, function] : entries) {
        if (std::strcmp(name, "tostring") == 0)
            lua_getfield(L, table, "__tostring");  // the same function
        else
            lua_pushcfunction(L, function);
        lua_setfield(L, table, name);
    }
    run_methods<C>(L, table);
    lua_settop(L, top);
}

} // namespace script

} // namespace vko
