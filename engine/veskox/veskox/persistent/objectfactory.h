#pragma once

// Turns the type id of a persistent-object record into a new, empty object.
// The engine root owns the one factory and fills it at construction; loaders
// only read it afterwards, from any thread.

#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>

namespace vko {

class PersistentObject;

class ObjectFactory : public Singleton<ObjectFactory, EmptySingeltonTagStruct> {
public:
    // A new object of one class in its default state; the caller owns it.
    using Creator = PersistentObject *(*)();

    ObjectFactory() { publish_instance(); }
    ~ObjectFactory() override = default;

    // The first creator registered for an id stays; later ones are ignored.
    void register_creator(uint32_t type_id, Creator creator);
    // Null for an id without a creator.
    PersistentObject *create(uint32_t type_id) const;

private:
    std::map<uint32_t, Creator> _creators;
};

// The creator of a class: a new object of it in its default state.
template <class T> PersistentObject *create_object()
{
    return new T();
}

} // namespace vko
