/*
 * Insertion, growth and emptying of the index. Growth reinserts through the same path as new
 * names, because a name's slot depends on the table size.
 */
#include "veskox/collections/idstringindex.h"

namespace vko {

void IdstringIndex::clear()
{
    _slots.clear();
    _count = 0;
    // Not a usable shift for a 64-bit hash; the empty table makes set grow before it hashes.
    _shift = 64;
}

void IdstringIndex::set(idstring name, uint32_t position)
{
    if ((_count + 1) * 2 > _slots.size())  // at most half full: probes stay short and a free slot always exists
        grow();
    const size_t mask = _slots.size() - 1;
    for (size_t i = slot_of(name); ; i = (i + 1) & mask) {
        Slot &slot = _slots[i];
        if (slot.position == NONE) {
            slot = {name, position};
            ++_count;
            return;
        }
        if (slot.name == name) {
            slot.position = position;
            return;
        }
    }
}

void IdstringIndex::grow()
{
    std::vector<Slot> old;
    old.swap(_slots);
    const size_t capacity = old.empty() ? 8 : old.size() * 2;
    _slots.assign(capacity, Slot{});
    _shift = 64;
    // One step per doubling: capacity 8 gives shift 61, leaving the hash's top three bits as slots
    // 0 to 7.
    for (size_t c = capacity; c > 1; c >>= 1)
        --_shift;
    // set counts each name again; the doubled table has room, so it does not grow within this
    // loop.
    _count = 0;
    for (const Slot &slot : old) {
        if (slot.position != NONE)
            set(slot.name, slot.position);
    }
}

} // namespace vko
