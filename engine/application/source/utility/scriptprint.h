#pragma once

// The line scripts print: every state the Application prepares, the loading
// screen's included, prints through here.

#include <string>

struct lua_State;

namespace vko {

// The arguments from `first` on through the script's tostring, joined by
// tabs: the line of print and of Application:debug.
std::string joined_tostrings(lua_State *L, int first);
// "print" and "print_cmd": that line on INF.
int script_print(lua_State *L);

} // namespace vko
