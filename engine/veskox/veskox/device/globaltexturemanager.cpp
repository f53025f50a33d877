#include "veskox/device/globaltexturemanager.h"

namespace vko {

// Its script methods come with the global textures.
void ScriptBinding<GlobalTextureManager>::methods(ScriptMethods<GlobalTextureManager> &) {}

Texture *GlobalTextureManager::find_texture(idstring name) const
{
    const auto found = _textures.find(name);
    return found != _textures.end() ? found->second : nullptr;
}

} // namespace vko
