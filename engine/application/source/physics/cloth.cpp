#include "physics/cloth.h"

#include "platform/physx/cloth.h"

namespace ps3_name_collision {

bool Cloth::active() const
{
    return _physics_cloth != nullptr && (_physics_cloth->flags() & STATIC_FLAG) == 0;
}

} // namespace ps3_name_collision
