#pragma once

// The script table "utf8": character-level counterparts of the string
// library's byte functions for the game's UTF-8 texts (codes, length,
// reversal, substrings, splitting, cutting to a byte budget). A character
// is one whole code point; invalid UTF-8 is a script error naming the bad
// bytes.

struct lua_State;

namespace vko::script {

// Sets the global "utf8" to a new table of the functions.
void open_utf8(lua_State *L);

} // namespace vko::script
