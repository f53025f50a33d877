#include "veskox/script/scriptvalue.h"

#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace vko::script {

namespace {

// The source and lines the checks report: error reports and logs have
// always shown these, whatever this file's own lines are.
constexpr const char *SOURCE = "script/var";
constexpr int VALUE_SIZE_LINE = 630;
constexpr int PUSH_VALUE_LINE = 68;

// Value type id -> creation of a default value. Filled on the main thread,
// read by variant and serializer reads on any thread that runs a state.
struct ValueClass {
    ValueCreator create;
    const int *class_index;
};
std::mutex factory_lock;
std::map<uint32_t, ValueClass> &factory()
{
    static std::map<uint32_t, ValueClass> classes;
    return classes;
}

// The class of the value at index (absolute) by its metatable's type id; a
// class without a creator when it is no value of a known class.
ValueClass find_class(lua_State *L, int index)
{
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return {nullptr, nullptr};
    lua_getfield(L, -1, "type_id");
    const uint32_t type_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)));
    lua_pop(L, 2);
    std::lock_guard<std::mutex> lock(factory_lock);
    auto found = factory().find(type_id);
    return found != factory().end() ? found->second : ValueClass{nullptr, nullptr};
}

int nothing(lua_State *) { return 0; }

int last_argument(lua_State *L) { return lua_gettop(L) > 0 ? 1 : 0; }

int class_text(lua_State *L)
{
    lua_pushstring(L, "[");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushstring(L, "]");
    lua_concat(L, 3);
    return 1;
}

} // namespace

void push_value(lua_State *L, int class_index, const void *data, size_t size)
{
    luaL_checkstack(L, 3, "pushing a value");
    push_class_table(L, class_index);
    VKO_ASSERT_AT(SOURCE, PUSH_VALUE_LINE, lua_istable(L, -1), "value class not registered in this state");
    void *block = lua_newuserdata(L, size);
    std::memcpy(block, data, size);
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
}

void add_value_type(uint32_t type_id, const int *class_index, ValueCreator create)
{
    std::lock_guard<std::mutex> lock(factory_lock);
    factory()[type_id] = ValueClass{create, class_index};
}

void create_value_class(lua_State *L, int &class_index, const char *name, uint32_t type_id, ValueCreator create)
{
    add_value_type(type_id, &class_index, create);
    create_class_table(L, class_index, name);
    const int table = lua_gettop(L);
    set_common_fields(L, table, name, type_id, false);
    lua_pushstring(L, name);
    lua_pushcclosure(L, &class_text, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, table, "__tostring");
    lua_setfield(L, table, "tostring");
    lua_newtable(L);
    lua_setfield(L, table, "__temp");
    lua_pushnumber(L, 0);
    lua_setfield(L, table, "__temp_next");
    // Every pushed value is already an independent copy: keeping, freeing
    // and saving have nothing to do.
    for (const char *entry : {"temp", "untemp", "free"}) {
        lua_pushcfunction(L, &nothing);
        lua_setfield(L, table, entry);
    }
    lua_pushcfunction(L, &last_argument);
    lua_setfield(L, table, "save");
    lua_newtable(L);
    lua_setfield(L, table, "__free");
}

void add_value_members(lua_State *L, int table, const luaL_Reg *members, lua_CFunction construct)
{
    luaL_checkstack(L, 1, "registering a value class");
    lua_pushvalue(L, table);
    luaL_register(L, nullptr, members);
    lua_pop(L, 1);
    set_constructor(L, table, construct);
}

void set_library(lua_State *L, const char *name, const luaL_Reg *functions)
{
    lua_newtable(L);
    luaL_register(L, nullptr, functions);
    lua_setglobal(L, name);
}

ScriptValueBase *read_value(lua_State *L, int index)
{
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = lua_gettop(L) + index + 1;
    const ValueClass found = find_class(L, index);
    if (found.create == nullptr)
        return nullptr;
    const size_t len = lua_objlen(L, index);
    std::unique_ptr<ScriptValueBase> o(found.create());
    VKO_ASSERT_AT(SOURCE, VALUE_SIZE_LINE, len == o->data_size(), "");
    std::memcpy(o->data(), lua_touserdata(L, index), len);
    return o.release();
}

ScriptValueBase *create_value(uint32_t type_id)
{
    ValueCreator create = nullptr;
    {
        std::lock_guard<std::mutex> lock(factory_lock);
        auto found = factory().find(type_id);
        if (found != factory().end())
            create = found->second.create;
    }
    return create != nullptr ? create() : nullptr;
}

bool push_value_copy(lua_State *source, int index, lua_State *target)
{
    const ValueClass found = find_class(source, index);
    if (found.create == nullptr)
        return false;
    push_class_table(target, *found.class_index);
    const bool registered = lua_istable(target, -1);
    lua_pop(target, 1);
    if (!registered)
        return false;
    std::unique_ptr<ScriptValueBase> value(read_value(source, index));
    value->push(target);
    return true;
}

} // namespace vko::script
