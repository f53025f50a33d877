#pragma once

// A level: named layers of placed units and named pieces of script data,
// kept in a level file. Scripts make and read levels through the class
// "Level"; the first Level made on the main thread registers it.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

class Level;
VKO_SCRIPT_CLASS(Level, "Level", NoScriptBase);

class Level : public ScriptReferenceBase, public ScriptReference<Level> {
public:
    static constexpr uint32_t TYPE_ID = 0xA0DB49BA;
    VKO_SCRIPT_OBJECT(Level, push_new_handle)
};

} // namespace vko
