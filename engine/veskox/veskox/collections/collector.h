#pragma once

// The chain that query results flow through: a source feeds items one by
// one to a collector, filters pass some of them on (perhaps converted) to
// the next link, and the source ends the chain with done(), which every
// filter passes on. Chains live on the stack of one query.

#include <algorithm>
#include <unordered_set>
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
// its end, where items seen often gather, then a hash set once it is long.
template <class T> class SeenItems {
public:
    // True for the first sight of the item.
    bool insert(const T &item)
    {
        if (!_set.empty())
            return _set.insert(item).second;
        for (size_t i = _list.size(); i-- > 0;) {
            if (_list[i] == item) {
                if (i + 1 < _list.size())
                    std::swap(_list[i], _list[i + 1]); // a repeat moves towards where the search starts
                return false;
            }
        }
        _list.push_back(item);
        if (_list.size() > SHORT_LIST) {
            _set.insert(_list.begin(), _list.end());
            _list.clear();
        }
        return true;
    }

private:
    static constexpr size_t SHORT_LIST = 32;
    std::vector<T> _list;
    std::unordered_set<T> _set;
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
