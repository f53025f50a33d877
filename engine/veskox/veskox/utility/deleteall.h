#pragma once

// Deletes the owned pointers of a vector in order and empties it.

#include <vector>

namespace vko {

template <class T, class Allocator> void delete_all(std::vector<T *, Allocator> &objects)
{
    for (T *object : objects)
        delete object;
    objects.clear();
}

} // namespace vko
