#pragma once

// A small open-addressed map from interned names to positions, hashed by
// the identity of the name: where a list of names is searched by name on
// every draw, one probe replaces a scan. Positions are whatever the owner
// keeps in its own lists; the index only points there.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <vector>

namespace vko {

class IdstringIndex {
public:
    void clear();
    // Adds the name or changes its position.
    void set(idstring name, uint32_t position);
    // The name's position; NONE when it is not in the index.
    uint32_t find(idstring name) const
    {
        if (_slots.empty())
            return NONE;
        const size_t mask = _slots.size() - 1;
        for (size_t i = slot_of(name); ; i = (i + 1) & mask) {
            const Slot &slot = _slots[i];
            if (slot.position == NONE || slot.name == name)
                return slot.position;
        }
    }

    static constexpr uint32_t NONE = UINT32_MAX;

private:
    struct Slot {
        idstring name;
        uint32_t position = NONE;  // NONE marks a free slot
    };

    size_t slot_of(idstring name) const
    {
        // Fibonacci hashing of the text's address; the low bits of an
        // address are mostly alignment.
        const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name.c_str())) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> _shift);
    }
    void grow();

    std::vector<Slot> _slots;
    size_t _count = 0;
    unsigned _shift = 64;
};

} // namespace vko
