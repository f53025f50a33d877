#pragma once

// Writes the meshes of a level to files for outside tools.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class MeshDumper;
VKO_SCRIPT_CLASS(MeshDumper, "MeshDumper", NoScriptBase);

class MeshDumper : public Singleton<MeshDumper>, public ScriptReferenceBase, public ScriptReference<MeshDumper> {
public:
    static constexpr uint32_t TYPE_ID = 0x8FD5760C;
    VKO_SCRIPT_OBJECT(MeshDumper, push_cached_handle)

    MeshDumper() { publish_instance(); }
};

} // namespace vko
