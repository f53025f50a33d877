#pragma once

// Which operator kind a stack element's children name. Each family keeps
// one map from tuples of element names to creators; the map holds longer
// tuples first, so consecutive names that form a fused kind's tuple become
// that one kind before their parts are tried alone.
//
// Resolving a name list takes the first tuple of the map that occurs as a
// run of the names, then resolves the names before the run and after it
// the same way, so the creators come out in the order of their elements.

#include "particlesystem/operators.h"
#include "veskox/collections/symboltable.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko {
class Node;
}

namespace effects_tng {

using NameTuple = std::vector<vko::idstring>;

template <class Base> class CreatorInterface {
public:
    virtual ~CreatorInterface() = default;
    // A new, unconfigured operator; the caller owns it.
    virtual std::unique_ptr<Base> create() const = 0;
};

template <class Base, class Kind> class Creator : public CreatorInterface<Base> {
public:
    std::unique_ptr<Base> create() const override { return std::make_unique<Kind>(); }
};

// The first index at which the tuple occurs as a run of the names; -1 when
// it does not (or is longer). An empty tuple is found at 0.
int32_t find_subsequence(const NameTuple &names, const NameTuple &tuple);
// The same over the count names from names on.
int32_t find_subsequence(const vko::idstring *names, size_t count, const NameTuple &tuple);

// Longer tuples first; equal lengths by the names' text, a fixed order
// that no two registered tuples can tell apart in a result.
struct TupleOrder {
    bool operator()(const NameTuple &a, const NameTuple &b) const;
};

// The engine's internal errors of the maps and the stack build.
[[noreturn]] void raise_duplicate_creator();
[[noreturn]] void raise_nothing_in_stack();
[[noreturn]] void raise_unresolved(const NameTuple &names, size_t first, size_t end);
// Registries are built while definitions load, on the main thread.
void check_registry_thread();

template <class Base> class CreatorMap {
public:
    // Raises "Duplicate creator insert" for a tuple already present.
    void insert(const NameTuple &tuple, std::unique_ptr<CreatorInterface<Base>> creator)
    {
        if (!_creators.emplace(tuple, std::move(creator)).second)
            raise_duplicate_creator();
        _ordered.clear(); // the map's order as a plain array
        _by_first_name.clear();
        for (const auto &[key, value] : _creators) {
            const uint32_t order = uint32_t(_ordered.size());
            _ordered.push_back({&key, value.get()});
            if (!key.empty())
                _by_first_name.push_back({key.front(), order});
        }
        std::sort(_by_first_name.begin(), _by_first_name.end());
    }

    template <class Kind> void insert(const NameTuple &tuple)
    {
        insert(tuple, std::make_unique<Creator<Base, Kind>>());
    }

    // Appends the creators that cover the names; raises "Failure resolving
    // tuple (...)" naming the part no tuple covers.
    void resolve(const NameTuple &names, std::vector<const CreatorInterface<Base> *> &out) const
    {
        resolve_part(names, 0, names.size(), out);
    }

    bool empty() const { return _creators.empty(); }
    size_t size() const { return _creators.size(); }

private:
    // The tuple taken is the map's first that occurs in the range, at its
    // first place: only tuples that start with a name of the range can, so
    // each place tries those alone, earlier in the order than the best yet.
    void resolve_part(const NameTuple &names, size_t first, size_t end,
                      std::vector<const CreatorInterface<Base> *> &out) const
    {
        if (first == end)
            return;
        size_t best = _ordered.size(), run = first;
        for (size_t at = first; at < end; ++at) {
            auto candidate = std::lower_bound(_by_first_name.begin(), _by_first_name.end(),
                                              std::pair<vko::idstring, uint32_t>{names[at], 0});
            for (; candidate != _by_first_name.end() && candidate->first == names[at] && candidate->second < best;
                 ++candidate) {
                const NameTuple &tuple = *_ordered[candidate->second].first;
                if (tuple.size() <= end - at && std::equal(tuple.begin(), tuple.end(), names.begin() + ptrdiff_t(at))) {
                    best = candidate->second;
                    run = at;
                    break;
                }
            }
        }
        if (best == _ordered.size() && !_ordered.empty() && _ordered.back().first->empty())
            best = _ordered.size() - 1; // the empty tuple, last in the order, occurs at the start
        if (best == _ordered.size())
            raise_unresolved(names, first, end);
        const NameTuple &tuple = *_ordered[best].first;
        resolve_part(names, first, run, out);
        out.push_back(_ordered[best].second);
        resolve_part(names, run + tuple.size(), end, out);
    }

    std::map<NameTuple, std::unique_ptr<CreatorInterface<Base>>, TupleOrder> _creators;
    std::vector<std::pair<const NameTuple *, const CreatorInterface<Base> *>> _ordered;
    // (the tuple's first name, its place in _ordered), sorted: the tuples a
    // name can start.
    std::vector<std::pair<vko::idstring, uint32_t>> _by_first_name;
};

// A family's one registry, filled on first use on the main thread.
template <class Base> const CreatorMap<Base> &registry(void (*fill)(CreatorMap<Base> &map))
{
    static CreatorMap<Base> map;
    if (map.empty()) {
        check_registry_thread();
        fill(map);
    }
    return map;
}

// The element names of the stack element's children, in document order,
// in place of what names held.
void child_names(const vko::Node &stack, NameTuple &names);

// The configured operator of a stack element: the single operator its
// children resolve to, or a Stack of them. Raises "Nothing in stack" for an
// element without children.
template <class Base, class Stack>
std::unique_ptr<Base> build_operator_stack(const CreatorMap<Base> &map, const vko::Node &node,
                                           const MoldContext &context)
{
    // Scratch kept from stack to stack: both are done with before configure,
    // the only step that may build another stack.
    static thread_local NameTuple names;
    static thread_local std::vector<const CreatorInterface<Base> *> creators;
    child_names(node, names);
    if (names.empty())
        raise_nothing_in_stack();
    creators.clear();
    map.resolve(names, creators);
    std::unique_ptr<Base> result;
    if (creators.size() == 1) {
        result = creators.front()->create();
    } else {
        auto stack = std::make_unique<Stack>();
        stack->reserve(creators.size());
        for (const CreatorInterface<Base> *creator : creators)
            stack->add(creator->create());
        result = std::move(stack);
    }
    ElementCursor cursor(node);
    result->configure(cursor, context);
    return result;
}

} // namespace effects_tng
