/*
 * Turns the values of a stopped Lua script into variables that a remote client can list, open and
 * assign. A variable describes its value once, at construction, and then registers under an id;
 * its texts and child count stay as they were at that moment. push_value instead reads the value
 * afresh, starting from a local, an upvalue or the globals table and stepping down through table
 * entries and properties. Opening a variable builds its children from that fresh value, and a
 * completed assignment drops them so that the next request lists them again. Methods hand values
 * to each other on top of the Lua stack.
 */
#include "veskox/script/debugvariable.h"

#include "veskox/script/luadebugger.h"
#include "veskox/script/luaremoteconnection.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"

#include <algorithm>
#include <cstring>

namespace vko {

namespace {

constexpr const char *SOURCE = "script/remotedebugger";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int RESERVE_STACK_LINE = 30;
constexpr int VARIABLE_ID_LINE = 105;
constexpr int HAS_CHILDREN_LINE = 278;
constexpr int PROPERTIES_LINE = 318;
constexpr int PROPERTY_NAME_LINE = 322;
constexpr int TABLE_ENTRY_PARENT_LINE = 349;
constexpr int QUERY_PARENT_LINE = 352;
constexpr int ROOT_KIND_LINE = 377;
constexpr int MEMBER_FETCH_LINE = 395;
constexpr int STEP_TABLE_LINE = 401;
constexpr int STEP_INDEX_LINE = 412;
constexpr int QUERY_SET_LINE = 418;
constexpr int SET_TABLE_LINE = 426;

// Lines of a function's listing after its defining line.
constexpr int LISTING_LINES = 10;

// Room for what one step of the debugger pushes. Inside the hook only a few
// slots are promised.
void reserve_stack(lua_State *L, int slots)
{
    if (!lua_checkstack(L, slots))
        raise_assertion(SOURCE, RESERVE_STACK_LINE, "lua_checkstack( L, slots )", "Script stack overflow");
}

std::string string_at(lua_State *L, int index)
{
    // lua_tolstring turns a number into a string in its stack slot, so a numeric key must not come
    // through here during a lua_next walk. Taking the length keeps zero bytes inside a string.
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return text != nullptr ? std::string(text, length) : std::string();
}

// Entries of the table at the index.
int32_t count_entries(lua_State *L, int table)
{
    // The index must be absolute, since the pushed key would shift a relative one. Popping only
    // the value leaves the key that lua_next needs for its next step; the last call pops the key
    // itself. The count stops at INT32_MAX instead of overflowing.
    int32_t count = 0;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        lua_pop(L, 1);
        count = count < INT32_MAX ? count + 1 : count;
    }
    return count;
}

// The failure of a check whose expression is part of the message.
void check(bool ok, int line, const char *expression, const std::string &text)
{
    if (!ok)
        raise_assertion(SOURCE, line, expression, text);
}

// With 5 values on the stack, -2 becomes 4 and still names the same slot after further pushes.
// Pseudo-indices such as LUA_GLOBALSINDEX are negative too and must not be passed.
int absolute(lua_State *L, int index) { return index > 0 ? index : lua_gettop(L) + index + 1; }

// The value's metamethod of that name called on it with script code's
// failures caught: true with the result on top; false with nothing pushed
// and the failure's text. A missing metamethod gives nil.
bool call_meta(lua_State *L, int index, const char *name, std::string &failure)
{
    index = absolute(L, index);
    const int top = lua_gettop(L);
    reserve_stack(L, 4);
    lua_pushvalue(L, index);
    try {
        // The copy pushed above is slot 1 inside the call. luaL_callmeta pushes nothing when the
        // field is missing, hence the nil: one result has been promised.
        script::protected_call(L, 1, 1, [name](lua_State *S) {
            if (!luaL_callmeta(S, 1, name))
                lua_pushnil(S);
            return 1;
        });
        return true;
    } catch (const std::exception &e) {
        lua_settop(L, top);
        failure = e.what();
        return false;
    }
}

} // namespace

int32_t DebugVariableTable::add(DebugVariable *variable)
{
    // Ids wrap nowhere: a stop cannot make two thousand million variables
    // before memory runs out.
    ++_last_id;
    _variables[_last_id] = variable;
    return _last_id;
}

void DebugVariableTable::remove(int32_t id, const DebugVariable *variable)
{
    // The pointer is compared as well as the id because clear() starts the ids at 1 again. If an
    // old variable with id 1 outlives clear() and a new one takes id 1, the old one's destructor
    // must leave the new entry in place.
    const auto it = _variables.find(id);
    if (it != _variables.end() && it->second == variable)
        _variables.erase(it);
}

DebugVariable &DebugVariableTable::find(int32_t id) const
{
    const auto it = _variables.find(id);
    VKO_ASSERT_AT(SOURCE, VARIABLE_ID_LINE, it != _variables.end(), "Cannot access variable #" << id);
    return *it->second;
}

void DebugVariableTable::clear()
{
    _variables.clear();
    _last_id = 0;
}

// The id table is kept by pointer and must outlive the variable. The frame is kept by pointer too,
// and has to stay valid as long as a local or upvalue is read through it.
DebugVariable::DebugVariable(lua_State *L, DebugVariableTable &table, const std::string &name, DebugVariable *parent,
                             int32_t kind, int32_t index, lua_Debug *frame, int32_t key_kind, bool query)
    : _state(L), _name(name), _parent(parent), _frame(frame), _index(index), _kind(kind), _key_kind(key_kind),
      _query(query), _table(&table)
{
    const int value = lua_gettop(L);
    struct PopValue {
        lua_State *L;
        int top;
        ~PopValue() { lua_settop(L, top); }
    } pop{L, value - 1};
    _lua_type = lua_type(L, value);
    describe(value);
    // Registered last: if describe raises, the destructor does not run, and an entry made earlier
    // would stay behind pointing at nothing.
    _id = table.add(this);
}

DebugVariable::~DebugVariable()
{
    if (_table != nullptr)
        _table->remove(_id, this);
    // Children go one by one: a client may have opened a chain of nested
    // tables deeper than the machine stack would take in recursion.
    std::vector<std::unique_ptr<DebugVariable>> going = std::move(_children);
    while (!going.empty()) {
        std::unique_ptr<DebugVariable> child = std::move(going.back());
        going.pop_back();
        // With the grandchildren moved out first, the child's own destructor finds nothing left to
        // destroy, so the depth of calls does not grow with the nesting.
        for (std::unique_ptr<DebugVariable> &grandchild : child->_children)
            going.push_back(std::move(grandchild));
        child->_children.clear();
    }
}

// The index must be absolute, as the table case pushes before it reads through it. Types that set
// no child count keep 0, which makes send_children refuse them.
void DebugVariable::describe(int index)
{
    lua_State *L = _state;
    reserve_stack(L, 6);
    switch (_lua_type) {
    case LUA_TNIL:
        _value_text = "nil";
        _type_text = "Nil";
        break;
    case LUA_TBOOLEAN:
        _value_text = lua_toboolean(L, index) ? "true" : "false";
        _type_text = "Bool";
        break;
    case LUA_TLIGHTUSERDATA:
        _value_text = "Lightuserdata";
        _type_text = "Lightuserdata";
        break;
    case LUA_TNUMBER:
        _value_text = general_number_text(lua_tonumber(L, index));
        _type_text = "Number";
        break;
    case LUA_TSTRING:
        _value_text = "\"" + string_at(L, index) + "\"";
        _type_text = "String";
        break;
    case LUA_TTABLE: {
        // Raw reads keep the table's __index from running. Only a boolean script_value marks a
        // class table, and false counts as well as true: {script_value = 1, a = 2} is an ordinary
        // table with 2 children. A class table keeps a count of 0 and cannot be opened.
        lua_pushstring(L, "script_value");
        lua_rawget(L, index);
        const bool class_table = lua_type(L, -1) == LUA_TBOOLEAN;
        lua_pop(L, 1);
        if (class_table) {
            lua_pushstring(L, "type_name");
            lua_rawget(L, index);
            const int name_type = lua_type(L, -1);
            _value_text = name_type == LUA_TSTRING || name_type == LUA_TNUMBER
                              ? "[" + string_at(L, -1) + " metatable]"
                              : std::string("[Metatable]");
            lua_pop(L, 1);
            _type_text = "Metatable";
        } else {
            _children_count = count_entries(L, index);
            _type_text = "Table";
        }
        break;
    }
    case LUA_TFUNCTION:
        _value_text = function_text(L, index);
        _type_text = "Function";
        break;
    case LUA_TUSERDATA:
        if (ScriptVar(L, index).is_reference() || ScriptVar(L, index).is_value()) {
            describe_userdata(index);
        } else {
            _value_text = "Userdata";
            _type_text = "UserData";
        }
        break;
    case LUA_TTHREAD:
        _value_text = "Thread";
        _type_text = "Thread";
        break;
    default:
        break;
    }
}

void DebugVariable::describe_userdata(int index)
{
    lua_State *L = _state;
    // An object's children are the entries of its metatable's __properties, so {'name', 'broken'}
    // counts 2 even if a member cannot be fetched. A field that is no table ends the description
    // here, with the value text left empty.
    if (luaL_getmetafield(L, index, "__properties")) {
        const bool table = lua_istable(L, -1);
        if (table)
            _children_count = count_entries(L, lua_gettop(L));
        lua_pop(L, 1);
        if (!table) {
            _type_text = "!! Invalid Table !!";
            return;
        }
    }
    if (luaL_getmetafield(L, index, "__tostring")) {
        lua_pop(L, 1);
        std::string failure;
        // A failing conversion shows nothing, like a missing one.
        if (call_meta(L, index, "__tostring", failure)) {
            if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)
                _value_text = string_at(L, -1);
            lua_pop(L, 1);
        }
    }
    _type_text = "UserData";
    if (luaL_getmetafield(L, index, "type_name")) {
        if (lua_type(L, -1) == LUA_TSTRING)
            _type_text = string_at(L, -1);
        lua_pop(L, 1);
    }
    const ScriptVar value(L, index);
    _type_text += value.is_dead_reference() ? " [DeadRef]" : (value.is_reference() ? " [Ref]" : " [Value]");
}

std::string DebugVariable::function_text(lua_State *L, int index)
{
    reserve_stack(L, 2);
    lua_pushvalue(L, index);
    lua_Debug ar;
    if (!lua_getinfo(L, ">nSl", &ar))
        return "Function";
    std::string text;
    if (ar.name != nullptr)
        text += std::string(ar.name) + " : ";
    // The what field is "Lua" only for functions written in Lua, so C functions and main chunks
    // stop here, as do functions of chunks whose name starts with '@'.
    if (ar.source == nullptr || ar.source[0] == '@' || std::strcmp(ar.what, "Lua") != 0)
        return text + "# Unmanaged #";
    text += source_name(ar.source, source_names_only()) + " [" + std::to_string(ar.linedefined) + "]   \n\n";
    const int last = std::min(ar.linedefined + LISTING_LINES, ar.lastlinedefined);
    bool from_file = false;
    const std::vector<std::string> lines = source_lines(ar.source, ar.linedefined, last, &from_file);
    for (const std::string &line : lines)
        text += line + "\n";
    if (from_file && ar.linedefined + static_cast<int>(lines.size()) - 1 < ar.lastlinedefined)
        text += "\n...";
    return text;
}

void DebugVariable::send(LuaRemoteChannel &channel)
{
    // Texts are not escaped. The string a|b goes out as 0|"a|b"|String, so a reader cannot split
    // the second line at every bar.
    channel.send_line(_name + "|" + std::to_string(_lua_type) + "|" + std::to_string(_id) + "|" + (_query ? "1" : "0"),
                      true);
    channel.send_line(std::to_string(_children_count) + "|" + _value_text + "|" + _type_text, true);
}

void DebugVariable::send_children(LuaRemoteChannel &channel, DebugVariableTable &table)
{
    check(_children_count > 0, HAS_CHILDREN_LINE, "getNumChildren() > 0",
          "Cannot send children for someone that does not have children!");
    ScriptStackGuard guard(_state);
    // Pushed even when the children exist already, so a path that no longer resolves raises before
    // any line is sent. Existing children go out with the texts they were built with.
    push_value();
    if (_children.empty())
        build_children(lua_gettop(_state), table);
    for (const std::unique_ptr<DebugVariable> &child : _children)
        child->send(channel);
}

void DebugVariable::build_children(int value, DebugVariableTable &table)
{
    lua_State *L = _state;
    // Collected aside and stored only when the walk is complete. If a step raises, those made so
    // far are destroyed and leave the id table, and the next request starts over.
    std::vector<std::unique_ptr<DebugVariable>> children;
    reserve_stack(L, 8);
    if (lua_istable(L, value)) {
        int32_t position = 0;
        lua_pushnil(L);
        while (lua_next(L, value) != 0) {
            std::string name;
            int32_t key_kind = OTHER_KEY;
            const int key_type = lua_type(L, -2);
            if (key_type == LUA_TSTRING) {
                name = string_at(L, -2);
                key_kind = STRING_KEY;
            } else if (key_type == LUA_TNUMBER) {
                name = "[" + general_number_text(lua_tonumber(L, -2)) + "]";
                key_kind = NUMBER_KEY;
            } else {
                name = std::string("[<") + lua_typename(L, key_type) + ">]";
            }
            // The value is taken off the stack; the key stays for the walk.
            children.push_back(std::make_unique<DebugVariable>(L, table, name, this, TABLE_ENTRY, position++, nullptr,
                                                               key_kind, _query));
        }
    } else {
        // A properties field that is no table has nothing to walk either.
        const bool found = luaL_getmetafield(L, value, "__properties") != 0;
        if (found && !lua_istable(L, -1))
            lua_pop(L, 1);
        // When a field that is no table was popped above, the top is the object itself again. That
        // is no table in this branch either, so the check fails just as for a missing field.
        check(found && lua_istable(L, -1), PROPERTIES_LINE, "false", "Cannot retrieve properties!");
        const int properties = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, properties) != 0) {
            check(lua_type(L, -1) == LUA_TSTRING, PROPERTY_NAME_LINE, "lua_type( L, -1 ) == LUA_TSTRING",
                  "Invalid property index type");
            const std::string name = string_at(L, -1);
            lua_pop(L, 1);
            std::string failure;
            // The property's name is looked up in the object's metatable and called with the
            // object. The name was popped first, so the result or the replacement text lies right
            // above the walk's key; the constructor takes it and leaves the key for lua_next.
            if (!call_meta(L, value, name.c_str(), failure)) {
                ERR << "[RemoteDebugger] Cannot fetch member: " << name
                    << ". Notify an engine programmer so that he can fix it!" << std::endl;
                lua_pushstring(L, "<Cannot fetch value>");
            }
            children.push_back(
                std::make_unique<DebugVariable>(L, table, name, this, PROPERTY, 0, nullptr, OTHER_KEY, true));
        }
        lua_pop(L, 1);
    }
    _children = std::move(children);
}

void DebugVariable::push_value()
{
    lua_State *L = _state;
    // The chain from the top-level variable down to this one, walked
    // without recursion.
    std::vector<DebugVariable *> chain;
    // For entry x of the global table t the chain is x, t and the root is the globals variable.
    // The steps run in reverse, t before x, each replacing its parent's value, so the stack ends
    // exactly one higher.
    DebugVariable *root = this;
    while (root->_kind == TABLE_ENTRY || root->_kind == PROPERTY) {
        if (root->_kind == TABLE_ENTRY)
            check(root->_parent != nullptr && root->_index >= 0, TABLE_ENTRY_PARENT_LINE, "_parent != 0 && _index >= 0",
                  "Invalid table access");
        else
            check(root->_parent != nullptr, QUERY_PARENT_LINE, "_parent != 0", "Invalid query value access");
        chain.push_back(root);
        root = root->_parent;
    }
    reserve_stack(L, 4);
    const int top = lua_gettop(L);
    switch (root->_kind) {
    case LOCAL:
        if (root->_frame == nullptr || lua_getlocal(L, root->_frame, root->_index) == nullptr)
            lua_pushnil(L);
        break;
    case UPVALUE:
        // lua_getinfo with "f" pushes the running function. It is popped when the index names no
        // upvalue, and otherwise removed from under the value.
        if (root->_frame == nullptr || !lua_getinfo(L, "f", root->_frame)) {
            lua_pushnil(L);
        } else if (lua_getupvalue(L, -1, root->_index) == nullptr) {
            lua_pop(L, 1);
            lua_pushnil(L);
        } else {
            lua_remove(L, -2);
        }
        break;
    case GLOBALS:
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        break;
    default:
        check(false, ROOT_KIND_LINE, "false", "");
    }
    try {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            (*it)->step_from_parent();
    } catch (...) {
        lua_settop(L, top);
        throw;
    }
}

void DebugVariable::step_from_parent()
{
    lua_State *L = _state;
    reserve_stack(L, 4);
    const int parent = lua_gettop(L);
    if (_kind == PROPERTY) {
        std::string failure;
        check(call_meta(L, parent, _name.c_str(), failure), MEMBER_FETCH_LINE, "false",
              "Cannot fetch member " + _name + ": " + failure);
        lua_replace(L, parent);
        return;
    }
    // The table may have changed since the entry was listed.
    VKO_ASSERT_AT(SOURCE, STEP_TABLE_LINE, lua_istable(L, parent), "Invalid table access");
    int32_t position = 0;
    lua_pushnil(L);
    while (lua_next(L, parent) != 0) {
        // Entries are found by their position in the walk, not by key, which also reaches keys
        // shown only by type, such as [<boolean>]. The replace puts the value into the parent's
        // slot and settop drops the key above it.
        if (position++ == _index) {
            lua_replace(L, parent);
            lua_settop(L, parent);
            return;
        }
        lua_pop(L, 1);
    }
    // Reached only when the walk ended without a match, so this check fails whenever it runs. For
    // an entry listed at position 2 in a table that now holds 2 entries, position is 2, and 2 > 2
    // is false.
    VKO_ASSERT_AT(SOURCE, STEP_INDEX_LINE, position > _index, "Invalid table access");
}

void DebugVariable::set_value()
{
    lua_State *L = _state;
    // Table entries inherit the flag from their parent, so nothing below a property can be
    // assigned either.
    check(!_query, QUERY_SET_LINE, "!_query_value", "Cannot set a query value!");
    const int value = lua_gettop(L);
    reserve_stack(L, 4);
    if (_parent != nullptr) {
        ScriptStackGuard guard(L);
        // The parent is fetched again through its path, so the store reaches the table the script
        // holds now. If that raises, nothing is stored and the children are kept.
        _parent->push_value();
        const int table = lua_gettop(L);
        if (_key_kind == NUMBER_KEY || _key_kind == STRING_KEY)
            VKO_ASSERT_AT(SOURCE, SET_TABLE_LINE, lua_istable(L, table), "Invalid table access");
        if (_key_kind == NUMBER_KEY) {
            lua_pushvalue(L, value);
            // Skips the opening bracket, so the entry named [2] is stored at index 2; min keeps
            // the pointer inside an empty name. A raw store runs no __newindex.
            lua_rawseti(L, table, text_to_int(_name.c_str() + std::min<size_t>(1, _name.size())));
        } else if (_key_kind == STRING_KEY) {
            // Metamethods apply: they are script code, so their failure is
            // caught and reported.
            lua_pushvalue(L, table);
            lua_pushstring(L, _name.c_str());
            lua_pushvalue(L, value);
            // Table, key and value are slots 1 to 3 of the call. __newindex runs only for a key
            // the table does not hold. A failure leaves as an exception before the children are
            // dropped.
            script::protected_call(L, 3, 0, [](lua_State *S) {
                lua_settable(S, 1);
                return 0;
            });
        }
    } else if (_kind == LOCAL && _frame != nullptr) {
        lua_pushvalue(L, value);
        lua_setlocal(L, _frame, _index);   // pops the copy, whatever it finds
    }
    // Built again on the next request.
    std::vector<std::unique_ptr<DebugVariable>> dropped = std::move(_children);
    // The old children are destroyed when the method returns and take their ids out of the table;
    // a client still naming one gets the error from find. Assigning to the globals variable does
    // only this and stores nothing.
    _children.clear();
}

std::string DebugVariable::display_path() const
{
    std::vector<const DebugVariable *> chain;
    for (const DebugVariable *v = this; v != nullptr; v = v->_parent)
        chain.push_back(v);
    const DebugVariable *root = chain.back();
    // A root that is not a local is marked [U], the globals table included. Names that already
    // start with a bracket are added as they are, so entry 2 of the global t reads [U]
    // [GLOBAL][t][2].
    std::string path = (root->_kind == LOCAL ? "[L] " : "[U] ") + root->_name;
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
        const std::string &name = (*it)->_name;
        path += !name.empty() && name[0] == '[' ? name : "[" + name + "]";
    }
    return path;
}

} // namespace vko
