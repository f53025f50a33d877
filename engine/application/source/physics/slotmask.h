#pragma once

// The 64 unit slots that queries, collisions and raycasts pick units by, as
// two 32-bit words; scripts get it by value.

#include "veskox/script/scriptvalue.h"

#include <cstdint>

namespace vko {

class SlotMask;
VKO_SCRIPT_CLASS(SlotMask, "SlotMask", NoScriptBase);

class SlotMask : public ScriptValue<SlotMask> {
public:
    static constexpr uint32_t TYPE_ID = 0x362752E8;

    SlotMask() = default;
    SlotMask(uint32_t low, uint32_t high) : _words{low, high} {}

    uint32_t word(int i) const { return _words[i]; }

    ScriptValueBase *clone() const override { return new SlotMask(*this); }
    // The two words, first word first.
    void read(Archive &archive) override;
    void write(Archive &archive) const override;
    void *data() override { return _words; }
    size_t data_size() const override { return sizeof(_words); }

    friend bool operator==(const SlotMask &a, const SlotMask &b)
    {
        return a._words[0] == b._words[0] && a._words[1] == b._words[1];
    }

private:
    uint32_t _words[2] = {0, 0};
};

} // namespace vko
