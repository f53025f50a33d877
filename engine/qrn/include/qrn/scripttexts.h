#pragma once

// Texts read from script arguments the way the wrapper's methods take
// them: pairs of texts, or a table read as a map of texts in key order;
// and the texts of the platform's fixed fields.

#include <cstring>
#include <map>
#include <string>
#include <string_view>

struct lua_State;

namespace qrn {

using TextMap = std::map<std::string, std::string>;

// A string as it is, a number as its text, anything else empty.
std::string text_at(lua_State *L, int index);
// The table at index, ordered by key text; keys that are neither strings
// nor numbers have no text and are left out.
TextMap text_map(lua_State *L, int index);
// Pushes a new table of the pairs.
void push_text_map(lua_State *L, const TextMap &texts);

// A fixed field of the platform ends at its size when no zero comes first.
template <size_t N> std::string_view field_text(const char (&field)[N]) { return {field, strnlen(field, N)}; }

} // namespace qrn
