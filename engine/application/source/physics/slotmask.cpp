#include "physics/slotmask.h"

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstring>
#include <vector>

namespace vko {

namespace {

// Where the slot check has always been reported from.
constexpr const char *SLOT_CHECK_SOURCE = "slotmask";
constexpr int SLOT_CHECK_LINE = 29;

// Scripts may hand over tables that hold themselves; deeper than Lua's own
// C-call limit is refused instead of recursing until the stack runs out.
constexpr int MAX_TABLE_DEPTH = 200;

void check_slot(bool in_range)
{
    if (!in_range)
        raise_argument_error(SLOT_CHECK_SOURCE, SLOT_CHECK_LINE, "bit < NUM_SLOTS", "");
}

// Below 0 and non-finite numbers fail the check as 64 and above do; a
// fraction is truncated.
int checked_slot(lua_Number number)
{
    check_slot(number > -1 && number < SlotMask::NUM_SLOTS);
    return static_cast<int>(number);
}

bool is_slot_mask(lua_State *L, int index) { return SlotMask::is_value(L, index); }

SlotMask mask_at(lua_State *L, int index)
{
    SlotMask mask;
    std::memcpy(mask.data(), script::value_data<SlotMask>(L, index), SlotMask::DATA_SIZE);
    return mask;
}

// Adds (or removes) the script value at the absolute index: a mask's slots,
// each element of a table in turn, or a number's slot.
void change_by_value(lua_State *L, int index, SlotMask &mask, bool add, int depth)
{
    if (is_slot_mask(L, index)) {
        mask = add ? mask | mask_at(L, index) : mask - mask_at(L, index);
    } else if (lua_istable(L, index)) {
        if (depth >= MAX_TABLE_DEPTH)
            luaL_error(L, "SlotMask: tables nested deeper than %d", MAX_TABLE_DEPTH);
        luaL_checkstack(L, 1, "SlotMask tables"); // one element of each open table lies on the stack
        const int length = static_cast<int>(lua_objlen(L, index));
        for (int i = 1; i <= length; ++i) {
            lua_rawgeti(L, index, i); // raw: a table's metamethods do not take part
            change_by_value(L, lua_gettop(L), mask, add, depth + 1);
            lua_pop(L, 1);
        }
    } else {
        const int slot = checked_slot(lua_tonumber(L, index));
        if (add)
            mask.set(slot);
        else
            mask.clear(slot);
    }
}

// The slot check leaves scripts as their own error, never as an engine
// error that would end the program.
template <class Body> int script_checked(lua_State *L, Body body)
{
    try {
        return body();
    } catch (const ErrorWithCStack &error) {
        lua_pushstring(L, error.what());
    }
    return lua_error(L);
}

int push_mask(lua_State *L, const SlotMask &mask)
{
    mask.push(L);
    return 1;
}

int push_text(lua_State *L, const SlotMask &mask)
{
    const std::string text = "[SlotMask " + mask.to_string() + "]";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int change(lua_State *L, bool add)
{
    return script_checked(L, [L, add] {
        SlotMask mask = mask_at(L, 1);
        change_by_value(L, 2, mask, add, 0);
        return push_mask(L, mask);
    });
}

// SlotMask(...) -> SlotMask: the class table itself is the first argument
// and adds nothing, so no further argument gives the empty mask.
int construct(lua_State *L) { return push_mask(L, SlotMask::from_script_args(L, 1, lua_gettop(L))); }

const luaL_Reg MEMBERS[] = {
    // a + b -> SlotMask: b a slot, a SlotMask or a table of them
    {"__add", [](lua_State *L) { return change(L, true); }},
    // a - b -> SlotMask
    {"__sub", [](lua_State *L) { return change(L, false); }},
    // tostring(m) / m:tostring() -> "[SlotMask 1 5]"
    {"__tostring", [](lua_State *L) { return push_text(L, mask_at(L, 1)); }},
    {"tostring", [](lua_State *L) { return push_text(L, mask_at(L, 1)); }},
    {nullptr, nullptr},
};

} // namespace

bool SlotMask::test(int slot) const
{
    check_slot(static_cast<unsigned>(slot) < NUM_SLOTS);
    return (_words[slot / 32] >> (slot % 32) & 1u) != 0;
}

void SlotMask::set(int slot)
{
    check_slot(static_cast<unsigned>(slot) < NUM_SLOTS);
    _words[slot / 32] |= 1u << (slot % 32);
}

void SlotMask::clear(int slot)
{
    check_slot(static_cast<unsigned>(slot) < NUM_SLOTS);
    _words[slot / 32] &= ~(1u << (slot % 32));
}

SlotMask SlotMask::operator|(const SlotMask &other) const
{
    return SlotMask(_words[0] | other._words[0], _words[1] | other._words[1]);
}

SlotMask SlotMask::operator&(const SlotMask &other) const
{
    return SlotMask(_words[0] & other._words[0], _words[1] & other._words[1]);
}

SlotMask SlotMask::operator-(const SlotMask &other) const
{
    return SlotMask(_words[0] & ~other._words[0], _words[1] & ~other._words[1]);
}

SlotMask SlotMask::parse(const std::string &text, const SlotMask &default_mask)
{
    std::vector<std::string> words;
    split_string(words, text, " ", false);
    if (words.empty())
        return default_mask;
    SlotMask mask;
    for (const std::string &word : words)
        mask.set(text_to_int(word.c_str()));
    return mask;
}

SlotMask SlotMask::from_script_args(lua_State *L, int first, int last)
{
    if (last - first + 1 <= 0) // no slots named means every slot
        return all();
    SlotMask mask;
    const int top = lua_gettop(L);
    script_checked(L, [&] {
        for (int i = first; i <= last; ++i)
            change_by_value(L, i < 0 ? i + top + 1 : i, mask, true, 0); // absolute: the walk pushes onto the stack
        return 0;
    });
    return mask;
}

std::string SlotMask::to_string() const
{
    if (*this == all())
        return std::string();
    std::string text;
    for (int slot = 0; slot < NUM_SLOTS; ++slot) {
        if (!test(slot))
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(slot);
    }
    return text;
}

void SlotMask::read(Archive &archive)
{
    archive.checked_read(&_words[0], 4); // two words, slots 0 to 31 first
    archive.checked_read(&_words[1], 4);
}

void SlotMask::write(Archive &archive) const
{
    archive.checked_write(&_words[0], 4);
    archive.checked_write(&_words[1], 4);
}

const script::ValueTypeEntry<SlotMask> slot_mask_entry;

void ScriptBinding<SlotMask>::methods(ScriptMethods<SlotMask> &m)
{
    // SlotMask(slot or mask or table, ...) -> SlotMask; the members are MEMBERS above
    script::add_value_members(m.state(), m.table(), MEMBERS, &construct);
}

} // namespace vko
