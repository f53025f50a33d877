/*
 * Turns Lua stack slots into Variants that own their contents, and Variants back into script
 * values. Reading goes from the constructor to read_table(), which constructs a Variant for each
 * element and so recurses, bounded by a per-thread depth count; push() recurses over lists and
 * maps the same way. Heap contents belong to one Variant, are cloned on copying and are freed by
 * clear(). The ordering lets Variants serve as map keys. VariantMap builds on this to give scripts
 * a name-indexed table of Variants through __index and __newindex.
 */
#include "veskox/script/variant.h"

#include "veskox/script/var.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace vko {

namespace {

// Per thread: the main thread and the loading thread read variants at once.
thread_local int read_depth = 0;

// Counts one level for as long as a Variant is being read. The destructor undoes it on early
// returns and exceptions too; a copy would count down twice, hence the deleted copies.
struct DepthScope {
    DepthScope() { ++read_depth; }
    ~DepthScope() { --read_depth; }
    DepthScope(const DepthScope &) = delete;
    DepthScope &operator=(const DepthScope &) = delete;
};

} // namespace

// Needed beside the constructors: Variant(true) would convert to float and make a NUMBER.
Variant Variant::boolean(bool value)
{
    Variant v;
    v._kind = BOOLEAN;
    v._boolean = value;
    return v;
}

// As with boolean(), Variant(5) would give a NUMBER. The kinds also sort apart, so integer 5 and
// number 5 are different map keys.
Variant Variant::integer(int32_t value)
{
    Variant v;
    v._kind = INTEGER;
    v._integer = value;
    return v;
}

Variant Variant::list(List elements)
{
    Variant v;
    v._kind = LIST;
    // Owned by the Variant from here on and freed in clear().
    v._list = new List(std::move(elements));
    return v;
}

Variant Variant::map(Map pairs)
{
    Variant v;
    v._kind = MAP;
    v._map = new Map(std::move(pairs));
    return v;
}

Variant::Variant(const ScriptRef &function) : _kind(FUNCTION), _function(new ScriptRef(function)) {}

Variant::Variant(lua_State *L, int index)
{
    DepthScope depth;
    if (L == nullptr)
        return;
    const int top = lua_gettop(L);
    // Made absolute because read_table() pushes onto the stack. With a top of 5, -1 becomes 5,
    // while -7 becomes -1 and is refused below. Pseudo-indices are left negative and refused as
    // well, so the result is NIL.
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = top + index + 1;
    if (index <= 0 || index > top)
        return;
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        _kind = BOOLEAN;
        _boolean = lua_toboolean(L, index) != 0;
        break;
    case LUA_TNUMBER:
        _kind = NUMBER;
        _number = lua_tonumber(L, index);
        break;
    case LUA_TSTRING: {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        _kind = STRING;
        _text.assign(text, length);
        break;
    }
    case LUA_TUSERDATA:
        // Handles and values are told apart by their class tag.
        if (script::is_handle(L, index)) {
            _kind = REFERENCE;
            _reference.assign(script::handle_object(L, index));
        } else {
            // The object returned is kept without cloning and deleted by clear(). A null result
            // leaves the kind at NIL.
            _value = script::read_value(L, index);
            if (_value != nullptr)
                _kind = VALUE;
        }
        break;
    case LUA_TTABLE:
        // The depth already counts this Variant: an outermost table is read at 1, one inside it at
        // 2, and a table at 3 stays NIL. This also ends the recursion for a table that contains
        // itself.
        if (read_depth < MAX_READ_DEPTH)
            read_table(L, index);
        break;
    default:
        break;
    }
}

// Expects an absolute index. A table with a length becomes a LIST of elements 1 to length,
// dropping other keys: {1, 2, x = 3} gives two elements. Without a length, an empty table is a
// LIST and any other a MAP.
void Variant::read_table(lua_State *L, int index)
{
    luaL_checkstack(L, 4, "reading a table");
    const size_t length = lua_objlen(L, index);
    bool empty = length == 0;
    if (empty) {
        lua_pushnil(L);
        // On a hit lua_next replaces the key with a key and a value, so two are popped; at the end
        // it has removed the key and pushed nothing.
        if (lua_next(L, index) != 0) {
            empty = false;
            lua_pop(L, 2);
        }
    }
    if (length > 0 || empty) {
        // Held by a unique_ptr until complete: should an exception leave the loop, the destructor
        // of this half-built Variant would not run to free it.
        auto elements = std::make_unique<List>();
        elements->reserve(length);
        for (size_t i = 1; i <= length; ++i) {
            lua_rawgeti(L, index, static_cast<int>(i));
            elements->emplace_back(L, -1);
            lua_pop(L, 1);
        }
        _list = elements.release();
        _kind = LIST;
        return;
    }
    auto pairs = std::make_unique<Map>();
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        Variant value(L, -1);
        // Reading must not alter the key in its slot, as lua_next needs it to go on. Numbers are
        // therefore read with lua_tonumber; lua_tolstring would turn the key into a string in
        // place.
        Variant key(L, -2);
        (*pairs)[key] = value;
        // Drops the value and leaves the key for the next lua_next.
        lua_pop(L, 1);
    }
    _map = pairs.release();
    _kind = MAP;
}

// The default member initializers have set the pointers to null by now, so the clear() within the
// assignment has nothing to free.
Variant::Variant(const Variant &other) { *this = other; }

Variant &Variant::operator=(const Variant &other)
{
    if (this == &other)
        return *this;
    // Copied first: the other may live inside what is freed here.
    ScriptValueBase *value = other._kind == VALUE && other._value != nullptr ? other._value->clone() : nullptr;
    List *list = other._kind == LIST && other._list != nullptr ? new List(*other._list) : nullptr;
    Map *map = other._kind == MAP && other._map != nullptr ? new Map(*other._map) : nullptr;
    ScriptRef *function = other._kind == FUNCTION && other._function != nullptr ? new ScriptRef(*other._function) : nullptr;
    clear();
    _kind = other._kind;
    switch (_kind) {
    case BOOLEAN:
        _boolean = other._boolean;
        break;
    case INTEGER:
        _integer = other._integer;
        break;
    case NUMBER:
        _number = other._number;
        break;
    case STRING:
        _text = other._text;
        break;
    case REFERENCE:
        _reference.assign(other._reference);
        break;
    default:
        break;
    }
    _value = value;
    _list = list;
    _map = map;
    _function = function;
    return *this;
}

Variant::~Variant() { clear(); }

// Leaves _kind and the plain fields alone, so whoever calls it outside the destructor has to set
// them.
void Variant::clear()
{
    delete _value;
    delete _list;
    delete _map;
    delete _function;
    _value = nullptr;
    _list = nullptr;
    _map = nullptr;
    _function = nullptr;
}

// Leaves one value on the stack for the kinds built here, nil included. The three slots cover a
// table, a key and a value; nested Variants ask for their own.
void Variant::push(lua_State *L) const
{
    luaL_checkstack(L, 3, "pushing a variant");
    switch (_kind) {
    case BOOLEAN:
        lua_pushboolean(L, _boolean);
        break;
    case INTEGER:
        // Scripts see a plain number, so an INTEGER that is read back arrives as a NUMBER.
        lua_pushnumber(L, static_cast<lua_Number>(_integer));
        break;
    case NUMBER:
        lua_pushnumber(L, _number);
        break;
    case STRING:
        lua_pushlstring(L, _text.data(), _text.size());
        break;
    case REFERENCE: {
        auto *object = dynamic_cast<ScriptReferenceBase *>(_reference.get());
        if (object != nullptr)
            object->push(L);
        else
            lua_pushnil(L);
        break;
    }
    case VALUE:
        _value->push(L);
        break;
    case LIST: {
        // The size is a hint for preallocation, capped at 1048576; longer lists still go in whole,
        // the table growing as needed.
        lua_createtable(L, static_cast<int>(std::min<size_t>(_list->size(), 1 << 20)), 0);
        int i = 0;
        for (const Variant &element : *_list) {
            element.push(L);
            // The position advances for nil elements too, so those after a gap keep their index.
            lua_rawseti(L, -2, ++i);
        }
        break;
    }
    case MAP:
        lua_newtable(L);
        for (const auto &[key, value] : *_map) {
            key.push(L);
            if (lua_isnil(L, -1)) {  // no table takes a nil key
                lua_pop(L, 1);
                continue;
            }
            value.push(L);
            lua_rawset(L, -3);
        }
        break;
    case FUNCTION:
        if (_function->can_deref(L))
            _function->push(L);
        else
            lua_pushnil(L);
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

// The stack layer's variant conversions live here, so that the stack layer
// needs no knowledge of variants.
Variant ScriptVar::to_variant() const { return Variant(state, index); }

void ScriptPusher::push_variant(const Variant &value)
{
    // Checked before pushing, so a refused push leaves the stack as it was. The count then goes up
    // by one, since even a list takes a single slot.
    check_top();
    value.push(state);
    ++top;
}

// The kind decides first, so integer 5 comes before number 1. Two NIL variants are equal, and
// lists compare element by element, a shorter prefix first.
bool operator<(const Variant &a, const Variant &b)
{
    if (a._kind != b._kind)
        return a._kind < b._kind;
    switch (a._kind) {
    case Variant::BOOLEAN:
        return a._boolean < b._boolean;
    case Variant::INTEGER:
        return a._integer < b._integer;
    case Variant::NUMBER:
        // NaN after every number, so that maps keep a strict order.
        if (std::isnan(a._number) || std::isnan(b._number))
            return !std::isnan(a._number) && std::isnan(b._number);
        return a._number < b._number;
    case Variant::STRING:
        return a._text < b._text;
    case Variant::REFERENCE:
        return std::less<const WeakBlock *>()(a._reference.block(), b._reference.block());
    case Variant::VALUE:
        // Compared by address, and copying clones the object: a copied VALUE key does not match
        // the original. The same holds for FUNCTION.
        return std::less<const ScriptValueBase *>()(a._value, b._value);
    case Variant::LIST:
        return std::lexicographical_compare(a._list->begin(), a._list->end(), b._list->begin(), b._list->end());
    case Variant::MAP:
        return std::lexicographical_compare(a._map->begin(), a._map->end(), b._map->begin(), b._map->end());
    case Variant::FUNCTION:
        return std::less<const ScriptRef *>()(a._function, b._function);
    default:
        return false;
    }
}

bool VariantMap::boolean_value(idstring key, bool fallback) const
{
    const auto it = _values.find(key);
    return it != _values.end() && it->second.kind() == Variant::BOOLEAN ? it->second.as_boolean() : fallback;
}

int32_t VariantMap::integer_value(idstring key, int32_t fallback) const
{
    // Looked up with find(), so asking from engine code adds no name, unlike a read from a script.
    const auto it = _values.find(key);
    if (it == _values.end())
        return fallback;
    if (it->second.kind() == Variant::INTEGER)
        return it->second.as_integer();
    if (it->second.kind() == Variant::NUMBER)
        return script::number_to<int32_t>(it->second.as_number());
    return fallback;
}

std::string VariantMap::string_value(idstring key, const std::string &fallback) const
{
    const auto it = _values.find(key);
    return it != _values.end() && it->second.kind() == Variant::STRING ? it->second.as_string() : fallback;
}

namespace {

// Slot 1 is the map and slot 2 the key. The type is tested first because lua_tostring would also
// accept numbers. A name not yet present is added as NIL.
Variant &entry(lua_State *L, VariantMap &map)
{
    const idstring name = lua_type(L, 2) == LUA_TSTRING ? idstring(lua_tostring(L, 2)) : idstring();
    return map.values()[name];
}

int map_index(lua_State *L, VariantMap &map)
{
    // Lists and maps are pushed as new tables, so a script changing m.list[1] changes its own
    // table and not the stored one.
    entry(L, map).push(L);
    return 1;
}

int map_new_index(lua_State *L, VariantMap &map)
{
    Variant value(L, 3);
    entry(L, map) = value;
    return 0;
}

} // namespace

void ScriptBinding<VariantMap>::methods(ScriptMethods<VariantMap> &m)
{
    // map[name] -> the value kept under the name (a string; other keys the empty name)
    m.custom<&map_index>("__index");
    // map[name] = value: kept as a Variant
    m.custom<&map_new_index>("__newindex");
}

} // namespace vko
