/*
 * Reads and calls Lua stack slots for engine code. A ScriptVar names a slot by state and index;
 * its handle and script value tests rest on the class tag that has_tag looks up in a userdata's
 * metatable, and a handle's block pointer is followed only after the weak block pool has confirmed
 * it. Calls copy the function to the top, add arguments and answer the range of slots the results
 * fill. String arguments are kept in per-thread slots, chosen by argument index.
 */
#include "veskox/script/var.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptreference.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <array>

namespace vko {

namespace {

// The lines these checks report: handlers match on them, so each is named once.
constexpr int GIVE_BACK_LINE = 79;

// Pushes the tag's name, kept in the registry under the name's address:
// every handle passed to a method is checked, and making the string anew
// hashes it each time. field is one of the tag constants, never a buffer.
void push_tag_name(lua_State *L, const char *field)
{
    lua_pushlightuserdata(L, const_cast<char *>(field));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_type(L, -1) == LUA_TSTRING)
        return;
    // First use of this tag: the nil goes, and the string is stored under the field's address
    // while one copy stays on the stack, so both paths leave just the name on top.
    lua_pop(L, 1);
    lua_pushstring(L, field);
    lua_pushlightuserdata(L, const_cast<char *>(field));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

bool has_tag(lua_State *L, int32_t index, const char *field)
{
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return false;
    push_tag_name(L, field);
    // A raw read, so no __index is followed: the tag must be the boolean true in the metatable
    // itself.
    lua_rawget(L, -2);
    const bool tagged = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    lua_pop(L, 2);
    return tagged;
}

// With a top of 5, -1 becomes 5. Values at or below LUA_REGISTRYINDEX are pseudo-indices, which
// name no stack position, and pass through unchanged.
int32_t absolute_index(lua_State *L, int32_t index)
{
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + 1 + index : index;
}

} // namespace

ScriptVar::ScriptVar(lua_State *L) : state(L), index(lua_gettop(L)) {}

ScriptVar ScriptVar::push_nil(lua_State *L)
{
    lua_pushnil(L);
    return ScriptVar(L, lua_gettop(L));
}

// Index 2 with delta -3 gives -1, which is the slot at the current top.
ScriptVar ScriptVar::offset(int32_t delta) const
{
    const int32_t result = index + delta;
    return ScriptVar(state, result < 0 ? lua_gettop(state) + 1 + result : result);
}

ScriptVar ScriptVar::absolute() const { return ScriptVar(state, absolute_index(state, index)); }

ScriptVar ScriptVar::take_next()
{
    ScriptVar current = absolute();
    index = current.index + 1;
    return current;
}

// After take_next on slot 3 the handle stands at 4, so only give_back(3) passes.
void ScriptVar::give_back(int32_t i)
{
    // The check's text and source have always read so.
    if (absolute().index != i + 1)
        raise_assertion("var", GIVE_BACK_LINE, "a.i == i-1", "");
    index = i;
}

bool ScriptVar::valid() const { return state != nullptr && lua_gettop(state) >= index; }
bool ScriptVar::is_nil() const { return lua_type(state, index) == LUA_TNIL; }
bool ScriptVar::is_string() const { return lua_type(state, index) == LUA_TSTRING; }
bool ScriptVar::is_table() const { return lua_type(state, index) == LUA_TTABLE; }
bool ScriptVar::is_function() const { return lua_type(state, index) == LUA_TFUNCTION; }
bool ScriptVar::is_cfunction() const { return lua_iscfunction(state, index) != 0; }
bool ScriptVar::is_reference() const { return script::is_handle(state, index); }
bool ScriptVar::is_value() const { return has_tag(state, index, script::SCRIPT_VALUE_FIELD); }

bool ScriptVar::is_dead_reference() const
{
    if (!is_reference())
        return false;
    const WeakBlock *block = *static_cast<WeakBlock *const *>(lua_touserdata(state, index));
    // Neither value points to a block, so they are sorted out before the pool's lookup.
    if (block == nullptr || block == NO_WEAK_BLOCK)
        return true;
    // A pointer that is none of the pool's blocks leads nowhere either.
    bool is_block = false;
    const CanHaveWeakPointer *object = weak::checked_object(block, is_block);
    return !is_block || object == nullptr || object->garbage();
}

const char *ScriptVar::to_cstring() const
{
    const int type = lua_type(state, index);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(state, index) : nullptr;
}

// Goes through a C string, so a text with a zero byte is cut there, unlike in to_string.
idstring ScriptVar::to_idstring() const
{
    const char *text = to_cstring();
    return text == nullptr ? idstring() : idstring(text);
}

std::string ScriptVar::to_string() const
{
    const int type = lua_type(state, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return std::string();
    size_t length = 0;
    const char *text = lua_tolstring(state, index, &length);
    return std::string(text, length);
}

ScriptRef ScriptVar::ref() const { return ScriptRef(state, index); }

CanHaveWeakPointer *ScriptVar::to_raw_object() const { return script::handle_object(state, index); }

namespace {

// Calls the function in the slot with the arguments push_arguments adds;
// the results run from where the function's copy was to the new top.
template <class PushArguments> ScriptPusher call_function(const ScriptVar &slot, PushArguments push_arguments)
{
    lua_State *L = slot.state;
    // Made absolute before anything is pushed; a negative index would point elsewhere once the top
    // moves.
    const int32_t function = absolute_index(L, slot.index);
    ScriptPusher pusher(L);
    pusher.push_var(ScriptVar(L, function));
    push_arguments(pusher);
    // The count includes the function's copy, hence the - 1. With the top at 4, the copy lands in
    // 5 and two arguments in 6 and 7; the call removes all three, and its results start at 5.
    script::call(L, pusher.count() - 1, LUA_MULTRET);
    return ScriptPusher(L, pusher.first, lua_gettop(L));
}

} // namespace

ScriptPusher ScriptVar::call(const ScriptPusher &arguments) const
{
    return call_function(*this, [&](ScriptPusher &pusher) { pusher.push_results(arguments); });
}

ScriptPusher ScriptVar::call_with_table(const ScriptRef &table) const
{
    return call_function(*this, [&](ScriptPusher &pusher) { pusher.push_table(table); });
}

ScriptPusher ScriptVar::call_with_string(const std::string &text) const
{
    return call_function(*this, [&](ScriptPusher &pusher) { pusher.push_std_string(text); });
}

ScriptPusher ScriptVar::call_without_args() const
{
    return call_function(*this, [](ScriptPusher &) {});
}

void ScriptVar::append_to_table(const ScriptRef &table) const
{
    // Taken before the table is pushed, since that shifts negative indices. The guard removes the
    // table afterwards, and the raw store runs no __newindex.
    const int32_t value = absolute_index(state, index);
    ScriptStackGuard guard(state);
    table.push(state);
    const int length = static_cast<int>(lua_objlen(state, -1));
    lua_pushvalue(state, value);
    lua_rawseti(state, -2, length + 1);
}

ScriptStackGuard::ScriptStackGuard(lua_State *L) : _state(L), _top(lua_gettop(L)) {}
ScriptStackGuard::~ScriptStackGuard() { lua_settop(_state, _top); }

namespace script {

namespace {

// One array per thread: a binding on the loading thread never converts
// into the main thread's slots.
struct StringArguments {
    std::array<std::string, ARGUMENT_SLOTS> slots;
};
thread_local StringArguments string_arguments;

const std::string empty_argument;

} // namespace

int32_t argument_slot(lua_State *L, int32_t index, const char *path, int line)
{
    const int32_t slot = absolute_index(L, index);
    // Slots 1 to 31 pass; entry 0 stays unused because Lua counts arguments from 1. Pseudo-indices
    // arrive here still negative and fail the second test.
    if (slot >= ARGUMENT_SLOTS || slot < 1)
        raise_assertion(path, line, "x<LUA_MINSTACK", "Lua C stack smashed");
    return slot;
}

const std::string &arg_string(lua_State *L, int32_t index)
{
    // Tested before the slot limit, so a missing argument gives an empty string even at an index
    // of 32 or more.
    if (index > lua_gettop(L))
        return empty_argument;
    std::string &slot = string_arguments.slots[static_cast<size_t>(argument_slot(L, index, "script/convert", 248))];
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        slot.assign(text, length);
    } else {
        // The slot may still hold text from an earlier call with this index.
        slot.clear();
    }
    return slot;
}

ScriptVar load_string(lua_State *L, const std::string &text)
{
    load_source(L, text.data(), text.size(), text.c_str());
    return ScriptVar(L, lua_gettop(L));
}

ScriptPusher run_string(lua_State *L, const std::string &text)
{
    const ScriptVar function = load_string(L, text);
    script::call(L, 0, LUA_MULTRET);
    // The call has replaced the function, so its old slot is where the results begin.
    return ScriptPusher(L, function.index, lua_gettop(L));
}

bool is_handle(lua_State *L, int32_t index)
{
    // The size is compared so that reading a block pointer from the userdata stays within its
    // memory.
    return lua_type(L, index) == LUA_TUSERDATA && lua_objlen(L, index) == HANDLE_SIZE &&
           has_tag(L, index, SCRIPT_REFERENCE_FIELD);
}

namespace {

// The tag says handle; the block pointer must also be one of the pool's,
// whatever a script did to the userdata's metatable.
CanHaveWeakPointer *checked_handle_object(lua_State *L, int32_t index, WeakBlock *&block)
{
    block = is_handle(L, index) ? *static_cast<WeakBlock **>(lua_touserdata(L, index)) : nullptr;
    // NO_WEAK_BLOCK is a valid handle with a null object. A null block, which also stands for a
    // value that is no handle, stays invalid and raises the error. luaL_typerror does not return,
    // so callers go on only with a valid handle.
    bool valid = block == NO_WEAK_BLOCK;
    CanHaveWeakPointer *object = valid || block == nullptr ? nullptr : weak::checked_object(block, valid);
    if (!valid)
        luaL_typerror(L, absolute_index(L, index), "object");
    return object;
}

} // namespace

// Unlike handle_object, this raises the error for nil as well.
WeakBlock *handle_block(lua_State *L, int32_t index)
{
    WeakBlock *block = nullptr;
    checked_handle_object(L, index, block);
    return block;
}

CanHaveWeakPointer *handle_object(lua_State *L, int32_t index)
{
    if (lua_isnoneornil(L, index))
        return nullptr;
    WeakBlock *block = nullptr;
    return checked_handle_object(L, index, block);
}

} // namespace script

} // namespace vko
