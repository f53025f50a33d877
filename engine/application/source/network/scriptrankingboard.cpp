/*
 * Gives a script its own copy of a ranking board and answers the board's fields as Lua values.
 * push_new wraps the copy in a new object that lives as long as its handles, so it does not depend
 * on the manager's map. The readers each push one value and return 1, the number of results Lua is
 * to take.
 */
#include "network/scriptrankingboard.h"

#include "lua.h"

#include <memory>

namespace vko {

void ScriptRankingBoard::push_new(lua_State *L, const RankingBoard &board)
{
    // The unique_ptr holds the object until push has returned, so an exception on the way deletes
    // it.
    auto object = std::make_unique<ScriptRankingBoard>(board);
    object->push(L);
    object.release();  // the handle owns it now
}

namespace {

int name(lua_State *L, ScriptRankingBoard &self)
{
    lua_pushlstring(L, self.board().name.data(), self.board().name.size());
    return 1;
}

int id(lua_State *L, ScriptRankingBoard &self)
{
    lua_pushnumber(L, lua_Number(self.board().id));
    return 1;
}

int layout(lua_State *L, ScriptRankingBoard &self)
{
    lua_pushlstring(L, self.board().layout.data(), self.board().layout.size());
    return 1;
}

int settings(lua_State *L, ScriptRankingBoard &self)
{
    // Each call builds a new table, so a script that changes it does not change the board.
    lua_createtable(L, 0, int(self.board().settings.size()));
    for (const auto &[key, value] : self.board().settings) {
        lua_pushlstring(L, key.data(), key.size());
        lua_pushlstring(L, value.data(), value.size());
        // lua_rawset pops the key and the value, which leaves the table on top for the next round
        // and, at the end, as the result.
        lua_rawset(L, -3);
    }
    return 1;
}

} // namespace

void ScriptBinding<ScriptRankingBoard>::methods(ScriptMethods<ScriptRankingBoard> &m)
{
    m.custom<&name>("name");          // name() -> text
    m.custom<&id>("id");              // id() -> number
    m.custom<&layout>("template");    // template() -> the layout's name, "" for none
    m.custom<&settings>("settings");  // settings() -> {name = value, ...}
}

} // namespace vko
