#pragma once

// The time-sorted keys of a keyed channel, with its time range and loop
// flag, and the search for the two keys around a time. The pair found last
// is remembered: channels are mostly evaluated at times that creep forward.

#include "veskox/files/archive.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vko {

template <class T> struct ControllerKey {
    float time;
    T value;
};

namespace detail {
// Refuses a key count that the bytes left in the record cannot hold, so that
// a damaged count never turns into a huge allocation.
void check_controller_key_count(Archive &archive, uint32_t count, size_t key_bytes);
} // namespace detail

template <class T> class ControllerKeys {
public:
    using Key = ControllerKey<T>;
    // Files hold the keys packed: the time, then the value's bytes.
    static constexpr size_t KEY_BYTES = sizeof(float) + sizeof(T);
    static_assert(sizeof(Key) == KEY_BYTES, "keys are read and written as they lie in memory");

    float start = 0.0f;
    float end = 0.0f;
    bool loop = false;
    // While set, nothing is found and channels leave their output alone.
    bool empty = true;

    const std::vector<Key> &keys() const { return _keys; }
    // The keys must be in rising time order.
    void set_keys(std::vector<Key> keys)
    {
        _keys = std::move(keys);
        forget_pair();
    }

    // The values of the keys before and after the time, the fraction of the
    // way between them and the length of that interval. False when there is
    // nothing to find; the outputs are then untouched.
    bool find_interval(float time, T &previous, T &next, float *fraction = nullptr, float *span = nullptr)
    {
        if (empty || _keys.empty())
            return false;
        const Key *first = nullptr;
        const Key *second = nullptr;
        float first_time = 0.0f;
        float second_time = 0.0f;
        if (_cached_previous != NONE && _keys[_cached_previous].time <= time && time <= _keys[_cached_next].time) {
            first = &_keys[_cached_previous];
            second = &_keys[_cached_next];
            first_time = first->time;
            second_time = second->time;
        } else {
            const Key &first_key = _keys.front();
            if (loop && (time < start || time > end)) {
                const float range = end - start;
                if (range > 0.00001f) {
                    float r = std::fmod(time - first_key.time, range);
                    if (r < 0.0f)
                        r += range;
                    time = first_key.time + r;
                } else {
                    time = first_key.time;
                }
            }
            // The first key not before the time. Written out: keys from a file
            // need not be sorted, and this search stays inside them regardless.
            size_t low = 0;
            size_t high = _keys.size();
            while (low < high) {
                const size_t middle = low + (high - low) / 2;
                if (_keys[middle].time < time)
                    low = middle + 1;
                else
                    high = middle;
            }
            if (low == _keys.size()) {
                first = &_keys.back();
                first_time = first->time;
                if (loop) {
                    second = &first_key;
                    second_time = end + (first_key.time <= start ? start - first_key.time : 0.0f);
                } else {
                    second = first;
                    second_time = first_time;
                }
            } else if (low == 0) {
                first = second = &first_key;
                first_time = second_time = first_key.time;
            } else {
                second = &_keys[low];
                first = second - 1;
                first_time = first->time;
                second_time = second->time;
            }
            _cached_previous = static_cast<size_t>(first - _keys.data());
            _cached_next = static_cast<size_t>(second - _keys.data());
        }
        previous = first->value;
        next = second->value;
        const float interval = second_time - first_time;
        if (span)
            *span = interval;
        if (fraction)
            *fraction = interval > 0.000001f ? (time - first_time) / interval : 0.0f;
        return true;
    }

    // Flags (bit 1 loop, bit 0 empty), start, end, key count, keys. A record
    // that fails to read leaves the keys as they were.
    void load(Archive &archive)
    {
        uint32_t flags = 0;
        float new_start = 0.0f;
        float new_end = 0.0f;
        uint32_t count = 0;
        archive.checked_read(&flags, sizeof(flags));
        archive.checked_read(&new_start, sizeof(new_start));
        archive.checked_read(&new_end, sizeof(new_end));
        archive.checked_read(&count, sizeof(count));
        detail::check_controller_key_count(archive, count, KEY_BYTES);
        std::vector<Key> keys(count);
        for (Key &key : keys) {
            archive.checked_read(&key.time, sizeof(key.time));
            archive.checked_read(&key.value, sizeof(key.value));
        }
        loop = (flags & 2) != 0;
        empty = (flags & 1) != 0;
        start = new_start;
        end = new_end;
        set_keys(std::move(keys));
    }

    void save(Archive &archive) const
    {
        const uint32_t flags = (loop ? 2u : 0u) | (empty ? 1u : 0u);
        const uint32_t count = static_cast<uint32_t>(_keys.size());
        archive.checked_write(&flags, sizeof(flags));
        archive.checked_write(&start, sizeof(start));
        archive.checked_write(&end, sizeof(end));
        archive.checked_write(&count, sizeof(count));
        for (const Key &key : _keys) {
            archive.checked_write(&key.time, sizeof(key.time));
            archive.checked_write(&key.value, sizeof(key.value));
        }
    }

private:
    static constexpr size_t NONE = static_cast<size_t>(-1);

    void forget_pair() { _cached_previous = _cached_next = NONE; }

    // Positions rather than pointers: a reload replaces the key array.
    size_t _cached_previous = NONE;
    size_t _cached_next = NONE;
    std::vector<Key> _keys;
};

} // namespace vko
