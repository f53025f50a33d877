#pragma once

// What the remote debugger shows of a stopped script: every visible value
// as a variable with a numeric id (locals, upvalues, the globals table and,
// on request, the entries of tables and the properties of engine objects),
// its text form on the Request channel, how it fetches its current value
// again and how a new value is assigned to it.
//
// Variables live while one stop lasts. Everything a client names by id is
// looked up in the table first: a stale or unknown id is an error, never a
// dangling pointer, since a variable leaves the table when it goes.

#include "lua.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class DebugVariable;
class LuaRemoteChannel;

// What can be sent to the client.
struct LuaDebugStreamable {
    virtual void send(LuaRemoteChannel &channel) = 0;
    virtual ~LuaDebugStreamable() = default;
};

// The variables of one snapshot by id; ids count from 1.
class DebugVariableTable {
public:
    DebugVariableTable() = default;
    DebugVariableTable(const DebugVariableTable &) = delete;
    DebugVariableTable &operator=(const DebugVariableTable &) = delete;

    int32_t add(DebugVariable *variable);
    // A variable going; ids of others are kept.
    void remove(int32_t id, const DebugVariable *variable);
    // A missing id raises "Cannot access variable #<id>".
    DebugVariable &find(int32_t id) const;
    // Forgets every variable; the next one gets id 1 again.
    void clear();
    size_t size() const { return _variables.size(); }
    int32_t last_id() const { return _last_id; }

private:
    std::map<int32_t, DebugVariable *> _variables;
    int32_t _last_id = 0;
};

class DebugVariable : public LuaDebugStreamable {
public:
    enum Kind { LOCAL = 0, UPVALUE = 1, TABLE_ENTRY = 2, PROPERTY = 3, GLOBALS = 4 };
    enum KeyKind { STRING_KEY = 0, NUMBER_KEY = 1, OTHER_KEY = 2 };

    // Takes the value on top of the stack, fills the texts and counts,
    // registers itself in the table and pops the value.
    DebugVariable(lua_State *L, DebugVariableTable &table, const std::string &name, DebugVariable *parent,
                  int32_t kind, int32_t index, lua_Debug *frame, int32_t key_kind, bool query);
    ~DebugVariable() override;
    DebugVariable(const DebugVariable &) = delete;
    DebugVariable &operator=(const DebugVariable &) = delete;

    // Two lines: name|type|id|query, then children|value|type text.
    void send(LuaRemoteChannel &channel) override;
    // Builds the children on first use and sends each; raises for a
    // variable without children.
    void send_children(LuaRemoteChannel &channel, DebugVariableTable &table);
    // Pushes the current value.
    void push_value();
    // Assigns the value on top of the stack (which stays there); a query
    // value raises "Cannot set a query value!".
    void set_value();
    // "[L] name", "[U] name" or the parent's path with the name.
    std::string display_path() const;

    const std::string &name() const { return _name; }
    int32_t lua_type_of_value() const { return _lua_type; }
    int32_t id() const { return _id; }
    int32_t children_count() const { return _children_count; }
    const std::string &value_text() const { return _value_text; }
    const std::string &type_text() const { return _type_text; }
    DebugVariable *parent() const { return _parent; }
    int32_t kind() const { return _kind; }
    int32_t index() const { return _index; }
    int32_t key_kind() const { return _key_kind; }
    bool query() const { return _query; }
    // Empty until the first request for them.
    const std::vector<std::unique_ptr<DebugVariable>> &children() const { return _children; }

    // The texts of a value (the function rule reads sources): exposed for
    // the snapshot's tests.
    static std::string function_text(lua_State *L, int index);

private:
    void describe(int index);
    void describe_userdata(int index);
    void build_children(int value, DebugVariableTable &table);
    // Pushes this variable's value from its parent's value on top, which it
    // replaces.
    void step_from_parent();

    lua_State *_state;
    std::string _name;
    int32_t _lua_type = LUA_TNIL;
    int32_t _id = 0;
    int32_t _children_count = 0;
    std::string _value_text;
    std::string _type_text;
    DebugVariable *_parent;
    lua_Debug *_frame;
    int32_t _index;
    int32_t _kind;
    int32_t _key_kind;
    bool _query;
    std::vector<std::unique_ptr<DebugVariable>> _children;
    DebugVariableTable *_table;
};

} // namespace vko
