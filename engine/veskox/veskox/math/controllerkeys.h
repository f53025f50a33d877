#pragma once

// The track of a keyed channel: its time-sorted keys, time range and loop
// flag, and the search for the two keys around a time. The cached track
// remembers the pair it found last, since channels are mostly evaluated at
// times that creep forward; particle curves use the track without it.
//
// Keys are records that begin with their time: ControllerKey (a value),
// BezierKey (a value and its two tangents) or CompositeKey (the channel in
// force from that time on). In files every key is its time and value part
// packed; a composite key's channel is a reference id.
//
// Searching is safe from several threads at once: the remembered pair is
// one atomic word of two key positions, never pointers, so a copy of a track
// cannot point into its source. Changing the keys (load, set_keys, set_key)
// while others search is not.

#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"

#include <atomic>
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

template <class T> struct BezierKey {
    float time;
    T value;
    T in;  // tangents per unit of time; rotations hold control rotations
    T out;
};

template <class Channel> struct CompositeKey {
    float time;
    Channel *channel;
};

// How one key lies in a record. Plain keys are their bytes.
template <class K> struct KeyRecord {
    static constexpr size_t BYTES = sizeof(K);
    static_assert(BYTES == sizeof(float) * (sizeof(K) / sizeof(float)), "plain keys are packed floats");

    static void read(Archive &archive, ReferenceMap &, K &key) { archive.checked_read(&key, sizeof(K)); }
    static void write(Archive &archive, ReferenceMap &, const K &key) { archive.checked_write(&key, sizeof(K)); }
};

template <class Channel> struct KeyRecord<CompositeKey<Channel>> {
    static constexpr size_t BYTES = 8;

    static void read(Archive &archive, ReferenceMap &references, CompositeKey<Channel> &key)
    {
        read_field(archive, key.time);
        read_reference(archive, references, key.channel);
    }
    static void write(Archive &archive, ReferenceMap &references, const CompositeKey<Channel> &key)
    {
        write_field(archive, key.time);
        write_reference(archive, references, key.channel);
    }
};

// What a search found: the two keys, and the time the fraction is taken at
// (wrapped into the loop range when the search wrapped it).
struct KeyPair {
    uint32_t previous;
    uint32_t next;
    float previous_time;
    float next_time;
    float time;
};

template <class K, bool CACHED = true> class ControllerKeys {
public:
    using Key = K;
    static constexpr uint32_t FLAG_EMPTY = 1;
    static constexpr uint32_t FLAG_LOOP = 2;

    float start = 0.0f;
    float end = 0.0f;
    bool loop = false;
    // While set, nothing is found and channels leave their output alone.
    bool empty = true;

    ControllerKeys() = default;
    // A copy has its own keys and starts without a remembered pair.
    ControllerKeys(const ControllerKeys &o) : start(o.start), end(o.end), loop(o.loop), empty(o.empty), _keys(o._keys) {}
    ControllerKeys &operator=(const ControllerKeys &o)
    {
        start = o.start;
        end = o.end;
        loop = o.loop;
        empty = o.empty;
        set_keys(o._keys);
        return *this;
    }

    const std::vector<K> &keys() const { return _keys; }
    // The keys must be in rising time order.
    void set_keys(std::vector<K> keys)
    {
        _keys = std::move(keys);
        forget_pair();
    }

    // Inserts the key, or replaces the key of exactly its time, and widens
    // the range to it. The first key ends the empty state.
    void set_key(const K &key)
    {
        const size_t at = lower_bound(key.time);
        if (at < _keys.size() && _keys[at].time == key.time)
            _keys[at] = key;
        else
            _keys.insert(_keys.begin() + static_cast<std::ptrdiff_t>(at), key);
        forget_pair();
        if (empty) {
            start = end = key.time;
            empty = false;
        }
        start = std::fmin(start, key.time);
        end = std::fmax(end, key.time);
    }

    // The keys before and after the time, the fraction of the way between
    // them and the length of that interval. False when there is nothing to
    // find; the outputs are then untouched.
    bool find_interval(float time, K &previous, K &next, float *fraction = nullptr, float *span = nullptr)
        requires CACHED
    {
        if (empty || _keys.empty())
            return false;
        KeyPair pair;
        if (!cached_pair(time, pair)) {
            pair = search(time);
            _cached.store(pack(pair.previous, pair.next), std::memory_order_relaxed);
        }
        answer(pair, previous, next, fraction, span);
        return true;
    }

    bool find_interval(float time, K &previous, K &next, float *fraction = nullptr, float *span = nullptr) const
        requires(!CACHED)
    {
        if (empty || _keys.empty())
            return false;
        answer(search(time), previous, next, fraction, span);
        return true;
    }

    // Flags (bit 1 loop, bit 0 empty), start, end, key count, keys. A record
    // that fails to read leaves the track as it was.
    void load(Archive &archive, ReferenceMap &references)
    {
        const uint32_t flags = read_field<uint32_t>(archive);
        const float new_start = read_field<float>(archive);
        const float new_end = read_field<float>(archive);
        const uint32_t count = read_count(archive, KeyRecord<K>::BYTES, "ControllerKeys", "keys");
        // Sized once: composite keys hand their channel fields to the
        // reference map, which fills them after this returns.
        std::vector<K> keys(count);
        for (K &key : keys)
            KeyRecord<K>::read(archive, references, key);
        loop = (flags & FLAG_LOOP) != 0;
        empty = (flags & FLAG_EMPTY) != 0;
        start = new_start;
        end = new_end;
        set_keys(std::move(keys));
    }

    void save(Archive &archive, ReferenceMap &references) const
    {
        write_field(archive, (loop ? FLAG_LOOP : 0u) | (empty ? FLAG_EMPTY : 0u));
        write_field(archive, start);
        write_field(archive, end);
        write_count(archive, _keys.size());
        for (const K &key : _keys)
            KeyRecord<K>::write(archive, references, key);
    }

private:
    static constexpr uint64_t NONE = ~uint64_t(0);
    struct NoCache {
        NoCache() = default;
        NoCache(const NoCache &) {}
    };
    using Cache = std::conditional_t<CACHED, std::atomic<uint64_t>, NoCache>;

    static uint64_t pack(uint32_t previous, uint32_t next) { return uint64_t(next) << 32 | previous; }

    void forget_pair()
    {
        if constexpr (CACHED)
            _cached.store(NONE, std::memory_order_relaxed);
    }

    // The remembered pair answers a time within it, unwrapped.
    bool cached_pair(float time, KeyPair &pair) const
    {
        const uint64_t cached = _cached.load(std::memory_order_relaxed);
        if (cached == NONE)
            return false;
        const uint32_t previous = static_cast<uint32_t>(cached);
        const uint32_t next = static_cast<uint32_t>(cached >> 32);
        if (previous >= _keys.size() || next >= _keys.size())
            return false;
        if (!(_keys[previous].time <= time && time <= _keys[next].time))
            return false;
        pair = {previous, next, _keys[previous].time, _keys[next].time, time};
        return true;
    }

    // The first key whose time is not below the time. Written out: keys
    // from a file need not be sorted, and this stays inside them regardless.
    size_t lower_bound(float time) const
    {
        size_t low = 0;
        size_t high = _keys.size();
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (_keys[middle].time < time)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    KeyPair search(float time) const
    {
        const uint32_t last = static_cast<uint32_t>(_keys.size() - 1);
        const float first_time = _keys.front().time;
        if (loop && (time < start || time > end)) {
            const double range = double(end) - double(start);
            if (range > 0.00001) {
                float r = std::fmod(time - first_time, end - start);
                if (r < 0.0f)
                    r += end - start;
                time = first_time + r;
            } else {
                time = first_time;
            }
        }
        const size_t found = lower_bound(time);
        if (found == _keys.size()) {
            const float last_time = _keys[last].time;
            if (!loop)
                return {last, last, last_time, last_time, time};
            // Past the last key of a loop: towards the first key, placed one
            // loop range after it.
            const float lead = first_time <= start ? start - first_time : 0.0f;
            return {last, 0, last_time, end + lead, time};
        }
        if (found == 0)
            return {0, 0, first_time, first_time, time};
        const uint32_t next = static_cast<uint32_t>(found);
        return {next - 1, next, _keys[next - 1].time, _keys[next].time, time};
    }

    void answer(const KeyPair &pair, K &previous, K &next, float *fraction, float *span) const
    {
        previous = _keys[pair.previous];
        next = _keys[pair.next];
        const float interval = pair.next_time - pair.previous_time;
        if (span)
            *span = interval;
        if (fraction)
            *fraction = interval > 0.000001f ? (pair.time - pair.previous_time) / interval : 0.0f;
    }

    [[no_unique_address]] Cache _cached{NONE_INIT()};
    std::vector<K> _keys;

    static constexpr auto NONE_INIT()
    {
        if constexpr (CACHED)
            return NONE;
        else
            return NoCache{};
    }
};

} // namespace vko
