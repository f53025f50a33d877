/*
 * Keeps identifier pairs in a plain vector and searches it from the front, so the order of
 * insertion is the order of the list until sort runs. lookup and set both build on find and read
 * its result against the size to tell a hit from a miss. Two families of comparison share the
 * list: == and < raise when keys differ at a position they reach, while same_pairs and
 * ordered_before accept lists of any keys. Text and script output go through text_of, which turns
 * bound marks into empty text.
 */
#include "veskox/config/keyvaluepairs.h"

#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>

namespace vko {

namespace {

// The location the key-mismatch checks report: callers match on it.
constexpr const char SOURCE[] = "config/keyvaluepairs";
// These two numbers are part of the raised message, not positions in this source. The tests
// compare the whole text, so they stay as they are when code here moves.
constexpr int EQUALITY_LINE = 98;
constexpr int ORDERING_LINE = 114;
constexpr const char KEY_CHECK[] = "key(i) == rhs.key(i)";

// Bound marks have no text to print.
const char *text_of(idstring id) { return id.is_bound_mark() ? "" : id.c_str(); }

} // namespace

idstring KeyValuePairs::key(size_t i) const
{
    VKO_ASSERT(i < _pairs.size(), "pair " << i << " of " << _pairs.size());
    return _pairs[i].key;
}

idstring KeyValuePairs::value(size_t i) const
{
    VKO_ASSERT(i < _pairs.size(), "pair " << i << " of " << _pairs.size());
    return _pairs[i].value;
}

size_t KeyValuePairs::find(idstring key) const
{
    size_t i = 0;
    while (i < _pairs.size() && _pairs[i].key != key)
        ++i;
    return i;
}

idstring KeyValuePairs::lookup(idstring key) const
{
    const size_t i = find(key);
    return i < _pairs.size() ? _pairs[i].value : idstring();
}

void KeyValuePairs::set(idstring key, idstring value)
{
    const size_t i = find(key);
    if (i < _pairs.size())
        _pairs[i].value = value;
    else
        _pairs.push_back({key, value});
}

void KeyValuePairs::set_at(size_t i, idstring key, idstring value)
{
    VKO_ASSERT(i < _pairs.size(), "pair " << i << " of " << _pairs.size());
    // The key is not searched for elsewhere in the list, so two positions can hold the same key;
    // find then answers with the first of them.
    _pairs[i] = {key, value};
}

void KeyValuePairs::sort()
{
    std::sort(_pairs.begin(), _pairs.end(), [](const Pair &a, const Pair &b) {
        // The value breaks ties because std::sort does not keep equal elements in their former
        // order.
        return a.key != b.key ? a.key < b.key : a.value < b.value;
    });
}

KeyValuePairs KeyValuePairs::bounds(const std::vector<idstring> &names, bool upper)
{
    KeyValuePairs result;
    result._pairs.reserve(names.size());
    const idstring mark = upper ? idstring::highest() : idstring::lowest();
    for (idstring name : names)
        result._pairs.push_back({name, mark});
    return result;
}

std::string KeyValuePairs::to_string() const
{
    std::string text = "{";
    for (size_t i = 0; i < _pairs.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += text_of(_pairs[i].key);
        text += '=';
        text += text_of(_pairs[i].value);
    }
    return text + "}";
}

bool KeyValuePairs::operator==(const KeyValuePairs &rhs) const
{
    if (_pairs.size() != rhs._pairs.size())
        return false;
    for (size_t i = 0; i < _pairs.size(); ++i) {
        // Only positions up to the first differing value are checked: {a=1, b=2} against {a=3,
        // c=2} answers false at position 0 and never meets the mismatch of b and c.
        if (_pairs[i].key != rhs._pairs[i].key)
            raise_assertion(SOURCE, EQUALITY_LINE, KEY_CHECK, "");
        if (_pairs[i].value != rhs._pairs[i].value)
            return false;
    }
    return true;
}

bool KeyValuePairs::operator<(const KeyValuePairs &rhs) const
{
    if (_pairs.size() != rhs._pairs.size())
        return _pairs.size() < rhs._pairs.size();
    for (size_t i = 0; i < _pairs.size(); ++i) {
        if (_pairs[i].key != rhs._pairs[i].key)
            raise_assertion(SOURCE, ORDERING_LINE, KEY_CHECK, "");
        if (_pairs[i].value != rhs._pairs[i].value)
            return _pairs[i].value < rhs._pairs[i].value;
    }
    return false;
}

bool KeyValuePairs::same_pairs(const KeyValuePairs &rhs) const
{
    return std::equal(_pairs.begin(), _pairs.end(), rhs._pairs.begin(), rhs._pairs.end(),
                      [](const Pair &a, const Pair &b) { return a.key == b.key && a.value == b.value; });
}

bool KeyValuePairs::ordered_before(const KeyValuePairs &rhs) const
{
    if (_pairs.size() != rhs._pairs.size())
        return _pairs.size() < rhs._pairs.size();
    for (size_t i = 0; i < _pairs.size(); ++i) {
        if (_pairs[i].key != rhs._pairs[i].key)
            return _pairs[i].key < rhs._pairs[i].key;
        if (_pairs[i].value != rhs._pairs[i].value)
            return _pairs[i].value < rhs._pairs[i].value;
    }
    return false;
}

void KeyValuePairs::push_table(lua_State *L) const
{
    // Room for the table, a key and a value. lua_rawset pops the last two, so the table is back on
    // top for the next pair.
    luaL_checkstack(L, 3, "property table");
    lua_newtable(L);
    for (const Pair &pair : _pairs) {
        lua_pushstring(L, text_of(pair.key));
        lua_pushstring(L, text_of(pair.value));
        lua_rawset(L, -3);
    }
}

void KeyValuePairs::push_keys(lua_State *L) const
{
    luaL_checkstack(L, 2, "property keys");
    lua_newtable(L);
    int position = 0;
    for (const Pair &pair : _pairs) {
        lua_pushstring(L, text_of(pair.key));
        // Incremented before use, so the list starts at 1 as Lua lists do.
        lua_rawseti(L, -2, ++position);
    }
}

} // namespace vko
