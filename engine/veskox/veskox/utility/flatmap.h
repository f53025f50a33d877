#pragma once

// Small linear look-ups by identity: a key-value list kept in insertion
// order, and the position of a pointer in an array.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vko {

// Keys are usually interned names, so equality is identity.
template <class Key, class Value> class FlatMap {
public:
    using Pair = std::pair<Key, Value>;

    // Replaces the value of the first pair with the key, or appends one.
    void set(const Key &key, const Value &value)
    {
        if (Value *v = find(key))
            *v = value;
        else
            _pairs.emplace_back(key, value);
    }

    Value *find(const Key &key)
    {
        for (Pair &p : _pairs)
            if (p.first == key)
                return &p.second;
        return nullptr;
    }
    const Value *find(const Key &key) const { return const_cast<FlatMap *>(this)->find(key); }

    size_t size() const { return _pairs.size(); }
    typename std::vector<Pair>::const_iterator begin() const { return _pairs.begin(); }
    typename std::vector<Pair>::const_iterator end() const { return _pairs.end(); }

private:
    std::vector<Pair> _pairs;
};

// The index of the first element equal to the pointer, or 0xFFFFFFFF.
template <class P, class E> uint32_t index_of(const P *pointer, E *const *array, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (array[i] == pointer)
            return i;
    return 0xFFFFFFFFu;
}

} // namespace vko
