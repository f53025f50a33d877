/*
 * Gives the placeholder its name and answers type queries for its own id or a base's.
 */
#include "physics/physicsdummyanimatable.h"

namespace vko {

PhysicsDummyAnimatable::PhysicsDummyAnimatable()
{
    static const idstring name("PhysicsDummyAnimatable"); // interned once
    set_name(name);
}

bool PhysicsDummyAnimatable::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Animatable::is_kind_of(type_id);
}

} // namespace vko
