#pragma once

// A growable ring of fixed-size records, as the decal producer keeps its
// decals: logical element i lives in slot (start + i) mod capacity. Ids
// handed out by push are start + count at the time, not reduced by the
// capacity, so an id stays meaningful while id - start < count.

#include <cstdint>
#include <utility>
#include <vector>

namespace vko {

template <class T> class RingBuffer {
public:
    static constexpr uint32_t MIN_GROWN_CAPACITY = 16;

    uint32_t capacity() const { return static_cast<uint32_t>(_slots.size()); }
    uint32_t start() const { return _start; }
    uint32_t count() const { return _count; }
    T &at(uint32_t logical) { return _slots[slot(logical)]; }
    const T &at(uint32_t logical) const { return _slots[slot(logical)]; }

    // Stores the record after the last one; answers its id.
    uint32_t push(const T &record)
    {
        grow_when_full();
        const uint32_t id = _start + _count;
        _slots[id % capacity()] = record;
        ++_count;
        return id;
    }

    // The slot that now holds the copy.
    T &append(const T &record)
    {
        grow_when_full();
        ++_count;
        T &slot_record = at(_count - 1);
        slot_record = record;
        return slot_record;
    }

    // Removes logical element a; the element that followed it is then at a,
    // so a caller walking the ring goes on at a. Moves the shorter side.
    uint32_t erase(uint32_t a)
    {
        if (a > _count / 2) {
            for (uint32_t i = a + 1; i < _count; ++i)
                at(i - 1) = std::move(at(i));
        } else {
            for (uint32_t i = a; i > 0; --i)
                at(i) = std::move(at(i - 1));
            _start = (_start + 1) % capacity();
        }
        --_count;
        return a;
    }

private:
    uint32_t slot(uint32_t logical) const { return (_start + logical) % capacity(); }

    void grow_when_full()
    {
        if (_count != capacity())
            return;
        const uint32_t old_capacity = capacity();
        const uint32_t new_capacity = old_capacity * 2 < MIN_GROWN_CAPACITY ? MIN_GROWN_CAPACITY : old_capacity * 2;
        std::vector<T> grown(new_capacity);
        for (uint32_t p = _start; p < _start + _count; ++p) // every element keeps its logical index
            grown[p % new_capacity] = std::move(_slots[p % old_capacity]);
        _slots = std::move(grown);
    }

    std::vector<T> _slots;
    uint32_t _start = 0;
    uint32_t _count = 0;
};

} // namespace vko
