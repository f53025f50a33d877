#pragma once

// Textures that every material may read by name (global textures).
// Empty until a global texture is set. Scripts reach it as the global
// "GlobalTextureManager".

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>

namespace vko {

class Texture;
class GlobalTextureManager;
VKO_SCRIPT_CLASS(GlobalTextureManager, "GlobalTextureManager", NoScriptBase);

class GlobalTextureManager : public Singleton<GlobalTextureManager>,
                             public ScriptReferenceBase,
                             public ScriptReference<GlobalTextureManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x34DD9FE1;
    VKO_SCRIPT_OBJECT(GlobalTextureManager, push_cached_handle)

    GlobalTextureManager() { publish_instance(); }

    // The texture set under the name; null when none is. The manager owns
    // none of them.
    Texture *find_texture(idstring name) const;
    void set_texture(idstring name, Texture *texture) { _textures[name] = texture; }

private:
    std::map<idstring, Texture *> _textures;
};

} // namespace vko
