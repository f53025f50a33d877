/*
 * Holds the type test of the channel base, a per-thread depth counter and the quaternion to matrix
 * conversion.
 */
#include "veskox/channels/controller.h"

#include "veskox/channels/compositecontroller.h"

namespace vko {

bool Controller::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

// Thread-local, so nesting on one thread does not count on another.
thread_local int CompositeNesting::_depth = 0;

Matrix4 rotation_matrix(const GQuat &q)
{
    Matrix4 m;
    q.to_matrix(m);
    return m;
}

} // namespace vko
