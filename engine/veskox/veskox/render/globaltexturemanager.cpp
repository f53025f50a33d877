#include "veskox/render/globaltexturemanager.h"

namespace vko {

// Its script methods come with the global textures.
void ScriptBinding<GlobalTextureManager>::methods(ScriptMethods<GlobalTextureManager> &) {}

} // namespace vko
