/*
 * Keeps a map from type id to creator function, filled through emplace, which leaves an existing
 * entry untouched.
 */
#include "veskox/persistent/objectfactory.h"

namespace vko {

void ObjectFactory::register_creator(uint32_t type_id, Creator creator)
{
    _creators.emplace(type_id, creator);
}

PersistentObject *ObjectFactory::create(uint32_t type_id) const
{
    const auto it = _creators.find(type_id);
    return it == _creators.end() ? nullptr : it->second();
}

} // namespace vko
