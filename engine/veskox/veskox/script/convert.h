#pragma once

// Values pushed onto a Lua stack in order, each push checking that nobody
// else moved the top meanwhile. As a range it stands for the values from
// the first index up to the top it expects.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <string>

struct lua_State;
typedef int (*lua_CFunction)(lua_State *L);

namespace vko {

class ScriptReferenceBase;
struct Vector3;
class ScriptRef;
struct ScriptVar;
class Variant;

struct ScriptPusher {
    lua_State *state = nullptr;
    int32_t first = 1;
    int32_t top = 0;

    ScriptPusher() = default;
    // Pushes start above the current top.
    explicit ScriptPusher(lua_State *L);
    // A range from first (negative: from the top) to the current top.
    ScriptPusher(lua_State *L, int32_t first_index);
    ScriptPusher(lua_State *L, int32_t first_index, int32_t top_index) : state(L), first(first_index), top(top_index) {}

    int32_t count() const { return top - first + 1; }
    bool at_top() const;

    void push_string(const char *text);
    void push_std_string(const std::string &text);
    void push_idstring(idstring text);
    void push_float(float value);
    void push_int(int32_t value);
    void push_ushort(uint16_t value);
    void push_bool(bool value);
    void push_nil();
    // A new Vector3 value.
    void push_vector3(const Vector3 &value);
    // The object's handle, or nil for null.
    void push_reference(ScriptReferenceBase *object);
    // For classes whose script base sits elsewhere in the object.
    template <class T> void push_object(T *object) { push_reference(static_cast<ScriptReferenceBase *>(object)); }
    // Defined with Variant.
    void push_variant(const Variant &value);
    void push_table(const ScriptRef &reference);
    void push_cfunction(lua_CFunction function);
    void push_var(const ScriptVar &var);
    void push_results(const ScriptPusher &results);

    // What a method thunk returns: the number of values pushed.
    int result_count() const;

private:
    // Every push checks that nothing else changed the stack meanwhile.
    void check_top() const;
    void push_number(float value);
};

} // namespace vko
