#pragma once

// Small general algorithms of the engine library. sort_by_dependencies puts
// objects that report what they follow and what follows them (animatables)
// into an order where each comes after everything it depends on.

#include <functional>
#include <iterator>
#include <type_traits>
#include <vector>

namespace vko {

namespace detail {

// Fills the items an item must follow and the items that must follow it.
using DependencyLister =
    std::function<void(void *item, std::vector<void *> &dependencies, std::vector<void *> &dependents)>;
// The sort on bare addresses; rewrites the items in place.
void order_by_dependencies(std::vector<void *> &items, const DependencyLister &lister);

} // namespace detail

// Reorders [first, last) of pointers to objects with add_dependencies(list)
// and add_dependents(list) so that each follows its dependencies and
// precedes its dependents; relations to objects outside the range are
// ignored. A cycle is broken at its lowest address, so the order is the
// same within a run. An object twice in the range raises
// "parents.size() == n".
template <class It> void sort_by_dependencies(It first, It last)
{
    using T = std::remove_pointer_t<std::iter_value_t<It>>;
    std::vector<void *> items(first, last);
    std::vector<T *> listed;
    const auto copy = [&listed](std::vector<void *> &out) { out.assign(listed.begin(), listed.end()); };
    detail::order_by_dependencies(items, [&](void *item, std::vector<void *> &dependencies,
                                             std::vector<void *> &dependents) {
        T *object = static_cast<T *>(item);
        listed.clear();
        object->add_dependencies(listed);
        copy(dependencies);
        listed.clear();
        object->add_dependents(listed);
        copy(dependents);
    });
    for (void *item : items)
        *first++ = static_cast<T *>(item);
}

} // namespace vko
