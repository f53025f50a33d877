#pragma once

// Pointers kept in the order they were added, each once, added and removed
// in constant time: a removal leaves a hole that walks skip, and the holes
// are closed in one pass once they outnumber the items (never during a walk,
// so a walk may remove items, itself included, and add new ones, which it
// reaches too). Scenes keep their actors and step listeners so: deleting
// many units must not search a list per unit, and the order of the passes
// over them must not change.

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace vko::px {

template <class T> class OrderedSet {
public:
    bool contains(const T *item) const { return _index.count(item) != 0; }
    size_t size() const { return _index.size(); }
    bool empty() const { return _index.empty(); }

    // False when it is there already.
    bool add(T *item)
    {
        if (!_index.emplace(item, _items.size()).second)
            return false;
        _items.push_back(item);
        return true;
    }

    // False when it is not there.
    bool remove(const T *item)
    {
        auto it = _index.find(item);
        if (it == _index.end())
            return false;
        _items[it->second] = nullptr;
        _index.erase(it);
        if (_walks != 0)
            return true;
        while (!_items.empty() && !_items.back()) // removals from the end leave nothing to close
            _items.pop_back();
        if (_items.size() > 2 * _index.size() + 16)
            close_holes();
        return true;
    }

    // Calls f(T *) for each item in order.
    template <class F> void for_each(F f)
    {
        ++_walks;
        struct Done {
            size_t &walks;
            ~Done() { --walks; }
        } done{_walks};
        for (size_t i = 0; i < _items.size(); ++i)
            if (T *item = _items[i])
                f(item);
    }

    // The items in order without holes, for callers that index them; valid
    // until the next change.
    T *const *data()
    {
        if (_items.size() != _index.size() && _walks == 0)
            close_holes();
        return _items.data();
    }

    // The last item; null when empty.
    T *last() const
    {
        for (size_t i = _items.size(); i > 0; --i)
            if (_items[i - 1])
                return _items[i - 1];
        return nullptr;
    }

private:
    void close_holes()
    {
        size_t kept = 0;
        for (T *item : _items) {
            if (!item)
                continue;
            _index[item] = kept;
            _items[kept++] = item;
        }
        _items.resize(kept);
    }

    std::vector<T *> _items;
    std::unordered_map<const T *, size_t> _index; // where each item sits in _items
    size_t _walks = 0;
};

} // namespace vko::px
