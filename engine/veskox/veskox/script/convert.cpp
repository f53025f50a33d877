/*
 * Pushes C++ values onto a Lua stack and keeps its own count of them. first marks where the
 * counted range begins and top is the stack height the pusher expects; each push compares top with
 * the real height, adds one value and raises top by one. Code that touches the stack directly in
 * between makes the next check raise an assertion. A finished range can be copied by another
 * pusher or reported as a number of results.
 */
#include "veskox/script/convert.h"

#include "veskox/script/scriptref.h"
#include "veskox/script/scriptreference.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"

#include "lua.h"

namespace vko {

namespace {

// The source and lines the checks report: error reports and logs have
// always shown these, whatever this file's own lines are.
constexpr char SOURCE[] = "script/convert";
constexpr int PUSH_LINE = 300;
constexpr int RESULTS_LINE = 308;
constexpr int COUNT_LINE = 28;

} // namespace

ScriptPusher::ScriptPusher(lua_State *L)
{
    // Without a state the members keep their defaults.
    if (L == nullptr)
        return;
    state = L;
    top = lua_gettop(L);
    first = top + 1;
}

ScriptPusher::ScriptPusher(lua_State *L, int32_t first_index) : state(L), top(lua_gettop(L))
{
    // A negative index counts back from the top: with 5 values, -2 gives 5 + 1 - 2 = 4, so slots 4
    // and 5 are in the range.
    first = first_index < 0 ? top + 1 + first_index : first_index;
}

bool ScriptPusher::at_top() const { return state != nullptr && lua_gettop(state) == top; }

void ScriptPusher::check_top() const
{
    if (!at_top())
        raise_assertion(SOURCE, PUSH_LINE, "at_top()", "");
}

void ScriptPusher::push_string(const char *text)
{
    check_top();
    lua_pushstring(state, text);
    ++top;
}

void ScriptPusher::push_std_string(const std::string &text)
{
    check_top();
    // The length is passed along, so zero bytes inside the text survive, which push_string can't
    // offer.
    lua_pushlstring(state, text.data(), text.size());
    ++top;
}

void ScriptPusher::push_idstring(idstring text)
{
    check_top();
    lua_pushstring(state, text.c_str());
    ++top;
}

void ScriptPusher::push_number(float value)
{
    check_top();
    lua_pushnumber(state, static_cast<lua_Number>(value));
    ++top;
}

void ScriptPusher::push_float(float value) { push_number(value); }
// The value goes through float, which holds every whole number up to 16777216; 16777217 arrives as
// 16777216.
void ScriptPusher::push_int(int32_t value) { push_number(static_cast<float>(value)); }
void ScriptPusher::push_ushort(uint16_t value) { push_number(static_cast<float>(value)); }

void ScriptPusher::push_bool(bool value)
{
    check_top();
    lua_pushboolean(state, value);
    ++top;
}

void ScriptPusher::push_nil()
{
    check_top();
    lua_pushnil(state);
    ++top;
}

void ScriptPusher::push_vector3(const Vector3 &value)
{
    check_top();
    script::push_vector3(state, value);
    ++top;
}

void ScriptPusher::push_reference(ScriptReferenceBase *object)
{
    check_top();
    // A null object still takes one slot, as nil, so the count stays right.
    if (object == nullptr)
        lua_pushnil(state);
    else
        object->push(state);
    ++top;
}

void ScriptPusher::push_table(const ScriptRef &reference)
{
    check_top();
    reference.push(state);
    ++top;
}

void ScriptPusher::push_cfunction(lua_CFunction function)
{
    check_top();
    lua_pushcfunction(state, function);
    ++top;
}

void ScriptPusher::push_var(const ScriptVar &var)
{
    check_top();
    lua_pushvalue(state, var.index);
    ++top;
}

void ScriptPusher::push_results(const ScriptPusher &results)
{
    // An empty range returns before the height check.
    if (results.count() <= 0)
        return;
    if (!at_top())
        raise_assertion(SOURCE, RESULTS_LINE, "at_top()", "");
    // The indexes are read on this pusher's state, so both ranges must be on the same stack. They
    // are absolute and hold while it grows: first 2 and top 4 copy three values.
    for (int32_t i = results.first; i <= results.top; ++i)
        lua_pushvalue(state, i);
    top += results.count();
}

int ScriptPusher::result_count() const
{
    if (!at_top())
        raise_assertion(SOURCE, COUNT_LINE, "s.at_top()", "");
    return count();
}

} // namespace vko
