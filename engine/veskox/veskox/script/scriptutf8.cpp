#include "veskox/script/scriptutf8.h"

#include "veskox/script/scriptvalue.h"
#include "veskox/script/var.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vko::script {

namespace {

constexpr auto integer = &Arg<int32_t>::read;

// The text argument at index decoded; numbers count as their text.
std::u32string characters_of(lua_State *L, int index) { return utf8_to_code_points(arg_string(L, index)); }

int push_text(lua_State *L, const std::u32string &characters)
{
    const std::string text = code_points_to_utf8(characters);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// byte(s[, i[, j]]) -> the code of each character i to j (i defaults to 1,
// j to i); positions outside the text give nothing.
int byte(lua_State *L)
{
    const std::u32string s = characters_of(L, 1);
    const int64_t i = lua_isnoneornil(L, 2) ? 1 : integer(L, 2);
    const int64_t j = lua_isnoneornil(L, 3) ? i : integer(L, 3);
    const int64_t first = std::max<int64_t>(i, 1);
    const int64_t last = std::min<int64_t>(j, static_cast<int64_t>(s.size()));
    if (first > last)
        return 0;
    luaL_checkstack(L, static_cast<int>(last - first + 1), "too many character codes");
    for (int64_t k = first; k <= last; ++k)
        lua_pushnumber(L, static_cast<lua_Number>(s[static_cast<size_t>(k - 1)]));
    return static_cast<int>(last - first + 1);
}

// char(...) -> one character per argument, each code taken modulo 65536;
// a 0 ends the text.
int character(lua_State *L)
{
    std::u32string characters;
    const int top = lua_gettop(L);
    for (int k = 1; k <= top; ++k) {
        const char32_t code = static_cast<uint16_t>(integer(L, k));
        if (code == 0)
            break;
        characters.push_back(code);
    }
    return push_text(L, characters);
}

int length(lua_State *L)
{
    lua_pushnumber(L, static_cast<lua_Number>(characters_of(L, 1).size()));
    return 1;
}

int reverse(lua_State *L)
{
    std::u32string s = characters_of(L, 1);
    std::reverse(s.begin(), s.end());
    return push_text(L, s);
}

// sub(s, i[, j]) -> characters i to j (j defaults to -1); negative
// positions count from the end; an empty range gives "".
int sub(lua_State *L)
{
    const std::u32string s = characters_of(L, 1);
    const int64_t n = static_cast<int64_t>(s.size());
    int64_t i = integer(L, 2);
    int64_t j = lua_isnoneornil(L, 3) ? -1 : integer(L, 3);
    if (i < 0)
        i += n + 1;
    if (j < 0)
        j += n + 1;
    i = std::max<int64_t>(i, 1);
    j = std::min(j, n);
    if (i > n || j < i)
        return push_text(L, std::u32string());
    return push_text(L, s.substr(static_cast<size_t>(i - 1), static_cast<size_t>(j - i + 1)));
}

// characters(s) -> {each character as a text of its own}
int characters(lua_State *L)
{
    const std::u32string s = characters_of(L, 1);
    lua_createtable(L, static_cast<int>(std::min<size_t>(s.size(), INT32_MAX)), 0);
    for (size_t k = 0; k < s.size(); ++k) {
        push_text(L, s.substr(k, 1));
        lua_rawseti(L, -2, static_cast<int>(k + 1));
    }
    return 1;
}

// truncate_max_bytes(s, n) -> at most min(n, 127) bytes of s, without a cut
// character at the end; the bytes are not decoded, so bad text passes.
int truncate_max_bytes(lua_State *L)
{
    const std::string text = utf8_truncate(arg_string(L, 1), integer(L, 2));
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

const luaL_Reg FUNCTIONS[] = {
    {"byte", &byte},
    {"char", &character},
    {"len", &length},
    {"reverse", &reverse},
    {"sub", &sub},
    {"characters", &characters},
    {"truncate_max_bytes", &truncate_max_bytes},
    {nullptr, nullptr},
};

} // namespace

void open_utf8(lua_State *L) { set_library(L, "utf8", FUNCTIONS); }

} // namespace vko::script
