#pragma once

// The chain that query results flow through: a source feeds items one by
// one to a collector, filters pass some of them on (perhaps converted) to
// the next link, and the source ends the chain with done(), which every
// filter passes on. Chains live on the stack of one query.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace vko {

template <class T> class Collector {
public:
    virtual ~Collector() = default;
    // The source has no more items.
    virtual void done() {}
    virtual void collect(const T &item) = 0;
};

// What a link hands its items to.
template <class T> class Generator {
public:
    explicit Generator(Collector<T> &next) : _next(next) {}

protected:
    Collector<T> &next() const { return _next; }

private:
    Collector<T> &_next;
};

template <class In, class Out> class Filter : public Collector<In>, public Generator<Out> {
public:
    using Generator<Out>::Generator;
    void done() override { this->next().done(); }
};

template <class T> class VectorCollector : public Collector<T> {
public:
    explicit VectorCollector(std::vector<T> &out) : _out(out) {}
    void collect(const T &item) override { _out.push_back(item); }

private:
    std::vector<T> &_out;
};

// Whether an item was seen before in one chain: a short list searched from
// its end, where items seen often gather, then an open-addressed table once
// it is long, so that a query's hundreds of items cost no allocation each.
template <class T> class SeenItems {
public:
    // True for the first sight of the item.
    bool insert(const T &item)
    {
        if (!_slots.empty())
            return insert_in_table(item);
        for (size_t i = _list.size(); i-- > 0;) {
            if (_list[i] == item) {
                if (i + 1 < _list.size())
                    std::swap(_list[i], _list[i + 1]); // a repeat moves towards where the search starts
                return false;
            }
        }
        _list.push_back(item);
        if (_list.size() > SHORT_LIST) {
            grow();
            for (const T &seen : _list)
                insert_in_table(seen);
            _list.clear();
        }
        return true;
    }

private:
    static constexpr size_t SHORT_LIST = 32;

    struct Slot {
        T item{};
        bool used = false;
    };

    // Linear probing from a multiplied hash: pointers' low bits are all zero.
    bool insert_in_table(const T &item)
    {
        if (2 * (_count + 1) > _slots.size())
            grow();
        const size_t mask = _slots.size() - 1;
        for (size_t i = (std::hash<T>{}(item) * 0x9E3779B97F4A7C15ull) >> _shift & mask;; i = (i + 1) & mask) {
            if (!_slots[i].used) {
                _slots[i] = {item, true};
                ++_count;
                return true;
            }
            if (_slots[i].item == item)
                return false;
        }
    }

    void grow()
    {
        std::vector<Slot> old(_slots.empty() ? 4 * SHORT_LIST : 2 * _slots.size());
        old.swap(_slots);
        _shift = 64 - std::countr_zero(_slots.size());
        _count = 0;
        for (const Slot &slot : old)
            if (slot.used)
                insert_in_table(slot.item);
    }

    std::vector<T> _list;
    std::vector<Slot> _slots;
    size_t _count = 0;
    int _shift = 0;
};

// Passes each item once, in the order first seen.
template <class T> class UniqueFilter : public Filter<T, T> {
public:
    using Filter<T, T>::Filter;
    void collect(const T &item) override
    {
        if (_seen.insert(item))
            this->next().collect(item);
    }

private:
    SeenItems<T> _seen;
};

} // namespace vko
