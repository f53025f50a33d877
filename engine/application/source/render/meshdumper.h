#pragma once

// Writes the meshes of a level to files for outside tools.

#include "veskox/script/scripthandleclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class MeshDumper;
VKO_SCRIPT_CLASS(MeshDumper, "MeshDumper", NoScriptBase);

class MeshDumper : public Singleton<MeshDumper>, public ScriptHandleClass<MeshDumper, 0x8FD5760C, HandlePush::CACHED> {
public:
    MeshDumper() { publish_instance(); }
};

} // namespace vko
