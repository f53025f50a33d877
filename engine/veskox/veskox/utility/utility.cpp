#include "veskox/utility/utility.h"

#include "veskox/utility/error.h"

#include <cstddef>
#include <map>

namespace vko::detail {

namespace {

// The line the duplicate check reports, as handlers know it.
constexpr int DUPLICATE_LINE = 871;

} // namespace

// Kahn's walk: a count of unplaced dependencies per item, the edges kept
// by their source in the order they were reported. Maps are keyed by
// address, so a cycle is broken at the lowest remaining one.
void order_by_dependencies(std::vector<void *> &items, const DependencyLister &lister)
{
    const size_t n = items.size();
    std::map<void *, size_t> parents;
    for (void *item : items)
        parents.emplace(item, 0);
    if (parents.size() != n)
        raise_assertion("utility", DUPLICATE_LINE, "parents.size() == n", "");
    std::multimap<void *, void *> edges; // equal sources keep their insertion order
    std::vector<void *> dependencies, dependents;
    for (void *item : items) {
        dependencies.clear();
        dependents.clear();
        lister(item, dependencies, dependents);
        for (void *dependency : dependencies) {
            if (parents.count(dependency)) {
                ++parents[item];
                edges.emplace(dependency, item);
            }
        }
        for (void *dependent : dependents) {
            if (const auto found = parents.find(dependent); found != parents.end()) {
                ++found->second;
                edges.emplace(item, dependent);
            }
        }
    }
    std::vector<void *> result;
    result.reserve(n);
    for (void *item : items) {
        if (parents.at(item) == 0)
            result.push_back(item);
    }
    for (void *item : result)
        parents.erase(item);
    for (size_t walk = 0; walk < n; ++walk) {
        if (walk == result.size()) { // only cycles remain
            result.push_back(parents.begin()->first);
            parents.erase(parents.begin());
        }
        const auto [begin, end] = edges.equal_range(result[walk]);
        for (auto edge = begin; edge != end; ++edge) {
            const auto target = parents.find(edge->second);
            if (target != parents.end() && --target->second == 0) {
                result.push_back(target->first);
                parents.erase(target);
            }
        }
    }
    items = std::move(result);
}

} // namespace vko::detail
