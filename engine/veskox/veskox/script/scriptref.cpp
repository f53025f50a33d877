/*
 * Lets C++ hold Lua values beyond the life of a stack slot. ScriptRef stores a value in the Lua
 * registry and remembers the reference, the main thread and the interpreter's version; push checks
 * all three before it reads the value back. ScriptTable reads and writes a referenced table
 * through push, and ScriptCallback keeps a function with its bound arguments as references until
 * call. A flag shared by the whole process stops references from touching Lua during shutdown.
 */
#include "veskox/script/scriptref.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptreference.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <atomic>
#include <cstring>

namespace vko {

namespace {

// The source and lines the checks report: error reports and logs have
// always shown these, whatever this file's own lines are.
constexpr char SOURCE[] = "script/var";
constexpr int VERSION_LINE = 86;
// Shared by push, state and bind_argument, so a report with this line does not tell which of them
// failed.
constexpr int DEREFERENCE_LINE = 1492;

// While set, release returns at once, so references destroyed late do not reach into an
// interpreter that may already be closed.
std::atomic<bool> shutting_down{false};

// Coroutines share one registry, so from any of them this finds the same main thread. Comparing
// main threads therefore tells whether two states belong to the same interpreter.
lua_State *main_thread_of(lua_State *L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::MAIN_THREAD_REFERENCE);
    lua_State *main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

} // namespace

void set_script_shutdown(bool value) { shutting_down.store(value); }
bool script_shutdown() { return shutting_down.load(); }

// Assignment begins with release, so the members must already have their empty values when this
// body runs.
ScriptRef::ScriptRef(const ScriptRef &other)
{
    *this = other;
}

ScriptRef &ScriptRef::operator=(const ScriptRef &other)
{
    // Without this test, release would drop the very value that is about to be copied.
    if (&other == this)
        return *this;
    release();
    // A copy takes a registry slot of its own, so either reference can be released without harming
    // the other. Copying an empty reference, or one whose interpreter is gone, leaves this one
    // empty.
    if (other.valid()) {
        lua_State *L = other._main_state;
        ScriptStackGuard guard(L);
        other.push(L);
        set(L, -1);
    }
    return *this;
}

void ScriptRef::set(lua_State *L, int32_t index)
{
    release();
    // luaL_ref pops what it stores, so a copy is pushed and the caller's value stays where it was.
    // For nil it returns LUA_REFNIL and takes no slot.
    lua_pushvalue(L, index);
    const int32_t reference = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::VERSION_REFERENCE);
    // A missing or non-numeric version reads as 0 and fails the check below.
    const int32_t version = lua_type(L, -1) == LUA_TNUMBER ? static_cast<int32_t>(lua_tonumber(L, -1)) : 0;
    lua_pop(L, 1);
    if (version <= 0)
        raise_assertion(SOURCE, VERSION_LINE, "_version > 0", "");
    _reference = reference;
    // L may be a coroutine that is collected before this reference goes, so the main thread is
    // remembered instead.
    _main_state = main_thread_of(L);
    _version = version;
}

// Leaves exactly one value on L, which may be any coroutine of the owning interpreter. The result
// names it by absolute index, so later pushes do not shift it, but popping it makes the result
// stale.
ScriptVar ScriptRef::push(lua_State *L) const
{
    if (!can_deref(L))
        raise_assertion(SOURCE, DEREFERENCE_LINE, "can_deref(L)", "");
    lua_rawgeti(L, LUA_REGISTRYINDEX, _reference);
    return ScriptVar(L, lua_gettop(L));
}

bool ScriptRef::valid() const
{
    // The lookup uses the version as well as the state pointer, so a different interpreter at the
    // same address does not count. A reference to nil is valid; only EMPTY is not.
    return _reference != EMPTY && LuaInterpreter::find(_main_state, static_cast<uint32_t>(_version)) != nullptr;
}

bool ScriptRef::can_deref(lua_State *L) const
{
    // The null test must precede main_thread_of, which reads the registry through L. The stored
    // main state is only compared by address at that point, so it may already be closed.
    return _reference != EMPTY && L != nullptr && main_thread_of(L) == _main_state && valid();
}

void ScriptRef::release()
{
    if (script_shutdown())
        return;
    // EMPTY and NIL own no registry slot, so there is nothing to give back. Resetting the fields
    // afterwards makes a second release do nothing.
    if (_reference != EMPTY && _reference != NIL)
        LuaInterpreter::unref_in(_main_state, static_cast<uint32_t>(_version), _reference);
    _reference = EMPTY;
    _main_state = nullptr;
    _version = -1;
}

// Tables.

ScriptTable::ScriptTable(lua_State *L)
{
    ScriptStackGuard guard(L);
    lua_newtable(L);
    set(L, -1);
}

ScriptTable ScriptTable::from_strings(lua_State *L, const std::vector<idstring> &strings)
{
    ScriptTable table(L);
    table.append_all(strings);
    return table;
}

// The entry check for the table methods: they get their state here, so a dead reference raises
// before any stack is touched.
lua_State *ScriptTable::state() const
{
    if (!valid())
        raise_assertion(SOURCE, DEREFERENCE_LINE, "can_deref(L)", "");
    return _main_state;
}

int32_t ScriptTable::size() const
{
    lua_State *L = state();
    ScriptStackGuard guard(L);
    push(L);
    // The raw length: __len is not consulted, and for a table with holes Lua may give any border.
    return static_cast<int32_t>(lua_objlen(L, -1));
}

ScriptVar ScriptTable::at(int32_t i) const
{
    lua_State *L = state();
    push(L);
    // C++ counts from 0 and Lua from 1, so at(0) reads t[1]. Both the table and the element stay
    // on the stack, and the caller must drop the two of them.
    lua_rawgeti(L, -1, i + 1);
    return ScriptVar(L, lua_gettop(L));
}

ScriptVar ScriptTable::get(const char *name) const
{
    lua_State *L = state();
    push(L);
    // Unlike at, this honours an __index metamethod. It also leaves two values behind, which has
    // clears with its guard.
    lua_getfield(L, -1, name);
    return ScriptVar(L, lua_gettop(L));
}

bool ScriptTable::has(const char *name) const
{
    ScriptStackGuard guard(state());
    return !get(name).is_nil();
}

namespace {

template <class PushValue> void append_value(const ScriptTable &table, PushValue push_value)
{
    lua_State *L = table.state();
    ScriptStackGuard guard(L);
    table.push(L);
    // The length is read before the push, while the table is still at -1. push_value must push
    // exactly one value; a nil leaves the length as it was, so the next append writes to the same
    // position.
    const int length = static_cast<int>(lua_objlen(L, -1));
    push_value(L);
    lua_rawseti(L, -2, length + 1);
}

template <class PushValue> void set_value(const ScriptTable &table, const char *key, size_t key_length,
                                          PushValue push_value)
{
    lua_State *L = table.state();
    ScriptStackGuard guard(L);
    table.push(L);
    lua_pushlstring(L, key, key_length);
    push_value(L);
    // lua_settable expects the key below the value and pops both, so the push order matters. It
    // honours __newindex, and a nil value would remove the key.
    lua_settable(L, -3);
}

} // namespace

void ScriptTable::append_string(idstring text) const
{
    append_value(*this, [&](lua_State *L) { lua_pushstring(L, text.c_str()); });
}

void ScriptTable::append_std_string(const std::string &text) const
{
    // Passes the size, so zero bytes inside the text survive; append_string stops at the first
    // one.
    append_value(*this, [&](lua_State *L) { lua_pushlstring(L, text.data(), text.size()); });
}

void ScriptTable::append(const ScriptRef &value) const
{
    // The push raises if value is empty or belongs to another interpreter.
    append_value(*this, [&](lua_State *L) { value.push(L); });
}

void ScriptTable::append_object(ScriptReferenceBase *object) const
{
    append_value(*this, [&](lua_State *L) {
        if (object == nullptr)
            lua_pushnil(L);
        else
            object->push(L);
    });
}

void ScriptTable::append_vector3(const Vector3 &value) const
{
    append_value(*this, [&](lua_State *L) { script::push_vector3(L, value); });
}

void ScriptTable::append_all(const std::vector<idstring> &strings) const
{
    for (idstring text : strings)
        append_string(text);
}

void ScriptTable::set_string(const char *key, const std::string &value) const
{
    set_value(*this, key, std::strlen(key), [&](lua_State *L) { lua_pushlstring(L, value.data(), value.size()); });
}
void ScriptTable::set_string(idstring key, const std::string &value) const { set_string(key.c_str(), value); }
void ScriptTable::set_string(const std::string &key, const std::string &value) const
{
    set_value(*this, key.data(), key.size(), [&](lua_State *L) { lua_pushlstring(L, value.data(), value.size()); });
}

void ScriptTable::set_float(const char *key, float value) const
{
    // Widening to lua_Number keeps the float's exact value, so 0.1f does not equal the literal 0.1
    // in a script.
    set_value(*this, key, std::strlen(key), [&](lua_State *L) { lua_pushnumber(L, static_cast<lua_Number>(value)); });
}
void ScriptTable::set_float(idstring key, float value) const { set_float(key.c_str(), value); }
void ScriptTable::set_float(const std::string &key, float value) const
{
    set_value(*this, key.data(), key.size(), [&](lua_State *L) { lua_pushnumber(L, static_cast<lua_Number>(value)); });
}

void ScriptTable::set_int(const char *key, int32_t value) const
{
    set_value(*this, key, std::strlen(key), [&](lua_State *L) { lua_pushnumber(L, static_cast<lua_Number>(value)); });
}
void ScriptTable::set_int(idstring key, int32_t value) const { set_int(key.c_str(), value); }
void ScriptTable::set_int(const std::string &key, int32_t value) const
{
    set_value(*this, key.data(), key.size(), [&](lua_State *L) { lua_pushnumber(L, static_cast<lua_Number>(value)); });
}

void ScriptTable::set_vector3(const char *key, const Vector3 &value) const
{
    set_value(*this, key, std::strlen(key), [&](lua_State *L) { script::push_vector3(L, value); });
}
void ScriptTable::set_vector3(idstring key, const Vector3 &value) const { set_vector3(key.c_str(), value); }
void ScriptTable::set_vector3(const std::string &key, const Vector3 &value) const
{
    set_value(*this, key.data(), key.size(), [&](lua_State *L) { script::push_vector3(L, value); });
}

namespace {

// Walks the pairs whose key is a string or number; the key is read from a
// copy, so the one lua_next needs stays as it was.
template <class Visit> void for_each_pair(const ScriptTable &table, Visit visit)
{
    lua_State *L = table.state();
    ScriptStackGuard guard(L);
    table.push(L);
    // Kept as an absolute index because the stack grows during the walk: the table is at t, the
    // current key at t + 1 and its value at t + 2.
    const int t = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, t) != 0) {
        const int key_type = lua_type(L, -2);
        if (key_type == LUA_TSTRING || key_type == LUA_TNUMBER) {
            lua_pushvalue(L, -2);
            size_t length = 0;
            const char *text = lua_tolstring(L, -1, &length);
            // Copied before the pop, since Lua guarantees the pointer only while the string is on
            // the stack.
            std::string key(text, length);
            lua_pop(L, 1);
            visit(L, key, lua_gettop(L));
        }
        // Drops the value and whatever visit left above it, but keeps the key that lua_next needs.
        // visit must not add new keys to the table, which would upset the traversal.
        lua_settop(L, t + 1);
    }
}

} // namespace

std::map<std::string, idstring> ScriptTable::to_symbol_map() const
{
    std::map<std::string, idstring> result;
    for_each_pair(*this, [&](lua_State *L, const std::string &key, int value) {
        // Only real strings are taken; a number or other value keeps its key with an empty
        // idstring. The number key 1 and the string key '1' have the same text, so the one visited
        // later wins.
        result.insert_or_assign(key, lua_type(L, value) == LUA_TSTRING ? idstring(lua_tostring(L, value)) : idstring());
    });
    return result;
}

std::map<std::string, ScriptRef> ScriptTable::to_reference_map() const
{
    std::map<std::string, ScriptRef> result;
    for_each_pair(*this, [&](lua_State *L, const std::string &key, int value) {
        // Each entry holds its own registry slot, so the map stays usable after the source table
        // is dropped.
        result.insert_or_assign(key, ScriptRef(L, value));
    });
    return result;
}

// Callbacks.

ScriptCallback::~ScriptCallback() = default;

namespace {

// Pushes the value in the function's main state and keeps it by reference.
template <class Push> void bind_argument(const ScriptRef &function, std::vector<ScriptRef> &arguments, Push push)
{
    // Checked first because main_state of a dead function must not be used as a Lua state.
    if (!function.valid())
        raise_assertion(SOURCE, DEREFERENCE_LINE, "can_deref(L)", "");
    lua_State *L = function.main_state();
    ScriptStackGuard guard(L);
    push(L);
    arguments.emplace_back(L, -1);
}

} // namespace

void ScriptCallback::add_argument(const std::string &text)
{
    bind_argument(_function, _arguments, [&](lua_State *L) { lua_pushlstring(L, text.data(), text.size()); });
}

void ScriptCallback::add_number(int32_t number)
{
    bind_argument(_function, _arguments, [&](lua_State *L) { lua_pushnumber(L, static_cast<lua_Number>(number)); });
}

void ScriptCallback::add_object(ScriptReferenceBase *object)
{
    bind_argument(_function, _arguments, [&](lua_State *L) {
        // Null is bound as nil instead of being skipped, so the arguments after it keep their
        // positions.
        if (object == nullptr)
            lua_pushnil(L);
        else
            object->push(L);
    });
}

void ScriptCallback::call()
{
    // A function whose interpreter is gone is passed over silently, whereas binding an argument to
    // it raises.
    if (!_function.valid())
        return;
    lua_State *L = _function.main_state();
    ScriptStackGuard guard(L);
    ScriptPusher pusher(L);
    pusher.push_table(_function);
    // Arguments go on the stack in the order they were added. They stay bound afterwards, so the
    // callback can be called again.
    for (const ScriptRef &argument : _arguments) {
        pusher.push_table(argument);
        // A bound object that died abandons the call.
        if (script::is_handle(L, -1) && script::resolve_handle(L, -1, CanHaveWeakPointer::TYPE_ID) == nullptr)
            return;
    }
    // The count includes the function itself: with two arguments it is 3, and 2 are passed. All
    // results are accepted and then dropped with the rest of the stack by the guard.
    script::call(L, pusher.count() - 1, LUA_MULTRET);
}

} // namespace vko
