#pragma once

// Script values that engine objects hold beyond one call, by registry
// reference in the interpreter that owns them. A reference knows its
// interpreter by (main state, version), so it reads invalid once that
// interpreter is gone, even when a new one reuses the state's address, and
// it may be released from any thread.

#include "veskox/collections/symboltable.h"
#include "veskox/script/var.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

class ScriptReferenceBase;
struct Vector3;

// The shutdown flag: set by the application just before it destroys its
// script interpreter; from then on releasing a reference does nothing.
void set_script_shutdown(bool shutting_down);
bool script_shutdown();

class ScriptRef {
public:
    static constexpr int32_t EMPTY = -2;
    static constexpr int32_t NIL = -1;

    ScriptRef() = default;
    ScriptRef(lua_State *L, int32_t index) { set(L, index); }
    ScriptRef(const ScriptRef &other);
    ScriptRef &operator=(const ScriptRef &other);
    ~ScriptRef() { release(); }

    // Re-points the reference at a stack value.
    void set(lua_State *L, int32_t index);
    // Pushes the value; "can_deref(L)" unless it can be dereferenced in L.
    ScriptVar push(lua_State *L) const;
    // Set and its interpreter alive.
    bool valid() const;
    // Valid, and L belongs to its interpreter.
    bool can_deref(lua_State *L) const;
    void release();

    bool empty() const { return _reference == EMPTY; }
    int32_t reference() const { return _reference; }
    lua_State *main_state() const { return _main_state; }
    int32_t version() const { return _version; }

protected:
    int32_t _reference = EMPTY;
    lua_State *_main_state = nullptr;
    int32_t _version = -1;
};

// A reference to a table, with what the engine needs to fill and read it.
// Every operation works in the table's own main state and puts its stack
// top back.
class ScriptTable : public ScriptRef {
public:
    ScriptTable() = default;
    // A new empty table.
    explicit ScriptTable(lua_State *L);
    ScriptTable(lua_State *L, int32_t index) : ScriptRef(L, index) {}
    static ScriptTable from_strings(lua_State *L, const std::vector<idstring> &strings);

    // The table's main state; "can_deref(L)" when the table is not valid.
    lua_State *state() const;

    int32_t size() const;
    // Push t[i + 1] (t[name]) above the table and answer its slot; the
    // caller holds the stack guard.
    ScriptVar at(int32_t i) const;
    ScriptVar get(const char *name) const;
    bool has(const char *name) const;

    void append_string(idstring text) const;
    void append_std_string(const std::string &text) const;
    void append(const ScriptRef &value) const;
    // The object's handle, or nil for null.
    void append_object(ScriptReferenceBase *object) const;
    void append_vector3(const Vector3 &value) const;
    void append_all(const std::vector<idstring> &strings) const;

    void set_string(const char *key, const std::string &value) const;
    void set_string(idstring key, const std::string &value) const;
    void set_string(const std::string &key, const std::string &value) const;
    void set_float(const char *key, float value) const;
    void set_float(idstring key, float value) const;
    void set_float(const std::string &key, float value) const;
    void set_int(const char *key, int32_t value) const;
    void set_int(idstring key, int32_t value) const;
    void set_int(const std::string &key, int32_t value) const;
    void set_vector3(const char *key, const Vector3 &value) const;
    void set_vector3(idstring key, const Vector3 &value) const;
    void set_vector3(const std::string &key, const Vector3 &value) const;

    // Every pair with a string or number key, as key text to the interned
    // value (empty when it is not a string) or to a new reference.
    std::map<std::string, idstring> to_symbol_map() const;
    std::map<std::string, ScriptRef> to_reference_map() const;
};

// A script function held by reference with bound arguments, called later.
class ScriptCallback {
public:
    ScriptCallback() = default;
    explicit ScriptCallback(const ScriptRef &function) : _function(function) {}
    ScriptCallback(const ScriptCallback &) = default;
    ScriptCallback(ScriptCallback &&) = default;
    ScriptCallback &operator=(const ScriptCallback &) = default;
    ScriptCallback &operator=(ScriptCallback &&) = default;
    ~ScriptCallback();

    // Binds a string argument, made in the function's main state.
    void add_argument(const std::string &text);
    // Binds a number, made from an integer in the function's main state.
    void add_number(int32_t number);
    // Binds an object's handle, nil for none; a call whose bound object has
    // died by then is dropped.
    void add_object(ScriptReferenceBase *object);
    // Binds any referenced value.
    void add_argument(const ScriptRef &value) { _arguments.push_back(value); }
    // Calls the function with the bound arguments. Skipped when its
    // interpreter is gone or a bound object is dead.
    void call();

    const ScriptRef &function() const { return _function; }

private:
    ScriptRef _function;
    std::vector<ScriptRef> _arguments;
};

} // namespace vko
