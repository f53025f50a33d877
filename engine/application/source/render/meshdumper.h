#pragma once

// Writes the meshes of a level to files for outside tools.

#include "veskox/utility/singleton.h"

namespace vko {

class MeshDumper : public Singleton<MeshDumper> {
public:
    MeshDumper() { publish_instance(); }
};

} // namespace vko
