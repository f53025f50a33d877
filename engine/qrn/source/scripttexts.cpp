/*
 * Carries text between the Lua stack and C++: strings and numbers become std::string with their
 * full length, and a table of texts becomes a TextMap and back. Values of other types read as
 * empty text, and entries with other key types are skipped.
 */
#include "qrn/scripttexts.h"

#include "lua.h"

namespace qrn {

std::string text_at(lua_State *L, int index)
{
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return std::string();
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return std::string(text, length);
}

TextMap text_map(lua_State *L, int index)
{
    TextMap texts;
    // Made absolute because the pushes below move the top: with three values on the stack, -1
    // becomes 3.
    if (index < 0)
        index = lua_gettop(L) + index + 1;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        const int key_type = lua_type(L, -2);
        if (key_type == LUA_TSTRING || key_type == LUA_TNUMBER) {
            lua_pushvalue(L, -2);   // tolstring must not turn the key itself into a string
            texts[text_at(L, -1)] = text_at(L, -2);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    return texts;
}

void push_text_map(lua_State *L, const TextMap &texts)
{
    lua_createtable(L, 0, static_cast<int>(texts.size()));
    for (const auto &[key, value] : texts) {
        lua_pushlstring(L, value.data(), value.size());
        lua_setfield(L, -2, key.c_str());
    }
}

} // namespace qrn
