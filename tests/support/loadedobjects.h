#pragma once

// Finding what an object file held once a database has read it.

#include "veskox/persistent/objectdatabase.h"

namespace vko::testing {

// The first object of the class the database read; null when there is none.
template <class T> T *first_object(const ObjectDatabase &database)
{
    for (PersistentObject *object : database.objects()) {
        if (auto *found = dynamic_cast<T *>(object))
            return found;
    }
    return nullptr;
}

} // namespace vko::testing
