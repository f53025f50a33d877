#pragma once

// The 64 unit slots that queries, collisions and raycasts pick units by, as
// two 32-bit words; scripts get it by value. Slot b is bit b % 32 of word
// b / 32. A slot outside 0 to 63 raises "bit < NUM_SLOTS" and leaves the
// mask as it was.

#include "veskox/script/scriptvalue.h"

#include <cstdint>
#include <string>

struct lua_State;

namespace vko {

class SlotMask;
VKO_SCRIPT_CLASS(SlotMask, "SlotMask", NoScriptBase);

class SlotMask : public ScriptValue<SlotMask> {
public:
    static constexpr uint32_t TYPE_ID = 0x362752E8;
    static constexpr int NUM_SLOTS = 64;
    static constexpr size_t DATA_SIZE = 8;

    SlotMask() = default;
    explicit SlotMask(int slot) { set(slot); }
    SlotMask(uint32_t low, uint32_t high) : _words{low, high} {}
    static SlotMask all() { return SlotMask(0xFFFFFFFFu, 0xFFFFFFFFu); }

    uint32_t word(int i) const { return _words[i]; }
    bool test(int slot) const;
    void set(int slot);
    void clear(int slot);

    SlotMask operator|(const SlotMask &other) const;
    SlotMask operator&(const SlotMask &other) const;
    // The slots of this mask that are not in the other.
    SlotMask operator-(const SlotMask &other) const;

    // The settings form: slot numbers between spaces; no number at all gives
    // the default, a word that is no number slot 0.
    static SlotMask parse(const std::string &text, const SlotMask &default_mask);
    // The trailing slot arguments of a script call: numbers, masks and
    // tables of them. An empty range selects all 64 slots. A slot out of
    // range is a script error.
    static SlotMask from_script_args(lua_State *L, int first, int last);
    // The set slots in ascending order between single spaces; the full mask
    // gives the empty text.
    std::string to_string() const;

    ScriptValueBase *clone() const override { return new SlotMask(*this); }
    // The two words, first word first.
    void read(Archive &archive) override;
    void write(Archive &archive) const override;
    void *data() override { return _words; }
    size_t data_size() const override { return DATA_SIZE; }

    friend bool operator==(const SlotMask &a, const SlotMask &b)
    {
        return a._words[0] == b._words[0] && a._words[1] == b._words[1];
    }

private:
    uint32_t _words[2] = {0, 0};
};

} // namespace vko
